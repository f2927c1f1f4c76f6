#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <httplib.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvi::server {

// Replies are built on cpp-httplib's response record.
using Response = httplib::Response;

// The body limit of a route that names none: 2 MiB.
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{2} << 20;

// A request body that could not be read (the connection broke, a bad chunk).
class BodyReadError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// How the body announced itself in the request head.
struct BodyFraming {
  std::optional<std::uint64_t> content_length;
  bool chunked = false;

  bool HasBody() const { return chunked || content_length.value_or(0) > 0; }
};

// The client connection of a request, for replies that stream.
class Connection {
 public:
  virtual ~Connection() = default;
  // Whether the client has closed its end or the connection broke. Never waits.
  virtual bool PeerGone() = 0;
  // Whether the server is shutting down.
  virtual bool Stopping() = 0;
};

// How far ReadBody got.
enum class BodyEnd {
  Complete,   // the whole body, within the limit
  OverLimit,  // more than the limit; reading stopped there
  Stopped,    // the sink asked to stop
};

// A body read whole, up to a limit.
struct BodyText {
  std::string bytes;  // at most the limit
  bool over_limit = false;
};

// One request as a handler sees it: the head, the path values the route
// table found, and the body, which is read at most once and never beyond
// the route's limit plus one byte. Used on the request's own thread only;
// the references it holds live as long as the request.
class Request {
 public:
  using ContentReader = std::function<bool(const std::function<bool(const char*, std::size_t)>&)>;

  // `reader` pulls the body from the connection (empty when there is none);
  // `connection` may be null.
  Request(const httplib::Request& raw, BodyFraming framing, ContentReader reader,
          Connection* connection);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& Method() const { return raw_.method; }
  // The request target as sent.
  const std::string& Target() const { return raw_.target; }
  // The path of the target, still percent-escaped.
  std::string_view Path() const;
  // The text after "?" ("" when there is none).
  std::string_view RawQuery() const;
  // The first value of a query parameter, decoded; "" when missing.
  std::string Query(const std::string& name) const;
  // The first value of a header; "" when missing.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  std::size_t HeaderCount(const std::string& name) const {
    return raw_.get_header_value_count(name);
  }
  const std::string& RemoteAddr() const { return raw_.remote_addr; }
  int RemotePort() const { return raw_.remote_port; }

  // A value of the route's pattern by name ("id", "rest"), decoded; "" when
  // the pattern has none of that name.
  std::string PathValue(std::string_view name) const;
  void SetPathValues(std::vector<std::pair<std::string, std::string>> values) {
    values_ = std::move(values);
  }

  // The route's limit; reads never go beyond it.
  std::size_t BodyLimit() const { return body_limit_; }
  void SetBodyLimit(std::size_t limit) { body_limit_ = limit; }
  const BodyFraming& Framing() const { return framing_; }

  // Passes the body to `sink` in pieces, at most `limit` bytes (capped by the
  // route's limit). Reading stops at the first byte past the limit, and
  // without reading when Content-Length already says more. A second call
  // finds the body empty. Throws BodyReadError.
  BodyEnd ReadBody(std::size_t limit, const std::function<bool(std::string_view)>& sink);
  // The body as text, at most `limit` bytes (capped by the route's limit).
  // Throws BodyReadError.
  BodyText ReadBodyText(std::size_t limit);

  // After the handler: reads what is left of a small unread body so that the
  // connection can serve the next request. False when the connection must be
  // closed instead (a body left unread, cut or broken).
  bool FinishBody();

  // Keeps the reply from being compressed, which would hold back the pieces
  // of a reply that streams.
  void DisableReplyCompression();

  // The connection, for replies that stream; null when there is none.
  Connection* connection() const { return connection_; }
  // cpp-httplib's record of the request.
  const httplib::Request& raw() const { return raw_; }

 private:
  enum class State { Unread, Complete, Partial, Failed };

  const httplib::Request& raw_;
  BodyFraming framing_;
  ContentReader reader_;
  Connection* connection_;
  std::vector<std::pair<std::string, std::string>> values_;
  std::size_t body_limit_ = kDefaultBodyLimit;
  State state_ = State::Unread;
};

using HttpHandler = std::function<void(Request&, Response&)>;

// The record id a path segment names: a decimal 64-bit integer with an
// optional sign; none for anything else (a blank, "+-1", an overflow).
std::optional<std::int64_t> parseID(std::string_view text);

}  // namespace orvi::server
