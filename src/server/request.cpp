#include "server/request.h"

#include <algorithm>
#include <charconv>

namespace orvi::server {
namespace {

// What FinishBody reads of an unread body before giving up on the
// connection; a larger rest is not worth reading just to keep it open.
constexpr std::size_t kDrainLimit = 256 * 1024;

}  // namespace

Request::Request(const httplib::Request& raw, BodyFraming framing, ContentReader reader,
                 Connection* connection)
    : raw_(raw), framing_(framing), reader_(std::move(reader)), connection_(connection) {}

std::string_view Request::Path() const {
  std::string_view target = raw_.target;
  return target.substr(0, target.find('?'));
}

std::string_view Request::RawQuery() const {
  std::string_view target = raw_.target;
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string Request::Query(const std::string& name) const {
  return raw_.get_param_value(name);
}

std::string Request::Header(const std::string& name) const {
  return raw_.get_header_value(name);
}

bool Request::HasHeader(const std::string& name) const {
  return raw_.has_header(name);
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [key, value] : values_) {
    if (key == name) return value;
  }
  return "";
}

BodyEnd Request::ReadBody(std::size_t limit, const std::function<bool(std::string_view)>& sink) {
  if (state_ != State::Unread) return BodyEnd::Complete;
  if (!framing_.HasBody() || !reader_) {
    // Nothing to read, or no connection to read it from: either way an empty
    // body (FinishBody decides about the connection).
    if (!framing_.HasBody()) state_ = State::Complete;
    return BodyEnd::Complete;
  }
  const std::size_t cap = std::min(limit, body_limit_);
  if (framing_.content_length && *framing_.content_length > cap) return BodyEnd::OverLimit;

  std::size_t seen = 0;
  bool over = false;
  bool stopped = false;
  bool ok = false;
  try {
    ok = reader_([&](const char* data, std::size_t n) {
      const std::size_t room = cap - seen;
      const std::size_t take = std::min(n, room);
      seen += take;
      if (take > 0 && !sink(std::string_view(data, take))) {
        stopped = true;
        return false;
      }
      if (n > room) {
        over = true;
        return false;
      }
      return true;
    });
  } catch (...) {
    state_ = State::Failed;
    throw;
  }
  if (ok) {
    state_ = State::Complete;
    return BodyEnd::Complete;
  }
  state_ = State::Partial;
  if (over) return BodyEnd::OverLimit;
  if (stopped) return BodyEnd::Stopped;
  state_ = State::Failed;
  throw BodyReadError("the request body could not be read");
}

BodyText Request::ReadBodyText(std::size_t limit) {
  BodyText text;
  const BodyEnd end = ReadBody(limit, [&](std::string_view piece) {
    text.bytes.append(piece);
    return true;
  });
  text.over_limit = end == BodyEnd::OverLimit;
  return text;
}

void Request::DisableReplyCompression() {
  // The record is the HTTP layer's own mutable object, handed over as const;
  // it picks the reply's encoding from this header.
  const_cast<httplib::Request&>(raw_).headers.erase("Accept-Encoding");
}

bool Request::FinishBody() {
  if (!framing_.HasBody()) return true;
  if (!reader_) return false;
  switch (state_) {
    case State::Complete:
      return true;
    case State::Partial:
    case State::Failed:
      return false;
    case State::Unread:
      break;
  }
  if (framing_.content_length && *framing_.content_length > kDrainLimit) return false;
  const std::size_t saved = body_limit_;
  body_limit_ = kDrainLimit;
  bool drained = false;
  try {
    drained = ReadBody(kDrainLimit, [](std::string_view) { return true; }) == BodyEnd::Complete;
  } catch (...) {
    // A body that cannot be read to its end leaves the connection unusable.
    drained = false;
  }
  body_limit_ = saved;
  return drained;
}

std::optional<std::int64_t> parseID(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

}  // namespace orvi::server
