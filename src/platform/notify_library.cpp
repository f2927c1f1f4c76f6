/*
 * Fills a table of function pointers from libnotify and the libraries it needs, at run time.
 * LoadNotifyLibrary runs load once per process, and load passes each symbol through find, which
 * stores the pointer and records the first name missing. The table is handed out only when no
 * failure was recorded, and a failure lasts: later calls give the same reason without trying
 * again.
 */
#include "platform/notify_library.h"

#include <cstring>
#include <dlfcn.h>
#include <string>

namespace orvi::platform {
namespace {

struct Loaded {
  NotifyLibrary lib;
  std::string failure;  // empty when every function was found
};

// F is deduced from the table's field, so each pointer keeps the signature declared in the
// library's headers. A missing symbol leaves null in the field, and the search goes on.
template <class F>
void find(void* handle, const char* name, F& out, std::string& failure) {
  // The handle's search covers the libraries libnotify needs, GIO and GLib
  // among them.
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr && failure.empty()) failure = std::string("libnotify lacks ") + name;
  static_assert(sizeof(symbol) == sizeof(out));
  // dlsym returns an object pointer; copying its bytes avoids a direct cast to a function pointer,
  // and the assertion above ensures the sizes agree.
  std::memcpy(&out, &symbol, sizeof out);
}

Loaded load() {
  Loaded out;
  // RTLD_NOW makes unresolved functions fail here, with a reason, instead of at a later call. The
  // handle is not closed after success, because the table's pointers need the library to stay
  // loaded.
  void* handle = ::dlopen("libnotify.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    out.failure = why != nullptr ? why : "libnotify cannot be loaded";
    return out;
  }
  NotifyLibrary& lib = out.lib;
  std::string& failure = out.failure;
  find(handle, "g_free", lib.free, failure);
  find(handle, "g_error_free", lib.error_free, failure);
  find(handle, "g_list_free_full", lib.list_free_full, failure);
  find(handle, "g_markup_escape_text", lib.markup_escape_text, failure);
  find(handle, "g_main_context_new", lib.main_context_new, failure);
  find(handle, "g_main_context_push_thread_default", lib.main_context_push_thread_default, failure);
  find(handle, "g_main_context_iteration", lib.main_context_iteration, failure);
  find(handle, "g_main_context_pop_thread_default", lib.main_context_pop_thread_default, failure);
  find(handle, "g_main_context_unref", lib.main_context_unref, failure);
  find(handle, "g_object_unref", lib.object_unref, failure);
  find(handle, "g_dbus_error_is_remote_error", lib.dbus_error_is_remote_error, failure);
  find(handle, "g_dbus_error_get_remote_error", lib.dbus_error_get_remote_error, failure);
  find(handle, "g_dbus_error_strip_remote_error", lib.dbus_error_strip_remote_error, failure);
  find(handle, "g_dbus_address_get_for_bus_sync", lib.dbus_address_get_for_bus_sync, failure);
  find(handle, "g_dbus_connection_new_for_address_sync", lib.dbus_connection_new_for_address_sync,
       failure);
  find(handle, "g_dbus_connection_close_sync", lib.dbus_connection_close_sync, failure);
  find(handle, "g_dbus_connection_set_exit_on_close", lib.dbus_connection_set_exit_on_close,
       failure);
  find(handle, "g_bus_get_sync", lib.bus_get_sync, failure);
  find(handle, "notify_init", lib.init, failure);
  find(handle, "notify_uninit", lib.uninit, failure);
  find(handle, "notify_get_server_caps", lib.get_server_caps, failure);
  find(handle, "notify_notification_new", lib.notification_new, failure);
  find(handle, "notify_notification_set_timeout", lib.notification_set_timeout, failure);
  find(handle, "notify_notification_show", lib.notification_show, failure);
  return out;
}

}  // namespace

// Threads arriving during the first load wait for it to finish. On failure *why points into the
// static result, so the caller must not free it; on success *why is left untouched.
const NotifyLibrary* LoadNotifyLibrary(const char** why) {
  static const Loaded kLoaded = load();
  if (!kLoaded.failure.empty()) {
    *why = kLoaded.failure.c_str();
    return nullptr;
  }
  return &kLoaded.lib;
}

}  // namespace orvi::platform
