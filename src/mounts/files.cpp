#include "mounts/files.h"

#include <algorithm>
#include <array>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/beneath.h"
#include "base/text.h"

namespace orvi::mounts {

bool IsSkippedFolder(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kSkipped = {
      ".git", "node_modules", "dist", ".next", "__pycache__", ".venv", "venv", ".idea", ".vscode"};
  for (std::string_view s : kSkipped) {
    if (s == name) return true;
  }
  return false;
}

bool IsHidden(std::string_view name) {
  return !name.empty() && name.front() == '.';
}

std::string ExtensionOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = name.substr(dot);
  if (ext.find('/') != std::string_view::npos) return {};
  return base::ToLower(ext);
}

bool IsTextExtension(std::string_view ext) {
  static constexpr std::array<std::string_view, 15> kText = {
      ".md", ".txt", ".json", ".yaml", ".yml", ".csv", ".html", ".htm",
      ".go", ".js",  ".ts",   ".py",   ".sql", ".sh",  ".toml"};
  for (std::string_view s : kText) {
    if (s == ext) return true;
  }
  return false;
}

std::optional<RegularFile> RegularFile::Open(const std::string& path, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<RegularFile> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  // A NUL byte would cut the path short on its way to the system.
  if (path.find('\0') != std::string::npos) return fail("open " + path + ": invalid argument");
  // Look before opening: opening some devices has effects of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("open " + path + ": " + ::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("");
  // Non-blocking, so that a file swapped for a FIFO in the meantime cannot
  // hold the open; fstat then checks what was really opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail("open " + path + ": " + ::strerror(errno));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("");
  }
  return RegularFile(fd, static_cast<long long>(st.st_size));
}

std::optional<RegularFile> RegularFile::OpenBeneath(const std::string& root, const std::string& rel,
                                                    std::string* error) {
  auto fail = [&](std::string why) -> std::optional<RegularFile> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  // Look before opening, as Open does; the look may pass through a link that
  // leads out, but only what is opened below is ever read.
  const std::string path = rel.empty() ? root : root + "/" + rel;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("open " + path + ": " + ::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("");
  int err = 0;
  base::Fd fd = base::OpenBeneath(root, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, &err);
  if (!fd.is_open()) {
    if (err == EXDEV || err == ELOOP || err == EINVAL) return fail("非法路径访问");
    return fail("open " + path + ": " + ::strerror(err));
  }
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("");
  return RegularFile(fd.Release(), static_cast<long long>(st.st_size));
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RegularFile::ReadUpTo(std::size_t max_bytes) {
  // Grown as the data comes, so a large limit costs nothing for a small file.
  constexpr std::size_t kChunk = 64 * 1024;
  std::string data;
  while (data.size() < max_bytes) {
    const std::size_t at = data.size();
    data.resize(at + std::min(kChunk, max_bytes - at));
    const ssize_t n = ::read(fd_, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) {
      data.resize(at);
      continue;
    }
    data.resize(at + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n <= 0) break;
  }
  return data;
}

}  // namespace orvi::mounts
