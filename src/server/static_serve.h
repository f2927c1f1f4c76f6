#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/request.h"

namespace orvi::server {

class StaticFolder;

// Answers a GET or HEAD as the workbench's catch-all, like a standard file
// server over `folder` (which has no modification times; each file's
// content hash is its entity tag, so If-None-Match, If-Match and If-Range
// work). The name is the decoded path without its leading "/" ("" is
// "index.html"); a name that is neither a file nor a folder of `folder`
// gets the page shell "index.html" with status 200, which is how client
// routes and unknown paths are answered. A requested name ending in ".html",
// ".css" or ".js" gets "Cache-Control: no-store"; "/index.html" and a folder
// without its trailing "/" are redirected; single and multiple byte ranges
// are served. Every answer carries "X-Content-Type-Options: nosniff", and
// every answer with the shell also forbids framing. `folder` must outlive
// the reply's sending.
void ServeStaticFile(const StaticFolder& folder, const Request& req, Response& res);

// One byte range of a reply.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class RangeParse { Ok, NoOverlap, Invalid };

// The ranges of a "bytes=" Range header over `size` bytes (size > 0), each
// cut to the content; a range that begins past the end is dropped, and only
// when every range was dropped is the request unsatisfiable (NoOverlap).
RangeParse parseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& ranges);

// "bytes FIRST-LAST/SIZE".
std::string contentRange(const ByteRange& r, std::uint64_t size);

// The content type for a file name's extension, with the charset for text
// types; "application/octet-stream" for one not known.
std::string StaticContentType(std::string_view name);

}  // namespace orvi::server
