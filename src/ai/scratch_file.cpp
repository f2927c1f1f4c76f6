/*
 * Creates uniquely named temporary files and ties each to an object that deletes it. Create hands
 * the path to a ScratchFile before writing, and from there the path moves with the object;
 * whichever object holds a non-empty path does the unlinking.
 */
#include "ai/scratch_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace orvi::ai {

ScratchFile::~ScratchFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is removed first, since its path is about to be overwritten.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ScratchFile ScratchFile::Create(std::string_view prefix, std::string_view suffix,
                                std::string_view content) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) throw orvi::Error("找不到系统临时目录：" + ec.message());
  std::string name = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  // mkostemps makes the file exclusively, with mode 0600.
  int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    throw orvi::Error("无法创建临时文件 " + name + "：" + std::strerror(errno));
  }
  // Owning the path before the first write means a throw further down also removes the
  // half-written file.
  ScratchFile file(name);
  std::size_t done = 0;
  int err = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // An earlier write error takes precedence over one from close.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) throw orvi::Error("无法写入临时文件 " + name + "：" + std::strerror(err));
  return file;
}

}  // namespace orvi::ai
