/*
 * Sends an HTTP request through libcurl and follows redirects itself, so that each new address is
 * checked and the headers are trimmed before anything goes there. HttpClient::Send fixes the
 * deadline and hands over to Sender, whose Run loops over hops: exchange sets up a curl handle,
 * perform drives it, and the callbacks onHeader and onBody fill that hop's Transfer. When exchange
 * gives back an address, follow rewrites the Hop for the next round; an empty text ends the loop.
 * Failures found by Sender leave through fail, which masks the header values and address parts
 * gathered in secrets_.
 */
#include "base/http_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <exception>
#include <memory>
#include <mutex>
#include <netinet/in.h>

#include <curl/curl.h>

#include "base/text.h"

namespace orvi::base {
namespace {

// Counts redirects followed, not requests: with 10, one Send makes at most 11 requests, and the
// eleventh redirect fails. Run's message spells the number out, so change both together.
constexpr int kMaxRedirects = 10;

// Concurrent first calls wait here until the one initialisation is over, which curl needs before
// its handles are used.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters tie curl objects to unique_ptr, so that an exception thrown midway through an
// exchange still releases them.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// The parts of an address that decide where a request goes.
struct Address {
  // When false, the other fields stay empty and SameOrigin answers false, even against an equal
  // address.
  bool ok = false;
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets
  std::string port;    // the scheme's default when not given
  std::string shown;   // scheme://host[:port as given], for messages
  // Parts that may carry a secret and so never appear in a message.
  std::vector<std::string> private_parts;

  // Comparing plain text is enough because parseAddress lowers the case and fills in the port: an
  // https host without a port matches the same host with 443.
  bool SameOrigin(const Address& other) const {
    return ok && other.ok && scheme == other.scheme && host == other.host && port == other.port;
  }
};

// An absent part and a failed lookup both give empty text. The value is curl's allocation, so it
// is copied and then freed with curl_free.
std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

// With no flags set, curl's parser does not guess a scheme, so a bare host name gives ok == false.
Address parseAddress(const std::string& url) {
  Address a;
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return a;
  a.ok = true;
  a.scheme = AsciiLower(urlPart(u.get(), CURLUPART_SCHEME));
  a.host = AsciiLower(urlPart(u.get(), CURLUPART_HOST));
  a.port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const std::string given_port = urlPart(u.get(), CURLUPART_PORT);
  a.shown = a.scheme + "://" + a.host + (given_port.empty() ? "" : ":" + given_port);
  for (CURLUPart part : {CURLUPART_PATH, CURLUPART_QUERY, CURLUPART_FRAGMENT, CURLUPART_USER,
                         CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    std::string value = urlPart(u.get(), part);
    // A bare "/" is left out because masking it would turn every slash in a message into "***".
    if (!value.empty() && value != "/") a.private_parts.push_back(std::move(value));
  }
  return a;
}

bool isLoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost" || EndsWith(host, ".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool validHeaderValue(std::string_view value) {
  // The explicit length keeps the NUL in the set; a view made from the literal alone would end
  // before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The caller's headers as sent: merged by name, invalid entries dropped, and
// the framing left to curl.
HttpHeaders preparedHeaders(const HttpHeaders& given) {
  HttpHeaders out;
  for (const auto& [name, value] : given.entries()) {
    // Set does the merging: "A: 1", "B: 2", "a: 3" becomes "a: 3", "B: 2".
    if (IsHttpToken(name) && validHeaderValue(value)) out.Set(name, value);
  }
  out.Remove("Content-Length");
  out.Remove("Transfer-Encoding");
  return out;
}

// Headers that carry no credentials, kept when a redirect leaves the origin.
bool isPlainHeader(std::string_view name) {
  // This is an allow list: a header not named here, such as Authorization or Cookie, is dropped by
  // follow when the origin changes.
  for (std::string_view plain :
       {"Accept", "Accept-Encoding", "Accept-Language", "Content-Type", "User-Agent"}) {
    if (EqualFoldAscii(name, plain)) return true;
  }
  return false;
}

// Other 3xx statuses, 300 and 304 among them, go back to the caller as final responses.
bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string replaceAll(std::string text, const std::string& what, std::string_view with) {
  // An empty search text would match at every position and the loop would never end.
  if (what.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    // Going on behind the inserted text keeps a search for "*" from matching inside its own
    // replacement "***" for ever.
    pos += with.size();
  }
  return text;
}

// What one exchange with one address shares with the curl callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  bool head_done = false;        // the final (not 1xx) response's headers are all in
  bool redirecting = false;      // a redirect we follow: its body is not wanted
  bool cut = false;              // max_body reached
  bool stopped_by_sink = false;  // on_body returned false
  std::exception_ptr error;      // thrown by on_body
};

// curl calls this for each header line: a status line starts a new head, a blank line ends it, and
// the others are collected. A result other than len would abort the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 100 Continue, say): forget the last.
    t->response.headers = HttpHeaders();
    t->head_done = false;
    // From "HTTP/1.1 404 Not Found" the digits after the first space give 404. Reading stops at
    // the first other character, so a line without a reason phrase works too.
    std::size_t sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
    }
    t->response.status = status;
    return len;
  }
  if (line.empty()) {
    // An interim 1xx head also ends with a blank line, but another status line follows it, so
    // head_done stays false.
    if (t->response.status >= 200) {
      t->head_done = true;
      // A 302 without a Location has nowhere to lead; it counts as final and its body is kept.
      t->redirecting =
          isRedirectStatus(t->response.status) && t->response.headers.Get("Location").has_value();
    }
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Add rather than Set, so that repeated headers such as Set-Cookie keep each of their entries.
    t->response.headers.Add(line.substr(0, colon), value);
  }
  return len;
}

