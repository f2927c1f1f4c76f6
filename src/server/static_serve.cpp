#include "server/static_serve.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/ids.h"
#include "base/text.h"
#include "server/router.h"
#include "server/static_files.h"

namespace orvi::server {
namespace {

constexpr std::string_view kShell = "index.html";
// The most handed to the connection in one write of a file.
constexpr std::size_t kWriteChunk = 64 * 1024;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseDigits(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Whether the entity-tag list of an If-Match or If-None-Match header holds
// `etag` ("*" holds every tag). A strong comparison refuses weak tags; a
// weak one compares the opaque parts only. Tags may hold commas, so the list
// is read tag by tag rather than split.
bool etagListMatches(std::string_view header, std::string_view etag, bool weak) {
  while (true) {
    while (!header.empty() &&
           (header.front() == ' ' || header.front() == '\t' || header.front() == ',')) {
      header.remove_prefix(1);
    }
    if (header.empty()) return false;
    if (header.front() == '*') return true;
    bool is_weak = false;
    if (base::StartsWith(header, "W/")) {
      is_weak = true;
      header.remove_prefix(2);
    }
    if (header.empty() || header.front() != '"') return false;
    const std::size_t close = header.find('"', 1);
    if (close == std::string_view::npos) return false;
    const std::string_view tag = header.substr(0, close + 1);
    if (tag == etag && (weak || !is_weak)) return true;
    header.remove_prefix(close + 1);
  }
}

void redirect(const Request& req, Response& res, std::string location) {
  if (!req.RawQuery().empty()) {
    location.push_back('?');
    location.append(req.RawQuery());
  }
  res.status = 301;
  res.set_header("Location", location);
}

void plainError(Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// The reply's body is `bytes` itself, handed to the connection in pieces. A
// body of known length that comes from a provider is never compressed or
// copied by the HTTP layer, and a HEAD request gets its length without it.
void setBytes(Response& res, std::string_view bytes, const std::string& type) {
  if (bytes.empty()) {
    res.set_content("", type);
    return;
  }
  res.set_content_provider(
      bytes.size(), type, [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        const std::size_t n = std::min(length, kWriteChunk);
        return sink.write(bytes.data() + offset, n);
      });
}

void serveContent(const Request& req, Response& res, std::string_view name, std::string_view bytes,
                  std::string_view etag) {
  const std::string type = StaticContentType(name);
  if (!etag.empty()) res.set_header("ETag", std::string(etag));
  const std::string if_match = base::TrimSpace(req.Header("If-Match"));
  if (!if_match.empty() && !etagListMatches(if_match, etag, false)) {
    res.status = 412;
    return;
  }
  const std::string if_none_match = base::TrimSpace(req.Header("If-None-Match"));
  if (!if_none_match.empty() && etagListMatches(if_none_match, etag, true)) {
    res.status = 304;
    return;
  }

  const std::uint64_t size = bytes.size();
  std::string range = req.Header("Range");
  // A range holds only for the version it names: an entity tag equal to the
  // file's (compared strongly); a date never holds, there being no
  // modification time.
  const std::string if_range = base::TrimSpace(req.Header("If-Range"));
  if (!if_range.empty() && if_range != etag) range.clear();
  std::vector<ByteRange> ranges;
  // An empty file has no range to give, so a Range header does not refuse it.
  if (!range.empty() && size > 0) {
    switch (parseRanges(range, size, ranges)) {
      case RangeParse::Ok:
        break;
      case RangeParse::NoOverlap:
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        plainError(res, 416, "invalid range: failed to overlap");
        return;
      case RangeParse::Invalid:
        plainError(res, 416, "invalid range");
        return;
    }
    std::uint64_t total = 0;
    for (const ByteRange& r : ranges) total += r.length;
    // More bytes than the file holds (overlapping ranges): not worth serving
    // piecemeal, so the whole file goes instead.
    if (total > size) ranges.clear();
  }

  res.set_header("Accept-Ranges", "bytes");
  if (ranges.empty()) {
    res.status = 200;
    setBytes(res, bytes, type);
    return;
  }
  res.status = 206;
  if (ranges.size() == 1) {
    res.set_header("Content-Range", contentRange(ranges[0], size));
    setBytes(res, bytes.substr(ranges[0].start, ranges[0].length), type);
    return;
  }
  const std::string boundary = base::RandomHex(30);
  std::string body;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) body += "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Range: " + contentRange(ranges[i], size) + "\r\n";
    body += "Content-Type: " + type + "\r\n\r\n";
    body += bytes.substr(ranges[i].start, ranges[i].length);
  }
  body += "\r\n--" + boundary + "--\r\n";
  res.set_content(body, "multipart/byteranges; boundary=" + boundary);
}

}  // namespace

RangeParse parseRanges(std::string_view header, std::uint64_t size,
                       std::vector<ByteRange>& ranges) {
  constexpr std::string_view kUnit = "bytes=";
  if (!base::StartsWith(header, kUnit)) return RangeParse::Invalid;
  header.remove_prefix(kUnit.size());
  bool dropped = false;
  while (true) {
    const std::size_t comma = header.find(',');
    const std::string_view item = trimBlanks(header.substr(0, comma));
    if (!item.empty()) {
      const std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return RangeParse::Invalid;
      const std::string_view first = trimBlanks(item.substr(0, dash));
      const std::string_view last = trimBlanks(item.substr(dash + 1));
      std::uint64_t start = 0;
      std::uint64_t end = 0;
      if (first.empty()) {
        // A suffix: the last `end` bytes; none at all cannot be satisfied.
        if (!parseDigits(last, end)) return RangeParse::Invalid;
        if (end == 0) {
          dropped = true;
        } else {
          end = std::min(end, size);
          ranges.push_back({size - end, end});
        }
      } else {
        if (!parseDigits(first, start)) return RangeParse::Invalid;
        if (!last.empty() && (!parseDigits(last, end) || end < start)) return RangeParse::Invalid;
        if (start >= size) {
          dropped = true;
        } else {
          end = last.empty() ? size - 1 : std::min(end, size - 1);
          ranges.push_back({start, end - start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return dropped && ranges.empty() ? RangeParse::NoOverlap : RangeParse::Ok;
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string StaticContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  const std::string_view base = name.substr(name.rfind('/') + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = base::AsciiLower(base.substr(dot));
    for (const auto& [known, type] : kTypes) {
      if (known == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

void ServeStaticFile(const StaticFolder& folder, const Request& req, Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  std::string path;
  // The route table refuses a malformed escape before this; should one get
  // here, it names nothing.
  if (!PercentDecode(req.Path(), path) || path.empty() || path[0] != '/') path = "/";
  std::string_view name = std::string_view(path).substr(1);
  if (name.empty()) name = kShell;
  // Decided on the name asked for: the shell answering a client route may be
  // cached, the shell itself and the scripts and styles may not.
  if (base::EndsWith(name, ".html") || base::EndsWith(name, ".css") ||
      base::EndsWith(name, ".js")) {
    res.set_header("Cache-Control", "no-store");
  }
  // A client route, an unknown path or a name no file can have ("a/",
  // "a//b", "..", a NUL) is answered as "/", the shell.
  if (!folder.Exists(name)) path = "/";

  if (base::EndsWith(path, "/index.html")) {
    redirect(req, res, "./");
    return;
  }
  const std::string_view file = path == "/" ? kShell : std::string_view(path).substr(1);
  if (folder.IsFolder(file)) {
    // Relative, as a file server writes it; the name with the "/" is not an
    // entry, so it gets the shell and a folder is never listed.
    redirect(req, res, std::string(file.substr(file.rfind('/') + 1)) + "/");
    return;
  }
  const std::optional<std::string_view> bytes = folder.File(file);
  if (!bytes) {
    plainError(res, 404, "404 page not found");
    return;
  }
  if (file == kShell) {
    // The workbench drives the API with the owner's rights; no other page
    // may frame it.
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
  }
  serveContent(req, res, file, *bytes, folder.ETag(file));
}

}  // namespace orvi::server
