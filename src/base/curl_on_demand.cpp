// libcurl, loaded the first time the program calls one of its functions.
// Linked the usual way, it and the twenty-odd libraries it needs (TLS, SSH,
// LDAP, Kerberos, IDN, ...) are loaded and relocated at the start of every
// run of every program, although most runs of the command line make no
// request at all. The functions the program uses are defined here under
// libcurl's own names (so callers include <curl/curl.h> and write libcurl
// calls as usual) and hand the call to the library. When the library cannot
// be loaded, each call fails as libcurl reports a failure of its own.

#include <cstdarg>
#include <cstring>
#include <dlfcn.h>

#include <curl/curl.h>

#include "base/log.h"

namespace orvi::base {
namespace {

struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_mime_init) mime_init = nullptr;
  decltype(&::curl_mime_addpart) mime_addpart = nullptr;
  decltype(&::curl_mime_name) mime_name = nullptr;
  decltype(&::curl_mime_data) mime_data = nullptr;
  decltype(&::curl_mime_filename) mime_filename = nullptr;
  decltype(&::curl_mime_type) mime_type = nullptr;
  decltype(&::curl_mime_free) mime_free = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  // These two are variadic, and the pointer types keep the "...", so a call through them passes
  // its last argument by the variadic convention the library expects.
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
};

// Looks `name` up in the loaded library and its dependencies, not in this program, so the
// definitions below of the same name are not found by mistake. A name the library lacks leaves
// `out` null, and just that function fails later while the others work.
template <class F>
void find(void* handle, const char* name, F& out) {
  void* symbol = ::dlsym(handle, name);
  static_assert(sizeof(symbol) == sizeof(out));
  // dlsym returns an object pointer, which C++ does not promise to convert to a function pointer,
  // so the bytes are copied; the assertion above makes sure that both have the same size.
  std::memcpy(&out, &symbol, sizeof out);
}

// The table, filled by whichever call comes first. Initialization of a local static runs once even
// when several threads arrive together; the others wait for it. A failed load is kept too: the
// table stays all null and no later call tries again in this process.
const Curl& curl() {
  static const Curl kLib = [] {
    Curl lib;
    // RTLD_NOW resolves the library's symbols at once, so one that cannot be resolved shows up
    // here as a failed load rather than in the middle of a request. RTLD_LOCAL keeps its names out
    // of the lookup for other libraries. The handle is never closed, because the pointers in the
    // table are valid only while the library stays loaded.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      LogLine("libcurl", why != nullptr ? why : "cannot be loaded");
      return lib;
    }
    find(handle, "curl_global_init", lib.global_init);
    find(handle, "curl_easy_init", lib.easy_init);
    find(handle, "curl_easy_cleanup", lib.easy_cleanup);
    find(handle, "curl_easy_strerror", lib.easy_strerror);
    find(handle, "curl_free", lib.free);
    find(handle, "curl_mime_init", lib.mime_init);
    find(handle, "curl_mime_addpart", lib.mime_addpart);
    find(handle, "curl_mime_name", lib.mime_name);
    find(handle, "curl_mime_data", lib.mime_data);
    find(handle, "curl_mime_filename", lib.mime_filename);
    find(handle, "curl_mime_type", lib.mime_type);
    find(handle, "curl_mime_free", lib.mime_free);
    find(handle, "curl_multi_init", lib.multi_init);
    find(handle, "curl_multi_add_handle", lib.multi_add_handle);
    find(handle, "curl_multi_remove_handle", lib.multi_remove_handle);
    find(handle, "curl_multi_perform", lib.multi_perform);
    find(handle, "curl_multi_poll", lib.multi_poll);
    find(handle, "curl_multi_wakeup", lib.multi_wakeup);
    find(handle, "curl_multi_info_read", lib.multi_info_read);
    find(handle, "curl_multi_cleanup", lib.multi_cleanup);
    find(handle, "curl_slist_append", lib.slist_append);
    find(handle, "curl_slist_free_all", lib.slist_free_all);
    find(handle, "curl_url", lib.url);
    find(handle, "curl_url_cleanup", lib.url_cleanup);
    find(handle, "curl_url_get", lib.url_get);
    find(handle, "curl_url_set", lib.url_set);
    find(handle, "curl_easy_setopt", lib.easy_setopt);
    find(handle, "curl_easy_getinfo", lib.easy_getinfo);
    return lib;
  }();
  return kLib;
}

}  // namespace
}  // namespace orvi::base