// Returning less than `len` makes curl end the transfer.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  // The bytes are reported as taken but dropped, so the transfer ends normally and exchange can go
  // on to the new address.
  if (t->redirecting) return len;
  try {
    if (t->request->on_body) {
      // Here 0 equals len, so curl sees success, and the callback is not given an empty chunk.
      if (len == 0) return 0;
      if (!t->request->on_body(t->response, std::string_view(data, len))) {
        // The short count makes curl report CURLE_WRITE_ERROR; this flag tells exchange that the
        // stop was wanted.
        t->stopped_by_sink = true;
        return 0;
      }
      return len;
    }
    std::string& body = t->response.body;
    const std::size_t max = t->request->max_body;
    // The comparison keeps the subtraction from wrapping. With max 10 and 8 bytes held, a chunk of
    // 5 gives room 2: two bytes are kept and cut is set. A body of exactly 10 bytes is not cut.
    const std::size_t room = body.size() < max ? max - body.size() : 0;
    const std::size_t take = std::min(room, len);
    body.append(data, take);
    if (take < len) {
      t->cut = true;
      return take;  // a short count ends the transfer
    }
    return len;
  } catch (...) {
    // Nothing may cross curl's C frames.
    t->error = std::current_exception();
    return 0;
  }
}

// How perform stopped. Done includes failed transfers; the CURLcode tells them apart.
enum class Ended { Done, TimedOut, Cancelled };

// Runs one transfer to its end, the deadline or a stop request, whichever is
// first. A multi handle lets a stop request wake the wait at once.
Ended perform(CURL* easy, Deadline deadline, const std::stop_token& stop, CURLcode& result) {
  Multi multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    result = CURLE_OUT_OF_MEMORY;
    return Ended::Done;
  }
  Ended ended = Ended::Done;
  result = CURLE_OK;
  {
    CURLM* m = multi.get();
    // Its destructor waits for a callback that is still running. Leaving this block before the
    // multi handle is freed therefore ensures that no late stop request wakes a dead handle.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
      // Tested before the stop request and the deadline, so a transfer that has just finished
      // counts as finished even if either has come meanwhile.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (stop.stop_requested()) {
        ended = Ended::Cancelled;
        break;
      }
      int wait_ms = 1000;
      if (deadline != kNoDeadline) {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of being taken for a timeout.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
          ended = Ended::TimedOut;
          break;
        }
        // With 250 ms left the wait is 250; with 5000 it is 1000 and the loop comes round again.
        // Network activity or a wakeup ends it sooner.
        wait_ms = static_cast<int>(std::min<long long>(left.count(), wait_ms));
      }
      curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
    }
  }
  // The easy handle belongs to the caller and must be detached before either handle is cleaned up.
  curl_multi_remove_handle(multi.get(), easy);
  return ended;
}

