#include "server/disk_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/beneath.h"
#include "base/text.h"
#include "server/static_serve.h"

namespace orvi::server {
namespace {

constexpr std::size_t kFileChunk = 64 * 1024;

// An HTTP date (IMF-fixdate), written without the locale.
std::string httpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// An IMF-fixdate; std::nullopt for anything else.
std::optional<std::time_t> parseHttpDate(const std::string& text) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char day[4] = {};
  char month[4] = {};
  std::tm tm{};
  int year = 0;
  if (std::sscanf(text.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT", day, &tm.tm_mday, month, &year,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 7) {
    return std::nullopt;
  }
  const std::size_t m = kMonths.find(month);
  if (m == std::string_view::npos || m % 3 != 0) return std::nullopt;
  tm.tm_mon = static_cast<int>(m / 3);
  tm.tm_year = year - 1900;
  return timegm(&tm);
}

// Whether a file of this name renders as an active document (one that can
// run scripts) in the browser.
bool isActiveType(std::string_view name, std::string_view type) {
  const std::string ext = base::AsciiLower(name.substr(name.rfind('/') + 1));
  for (std::string_view e : {".html", ".htm", ".xhtml", ".xht", ".svg", ".xml"}) {
    if (base::EndsWith(ext, e)) return true;
  }
  return type.find("html") != std::string_view::npos || type.find("xml") != std::string_view::npos;
}

}  // namespace

void PlainAnswer(Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// Serves a regular file of a mount as a file server does: the type from the
// name, its modification time with the conditional requests on it, and a
// single byte range. The file is read while the reply is sent.
void ServeBeneath(const Request& req, Response& res, const std::string& root,
                  const std::string& rel) {
  const std::string path = root + "/" + rel;
  // Look before opening: opening a FIFO or a device has effects of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    PlainAnswer(res, 404, "404 page not found");
    return;
  }
  int err = 0;
  auto file = std::make_shared<base::Fd>(
      base::OpenBeneath(root, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, &err));
  if (!file->is_open()) {
    PlainAnswer(res, 403, "Forbidden");
    return;
  }
  // What was opened decides, not what the look saw.
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    PlainAnswer(res, 404, "404 page not found");
    return;
  }
  const std::string type = StaticContentType(path);
  res.set_header("X-Content-Type-Options", "nosniff");
  // Another site may not embed the owner's files (as a script or a picture).
  res.set_header("Cross-Origin-Resource-Policy", "same-origin");
  // A page of a mount renders in a sandbox of its own origin, so that it
  // cannot drive the API with the owner's rights.
  if (isActiveType(path, type)) {
    res.set_header("Content-Security-Policy", "sandbox allow-scripts allow-popups allow-forms");
  }
  const std::time_t mtime = st.st_mtim.tv_sec;
  res.set_header("Last-Modified", httpDate(mtime));
  if (const auto since = parseHttpDate(req.Header("If-Unmodified-Since"));
      since && mtime > *since) {
    res.status = 412;
    return;
  }
  if (const auto since = parseHttpDate(req.Header("If-Modified-Since"));
      since && req.Header("If-None-Match").empty() && mtime <= *since) {
    res.status = 304;
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t start = 0;
  std::uint64_t length = size;
  std::string range = req.Header("Range");
  // A range holds only for the version it names.
  const std::string if_range = base::TrimSpace(req.Header("If-Range"));
  if (!if_range.empty()) {
    const auto at = parseHttpDate(if_range);
    if (!at || *at != mtime) range.clear();
  }
  res.set_header("Accept-Ranges", "bytes");
  res.status = 200;
  if (!range.empty() && size > 0) {
    // One range is served; several, or a header that does not parse, get the
    // whole file, which HTTP allows.
    std::vector<ByteRange> ranges;
    const RangeParse parsed = parseRanges(range, size, ranges);
    if (parsed == RangeParse::NoOverlap) {
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      PlainAnswer(res, 416, "invalid range: failed to overlap");
      return;
    }
    if (parsed == RangeParse::Ok && ranges.size() == 1) {
      start = ranges[0].start;
      length = ranges[0].length;
      res.status = 206;
      res.set_header("Content-Range", contentRange(ranges[0], size));
    }
  }
  if (length == 0) {
    res.set_content("", type);
    return;
  }
  res.set_content_provider(
      static_cast<std::size_t>(length), type,
      [file, start](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
        std::string buf(std::min(want, kFileChunk), '\0');
        ssize_t got;
        do {
          got = ::pread(file->get(), buf.data(), buf.size(), static_cast<off_t>(start + offset));
        } while (got < 0 && errno == EINTR);
        // A file cut short while it is sent ends the reply there.
        if (got <= 0) return false;
        return sink.write(buf.data(), static_cast<std::size_t>(got));
      });
}

}  // namespace orvi::server
