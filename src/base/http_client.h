#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace orvi::base {

// Outbound HTTP(S) through libcurl. Every request is limited to the http and
// https protocols, its redirects too; certificates and host names are
// checked; a loopback address never goes through a proxy; a redirect to
// another origin carries none of the caller's credentials.

// Header entries in order. Names compare without regard to ASCII case.
class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  // Each entry as by Set, in order.
  HttpHeaders(std::initializer_list<Entry> entries);

  // Replaces every entry of that name by one, in the place of the first
  // (appended when there is none).
  void Set(std::string_view name, std::string_view value);
  // Appends an entry; a response may repeat a name.
  void Add(std::string_view name, std::string_view value);
  // Removes every entry of that name.
  void Remove(std::string_view name);
  // The value of the first entry of that name.
  std::optional<std::string> Get(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// True when `name` is an HTTP token (letters, digits and !#$%&'*+-.^_`|~).
bool IsHttpToken(std::string_view name);

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::string data;
  std::string filename;      // makes it a file part when not empty
  std::string content_type;  // empty: none for a field, application/octet-stream for a file
};

// Where redirects may lead (never to another protocol than http or https).
enum class Redirects {
  Follow,     // to http and https addresses
  HttpsOnly,  // to https addresses only
};

// What a failure while the body is read means.
enum class PartialBody {
  Fail,  // the request fails
  Keep,  // the response is given with what was read, and body_error says why it stopped
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;     // of the final response (after redirects)
  std::string body;        // empty when the request had an on_body callback
  bool body_cut = false;   // more than max_body bytes came; the rest was not read
  std::string body_error;  // PartialBody::Keep only: why reading stopped early
};

struct HttpRequest {
  std::string method = "GET";
  // Only http:// and https:// addresses; anything else is refused by curl.
  std::string url;
  // Sent in order after merging names without regard to case (the last value
  // wins, in the place of the first). Entries whose name is not a token, or
  // whose value holds CR, LF or NUL, are dropped, and so are Content-Length
  // and Transfer-Encoding (the framing is curl's).
  HttpHeaders headers;
  std::string body;
  // When not empty, the body is this multipart/form-data form instead (with
  // its own Content-Type); `body` must then be empty.
  std::vector<MultipartPart> parts;
  // The whole exchange (redirects and body included) ends here at the latest,
  // or at the client's own time limit when that comes first.
  Deadline deadline = kNoDeadline;
  // A stop request ends the exchange at once (HttpError::Kind::Cancelled).
  std::stop_token stop;
  // Bytes of the body kept; the rest is not read (body_cut).
  std::size_t max_body = 32 * 1024 * 1024;
  Redirects redirects = Redirects::Follow;
  PartialBody partial_body = PartialBody::Fail;
  // When set, the body is handed over piece by piece as it arrives instead of
  // being kept (max_body does not apply); `head` holds the final status and
  // headers. Returning false stops reading, and the request then ends
  // without an error. An exception thrown here ends the request and is
  // passed on to the caller of Send.
  std::function<bool(const HttpResponse& head, std::string_view chunk)> on_body;
};

// A request that got no response. what() names the method and the address's
// scheme, host and port only (never its path, query or credentials) and
// holds no header value.
class HttpError : public orvi::Error {
 public:
  enum class Kind {
    Refused,    // not sent or not followed: protocol, redirect or request refused
    TimedOut,   // the deadline or the client's time limit passed first
    Cancelled,  // stopped through the request's stop token
    Failed,     // connection, TLS or protocol failure
  };

  HttpError(const std::string& message, Kind kind) : orvi::Error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// An HTTP client with a time limit per request. Keeps no connection between
// requests. Thread-safe: any number of Send calls may run at once.
class HttpClient {
 public:
  // `timeout` bounds each request as a whole (connection, redirects, headers
  // and body); zero means no limit but the request's own deadline.
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Sends the request, following redirects (at most 10). Any status is a
  // response; throws HttpError when no response came, and, with
  // PartialBody::Fail, when reading the body failed.
  HttpResponse Send(const HttpRequest& request) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace orvi::base