extern "C" {

// curl() only loads the library; libcurl's own global set-up is still the caller's to start with
// this function.
CURLcode curl_global_init(long flags) {
  const auto f = orvi::base::curl().global_init;
  return f != nullptr ? f(flags) : CURLE_FAILED_INIT;
}

// Null is also libcurl's own answer when it cannot make a handle, so one check in the caller
// covers both cases.
CURL* curl_easy_init(void) {
  const auto f = orvi::base::curl().easy_init;
  return f != nullptr ? f() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  if (const auto f = orvi::base::curl().easy_cleanup) f(curl);
}

// The fallback is a string literal, which like libcurl's own texts must not be freed. It is
// returned for every code, since there is no library to ask.
const char* curl_easy_strerror(CURLcode code) {
  const auto f = orvi::base::curl().easy_strerror;
  return f != nullptr ? f(code) : "libcurl could not be loaded";
}

// Memory libcurl handed out has to go back through libcurl's own release function, hence the
// forwarding rather than a plain free().
void curl_free(void* p) {
  if (const auto f = orvi::base::curl().free) f(p);
}

curl_mime* curl_mime_init(CURL* easy) {
  const auto f = orvi::base::curl().mime_init;
  return f != nullptr ? f(easy) : nullptr;
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
  const auto f = orvi::base::curl().mime_addpart;
  return f != nullptr ? f(mime) : nullptr;
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
  const auto f = orvi::base::curl().mime_name;
  return f != nullptr ? f(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t datasize) {
  const auto f = orvi::base::curl().mime_data;
  return f != nullptr ? f(part, data, datasize) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* filename) {
  const auto f = orvi::base::curl().mime_filename;
  return f != nullptr ? f(part, filename) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_type(curl_mimepart* part, const char* mimetype) {
  const auto f = orvi::base::curl().mime_type;
  return f != nullptr ? f(part, mimetype) : CURLE_FAILED_INIT;
}

void curl_mime_free(curl_mime* mime) {
  if (const auto f = orvi::base::curl().mime_free) f(mime);
}

CURLM* curl_multi_init(void) {
  const auto f = orvi::base::curl().multi_init;
  return f != nullptr ? f() : nullptr;
}

// CURLMcode has no value for a library that failed to load, so the multi functions answer with the
// general internal error.
CURLMcode curl_multi_add_handle(CURLM* multi_handle, CURL* curl_handle) {
  const auto f = orvi::base::curl().multi_add_handle;
  return f != nullptr ? f(multi_handle, curl_handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi_handle, CURL* curl_handle) {
  const auto f = orvi::base::curl().multi_remove_handle;
  return f != nullptr ? f(multi_handle, curl_handle) : CURLM_INTERNAL_ERROR;
}

// On the fallback path `running_handles` is not written, so the returned code has to be checked
// before the count is used.
CURLMcode curl_multi_perform(CURLM* multi_handle, int* running_handles) {
  const auto f = orvi::base::curl().multi_perform;
  return f != nullptr ? f(multi_handle, running_handles) : CURLM_INTERNAL_ERROR;
}

// Without the library this returns at once instead of waiting up to `timeout_ms`, and leaves `ret`
// unwritten; a loop that polls has to stop on the error code.
CURLMcode curl_multi_poll(CURLM* multi_handle, struct curl_waitfd extra_fds[],
                          unsigned int extra_nfds, int timeout_ms, int* ret) {
  const auto f = orvi::base::curl().multi_poll;
  return f != nullptr ? f(multi_handle, extra_fds, extra_nfds, timeout_ms, ret)
                      : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi_handle) {
  const auto f = orvi::base::curl().multi_wakeup;
  return f != nullptr ? f(multi_handle) : CURLM_INTERNAL_ERROR;
}

// Null reads as "no more messages", which ends the usual read loop; `msgs_in_queue` is left as it
// was.
CURLMsg* curl_multi_info_read(CURLM* multi_handle, int* msgs_in_queue) {
  const auto f = orvi::base::curl().multi_info_read;
  return f != nullptr ? f(multi_handle, msgs_in_queue) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi_handle) {
  const auto f = orvi::base::curl().multi_cleanup;
  return f != nullptr ? f(multi_handle) : CURLM_INTERNAL_ERROR;
}

// As with libcurl, null means failure and the caller still owns the old `list`, so the result
// should be checked before it replaces the only pointer to it.
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  const auto f = orvi::base::curl().slist_append;
  return f != nullptr ? f(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (const auto f = orvi::base::curl().slist_free_all) f(list);
}

CURLU* curl_url(void) {
  const auto f = orvi::base::curl().url;
  return f != nullptr ? f() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (const auto f = orvi::base::curl().url_cleanup) f(handle);
}

// CURLUcode has no load-failure value either, so the out-of-memory code stands in for it. `part`
// is not written then; after a success the string in it is released with curl_free.
CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  const auto f = orvi::base::curl().url_get;
  return f != nullptr ? f(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const auto f = orvi::base::curl().url_set;
  return f != nullptr ? f(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

// The one value after the option is a long, an object or function pointer,
// or a curl_off_t, told apart by the option's number as curl.h groups them.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const auto f = orvi::base::curl().easy_setopt;
  if (f == nullptr) return CURLE_FAILED_INIT;
  std::va_list args;
  va_start(args, option);
  CURLcode code;
  // This range has to be tested first: its numbers, from 30000, also pass the object-pointer test
  // below, and a curl_off_t would then be read as a pointer. CURLOPT_INFILESIZE_LARGE (30115)
  // comes this way.
  if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    code = f(curl, option, va_arg(args, curl_off_t));
  } else if (option >= CURLOPTTYPE_OBJECTPOINT) {
    // Takes object pointers such as CURLOPT_URL (10002), callbacks such as CURLOPT_WRITEFUNCTION
    // (20011) and, above the curl_off_t range, pointers to blobs. Reading a callback as void*
    // relies on both kinds of pointer being passed alike, as on Linux.
    code = f(curl, option, va_arg(args, void*));
  } else {
    // Callers must pass a real long, such as 1L for CURLOPT_NOSIGNAL: va_arg reads a long whatever
    // was given, and a plain int is undefined behavior.
    code = f(curl, option, va_arg(args, long));
  }
  va_end(args);
  return code;
}

// The one value after the item is always a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const auto f = orvi::base::curl().easy_getinfo;
  if (f == nullptr) return CURLE_FAILED_INIT;
  std::va_list args;
  va_start(args, info);
  // The type pointed to (long, char*, double, ...) does not matter here, because only the address
  // is passed on and the library writes through it according to `info`.
  void* out = va_arg(args, void*);
  va_end(args);
  return f(curl, info, out);
}

}  // extern "C"