// The request line of one hop, as curl is told it.
struct Hop {
  std::string method;
  std::string url;
  Address address;
  HttpHeaders headers;
  // Once follow clears this it stays false for the remaining hops.
  bool send_body = true;
};

// Serves a single Send. The deadline is a fixed instant, so all hops share one time budget.
class Sender {
 public:
  Sender(const HttpRequest& request, Deadline deadline) : request_(request), deadline_(deadline) {
    for (const auto& [name, value] : request.headers.entries()) {
      // Read from the caller's own headers, before preparedHeaders drops or merges entries, so
      // that values which are not sent are masked as well.
      if (!value.empty()) secrets_.push_back(value);
    }
  }

  HttpResponse Run() {
    Hop hop;
    hop.method = request_.method;
    hop.url = request_.url;
    hop.address = parseAddress(hop.url);
    hop.headers = preparedHeaders(request_.headers);
    // The method goes into the request line as given, so a space or line break must not get past
    // this check.
    if (!IsHttpToken(hop.method)) fail(hop, HttpError::Kind::Refused, "invalid request method");
    for (int redirects = 0;; ++redirects) {
      // Must come before exchange, whose failure messages have to mask this address already.
      noteSecrets(hop);
      // A fresh Transfer for each hop keeps a redirect's headers and flags out of the final
      // response.
      Transfer t;
      t.request = &request_;
      std::string next = exchange(hop, t);
      if (next.empty()) return std::move(t.response);
      if (redirects == kMaxRedirects) {
        fail(hop, HttpError::Kind::Refused, "stopped after 10 redirects");
      }
      follow(hop, t.response.status, next);
    }
  }

