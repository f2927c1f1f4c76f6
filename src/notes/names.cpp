/*
 * Cleans the names and MIME types that come with a file, derives an extension and a kind from
 * them, and creates and fills the file itself. The naming functions work on strings alone and
 * share no state but one compiled pattern. CreateUniqueFile joins its name to the folder as given,
 * so cleaning has to come first; the descriptor it returns can then be filled by WriteWhole.
 */
#include "notes/names.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "base/error.h"
#include "base/text.h"

namespace orvi::notes {
namespace {

constexpr std::size_t kMaxNameRunes = 64;
// How many names CreateUniqueFile tries before it gives up.
constexpr int kMaxTries = 1000;

// Compiled once, on first use. The trailing "+" takes a whole run as one match, so "a  (b).txt"
// becomes "a-b-.txt".
const RE2& unsafeRun() {
  static const RE2 kPattern("[^a-zA-Z0-9\\p{Han}._-]+");
  return kPattern;
}

// Trailing separators go first, so "dir/a/" gives "a" and "/" gives an empty view. The result
// points into the argument, which must outlive it.
std::string_view lastElement(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    name.remove_prefix(2);
  }
  const std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return name;
}

bool hasAny(std::string_view ext, std::initializer_list<std::string_view> list) {
  for (std::string_view e : list) {
    if (e == ext) return true;
  }
  return false;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

std::string SanitizeArchiveName(std::string_view name, std::string_view fallback) {
  const std::string trimmed = base::TrimSpace(name);
  std::string_view base = lastElement(trimmed);
  // An empty element becomes ".", which the trimming below removes again, so it ends at the
  // fallback.
  std::string out = base.empty() ? std::string(".") : std::string(base);
  RE2::GlobalReplace(&out, unsafeRun(), "-");
  // Only the ends are trimmed: "..a.b-" becomes "a.b". Once a first kept character exists, a last
  // one does too, at or after it, so the length is at least 1.
  const std::size_t first = out.find_first_not_of("-.");
  if (first == std::string::npos) return std::string(fallback);
  out = out.substr(first, out.find_last_not_of("-.") - first + 1);
  return base::TruncateRunes(out, kMaxNameRunes);
}

// The last dot counts: "a.tar.GZ" gives ".gz", "v1.2/readme" gives "".
std::string ExtensionOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string_view ext = name.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return "";
  return base::ToLower(ext);
}

// Kinds are tried in order and either the type or the extension is enough, so "x.png" sent as
// audio/mpeg is an "image".
std::string DetectFileKind(std::string_view name, std::string_view mime) {
  const std::string ext = ExtensionOf(name);
  const std::string type = base::ToLower(mime);
  if (base::StartsWith(type, "image/") || hasAny(ext, {".png", ".jpg", ".jpeg", ".webp", ".gif"})) {
    return "image";
  }
  if (base::StartsWith(type, "audio/") ||
      hasAny(ext, {".m4a", ".mp3", ".wav", ".ogg", ".opus", ".webm", ".aac", ".flac"})) {
    return "audio";
  }
  if (type == "application/pdf" || ext == ".pdf") return "pdf";
  if (hasAny(ext, {".md", ".txt", ".csv", ".json", ".yaml", ".yml", ".log", ".html", ".xml"})) {
    return "doc";
  }
  return "file";
}

// Substring tests let parameters and "x-" forms match, and the first hit wins: "audio/ogg;
// codecs=opus" gives ".ogg".
std::string ExtForMime(std::string_view mime) {
  const std::string type = base::ToLower(base::TrimSpace(mime));
  if (contains(type, "png")) return ".png";
  if (contains(type, "jpeg") || contains(type, "jpg")) return ".jpg";
  if (contains(type, "webp")) return ".webp";
  if (contains(type, "gif")) return ".gif";
  if (contains(type, "pdf")) return ".pdf";
  if (contains(type, "mp3") || contains(type, "mpeg")) return ".mp3";
  if (contains(type, "m4a") || contains(type, "mp4")) return ".m4a";
  if (contains(type, "wav")) return ".wav";
  if (contains(type, "ogg")) return ".ogg";
  if (contains(type, "opus")) return ".opus";
  if (contains(type, "markdown")) return ".md";
  if (contains(type, "plain")) return ".txt";
  return "";
}

NewFile CreateUniqueFile(const std::string& dir, const std::string& name, int mode) {
  const std::size_t dot = name.rfind('.');
  // A name whose only dot leads it is all stem: ".env" is followed by ".env-2", "a.tar.gz" by
  // "a.tar-2.gz".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int n = 1; n <= kMaxTries; ++n) {
    std::string candidate = n == 1 ? name : stem + "-" + std::to_string(n) + ext;
    const std::string path = dir + "/" + candidate;
    // Exclusive: two files stored in the same second never share a name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      // The process's umask must not loosen or tighten what was asked for.
      ::fchmod(fd, static_cast<mode_t>(mode));
      return {base::Fd(fd), std::move(candidate)};
    }
    // Only a taken name is worth another number; other errors end the search at once.
    if (errno != EEXIST) throw orvi::Error("open " + path + ": " + std::strerror(errno));
  }
  throw orvi::Error("open " + dir + "/" + name + ": " + std::strerror(EEXIST));
}

// One write may take only part of the bytes, so the rest is offered again. A result of 0 is
// reported as EIO, since retrying it could loop forever. After a throw, what was already written
// stays in the file.
void WriteWhole(const base::Fd& fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw orvi::Error("write " + path + ": " + std::strerror(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace orvi::notes
