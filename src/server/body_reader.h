#pragma once

#include <cstddef>
#include <functional>
#include <httplib.h>

#include "server/request.h"

namespace orvi::server {

// Reads a request body from the connection the way its head framed it:
// exactly Content-Length bytes, or chunks in the strict grammar (sizes of hex
// digits only, every line ending in CRLF, bounded extensions and trailers).
// Anything else is malformed, so that no byte of a body is ever read as the
// start of the next request.
class BodyStreamReader {
 public:
  // `stream` must outlive the reader.
  BodyStreamReader(httplib::Stream& stream, BodyFraming framing)
      : stream_(stream), framing_(framing) {}

  // Passes the body to `receiver` in pieces, once. False when the body is
  // malformed, the connection broke or timed out, or the receiver asked to
  // stop; the connection cannot serve another request then.
  bool Read(const std::function<bool(const char*, std::size_t)>& receiver);

 private:
  bool readExactly(std::size_t length,
                   const std::function<bool(const char*, std::size_t)>& receiver);
  bool readChunked(const std::function<bool(const char*, std::size_t)>& receiver);
  // One line without its CRLF, at most `limit` bytes; false when longer, cut
  // or not ended by CRLF.
  bool readLine(std::string& line, std::size_t limit);

  httplib::Stream& stream_;
  BodyFraming framing_;
};

}  // namespace orvi::server