 private:
  // One request to one address. Gives the address to go on to when the
  // response is a redirect to follow, else an empty text (the response is
  // then final).
  std::string exchange(const Hop& hop, Transfer& t) {
    // A new handle starts from curl's defaults, so no method or body option of the hop before
    // lingers.
    Easy easy(curl_easy_init());
    if (!easy) fail(hop, HttpError::Kind::Failed, "cannot make a request");
    CURL* h = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Off, so that a redirect comes back as a response and follow can apply its own checks and
    // header rules.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The two checks complement each other: this one verifies the certificate's chain, the next
    // that it was issued for this host.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // An empty proxy turns off the proxy variables for this request.
    if (hop.address.ok && isLoopbackHost(hop.address.host)) curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (deadline_ != kNoDeadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - SteadyClock::now());
      // Zero must not reach CURLOPT_TIMEOUT_MS, where it means no limit at all.
      if (left.count() <= 0) fail(hop, HttpError::Kind::TimedOut, "timed out");
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    // A copy, because the changes below suit only this exchange, while follow builds the next hop
    // from hop.headers.
    HttpHeaders headers = hop.headers;
    Mime mime;
    const bool has_parts = hop.send_body && !request_.parts.empty();
    const bool has_body = hop.send_body && !request_.body.empty();
    const bool is_post_like = hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
    if (has_parts) {
      mime.reset(curl_mime_init(h));
      for (const MultipartPart& part : request_.parts) {
        curl_mimepart* p = curl_mime_addpart(mime.get());
        curl_mime_name(p, part.name.c_str());
        curl_mime_data(p, part.data.data(), part.data.size());
        if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
        // Without a type curl would guess one from the file name.
        std::string type = part.content_type;
        if (type.empty() && !part.filename.empty()) type = "application/octet-stream";
        if (!type.empty()) curl_mime_type(p, type.c_str());
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
      headers.Remove("Content-Type");  // curl's carries the boundary
      // CURLOPT_MIMEPOST implies POST; this replaces only the method's name in the request line.
      if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (has_body || (is_post_like && hop.send_body)) {
      // POST, PUT and PATCH come here even with an empty body. The explicit size lets the body
      // hold NUL bytes, where curl would otherwise measure it as a C string.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_.body.size()));
      // curl keeps this pointer without copying, so the request's body must stay unchanged until
      // perform returns.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_.body.data());
      // Otherwise curl would call the body a form.
      if (!headers.Get("Content-Type")) headers.Set("Content-Type", "");
      if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method == "HEAD") {
      // Naming HEAD through CURLOPT_CUSTOMREQUEST would leave curl waiting for a body that never
      // comes.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hop.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    // No waiting for a "100 Continue" that many servers never send.
    if (!headers.Get("Expect")) headers.Set("Expect", "");

    Slist list;
    for (const auto& [name, value] : headers.entries()) {
      // "Name:" would remove curl's own header; "Name;" sends it empty.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      // For these two an empty value means leaving the header out, whereas an empty X-Tag becomes
      // "X-Tag;" and is sent blank.
      if ((EqualFoldAscii(name, "Content-Type") || EqualFoldAscii(name, "Expect")) &&
          value.empty()) {
        line = name + ":";
      }
      // Gives the head of the list, which is new only for the first entry.
      curl_slist* head = curl_slist_append(list.get(), line.c_str());
      // A failed append leaves the existing entries alone, and list still frees them.
      if (head == nullptr) fail(hop, HttpError::Kind::Failed, "out of memory");
      if (!list) list.reset(head);
    }
    // curl does not copy the list, so it has to live until the transfer is over.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    CURLcode code = CURLE_OK;
    const Ended ended = perform(h, deadline_, request_.stop, code);
    // Comes before the result is judged: a throwing callback also shows up as a write error, and
    // PartialBody::Keep must not swallow the exception.
    if (t.error) std::rethrow_exception(t.error);

    std::optional<std::pair<HttpError::Kind, std::string>> failure;
    if (ended == Ended::Cancelled) {
      failure.emplace(HttpError::Kind::Cancelled, "cancelled");
    } else if (ended == Ended::TimedOut || code == CURLE_OPERATION_TIMEDOUT) {
      // Either perform's loop or curl's own time limit may notice the deadline first; both give
      // the same failure.
      failure.emplace(HttpError::Kind::TimedOut, "timed out");
    } else if (code == CURLE_WRITE_ERROR && (t.cut || t.stopped_by_sink)) {
      // A wanted stop is no failure. When on_body ended it, cut is false and so body_cut stays
      // false.
      t.response.body_cut = t.cut;
    } else if (code != CURLE_OK) {
      const bool refused = code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT;
      failure.emplace(refused ? HttpError::Kind::Refused : HttpError::Kind::Failed,
                      errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code));
    }
    if (failure) {
      // Keep needs a complete final head to hand back, so an earlier failure still throws. A
      // timeout or cancellation during the body is kept like any other failure.
      if (t.head_done && !t.redirecting && request_.partial_body == PartialBody::Keep) {
        t.response.body_error = message(hop, failure->second);
        return "";
      }
      fail(hop, failure->first, failure->second);
    }
    if (!t.redirecting) return "";
    char* next = nullptr;
    // curl resolves Location against the current address, so "/b" comes back as a full address.
    // The text belongs to the handle and is copied into the result before the handle goes.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr || *next == '\0') {
      fail(hop, HttpError::Kind::Refused, "redirect to an invalid address");
    }
    return next;
  }

  // Turns `hop` into the request that the redirect asks for.
  void follow(Hop& hop, long status, const std::string& next_url) {
    Address next = parseAddress(next_url);
    secrets_.insert(secrets_.end(), next.private_parts.begin(), next.private_parts.end());
    secrets_.push_back(next_url);
    // hop is still unchanged here, so the message names the address that sent the redirect, not
    // its target.
    if (!next.ok || (next.scheme != "http" && next.scheme != "https")) {
      fail(hop, HttpError::Kind::Refused, "redirect to a refused protocol");
    }
    // Applies to redirect targets only; the first address may be plain http.
    if (request_.redirects == Redirects::HttpsOnly && next.scheme != "https") {
      fail(hop, HttpError::Kind::Refused, "redirect to a plain http address refused");
    }
    // As browsers do: 303 turns into GET, and so do 301 and 302 after a POST.
    if ((status == 303 && hop.method != "HEAD") ||
        ((status == 301 || status == 302) && hop.method == "POST")) {
      // Other cases keep method and body, such as 307 or a PUT answered by 301. A POST answered by
      // 303 and then 307 goes on as GET without a body.
      hop.method = "GET";
      hop.send_body = false;
      hop.headers.Remove("Content-Type");
      hop.headers.Remove("Content-Length");
    }
    // Compares with the hop just left, and dropped headers do not return: going from A to B and
    // back to A arrives without Authorization.
    if (!next.SameOrigin(hop.address)) {
      HttpHeaders kept;
      for (const auto& [name, value] : hop.headers.entries()) {
        if (isPlainHeader(name)) kept.Set(name, value);
      }
      hop.headers = std::move(kept);
    }
    // Replaced last, because the comparison and the messages above need the old address.
    hop.url = next_url;
    hop.address = std::move(next);
  }

  void noteSecrets(const Hop& hop) {
    secrets_.push_back(hop.url);
    secrets_.insert(secrets_.end(), hop.address.private_parts.begin(),
                    hop.address.private_parts.end());
  }

  std::string message(const Hop& hop, const std::string& detail) {
    std::vector<std::string> secrets = secrets_;
    // The longest first, so that a value holding another goes whole.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string text = detail;
    // With secrets "key" and "key-123", taking the shorter first would leave "***-123" behind.
    for (const std::string& s : secrets) text = replaceAll(std::move(text), s, "***");
    // Joined after the masking, so the host stays readable even if a secret matches part of it.
    const std::string where = hop.address.ok ? hop.address.shown : "(invalid address)";
    return hop.method + " " + where + ": " + text;
  }

  [[noreturn]] void fail(const Hop& hop, HttpError::Kind kind, const std::string& detail) {
    throw HttpError(message(hop, detail), kind);
  }

  // Only a reference: the request must outlive the Sender, as it does within Send.
  const HttpRequest& request_;
  const Deadline deadline_;
  // Grows from hop to hop, so a late failure also masks what earlier addresses contained.
  std::vector<std::string> secrets_;
};

}  // namespace

HttpHeaders::HttpHeaders(std::initializer_list<Entry> entries) {
  for (const Entry& e : entries) Set(e.first, e.second);
}

void HttpHeaders::Set(std::string_view name, std::string_view value) {
  // Marks the entry that is kept. Erasing starts only once it is set and happens behind it, so the
  // iterator stays valid.
  auto first = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (EqualFoldAscii(it->first, name)) {
      if (first == entries_.end()) {
        it->first = std::string(name);
        it->second = std::string(value);
        first = it;
        ++it;
      } else {
        it = entries_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (first == entries_.end()) entries_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(entries_, [name](const Entry& e) { return EqualFoldAscii(e.first, name); });
}

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (EqualFoldAscii(e.first, name)) return e.second;
  }
  return std::nullopt;
}

bool IsHttpToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Explicit ASCII ranges keep the answer independent of the locale and exclude bytes above 127.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

HttpResponse HttpClient::Send(const HttpRequest& request) const {
  globalInit();
  Deadline deadline = request.deadline;
  // The earlier instant wins: a deadline in 5 s and a timeout of 2 s give 2 s, counted from here.
  if (timeout_.count() > 0) deadline = std::min(deadline, SteadyClock::now() + timeout_);
  return Sender(request, deadline).Run();
}

}  // namespace orvi::base
