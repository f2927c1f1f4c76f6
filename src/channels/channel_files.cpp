/*
 * Reads and replaces the channels' JSON files. A write goes from SaveChannelFile through
 * WriteChannelFile to AtomicWriteFile, which fills a temporary file and renames it over the
 * target. Failures travel up as exceptions until SaveChannelFile turns them into false.
 */
#include "channels/channel_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "base/ids.h"
#include "base/log.h"

namespace orvi::channels {
namespace {

namespace fs = std::filesystem;

// `err` is passed in rather than read from errno, so that a caller can name a cause of its own,
// such as ENOTDIR.
[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw ChannelFileError("Could not " + what + " " + path + ": " + std::strerror(err));
}

// Creates `dir` and every missing ancestor with mode 0755.
void makeDirs(const fs::path& dir) {
  // Ends the recursion: the parent of a relative "a" is empty, meaning the current folder.
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail("create the folder", dir.string(), ENOTDIR);
    return;
  }
  // A root is its own parent; passing an empty path instead keeps the recursion from running
  // forever.
  makeDirs(dir.parent_path() == dir ? fs::path() : dir.parent_path());
  // EEXIST is accepted because someone else may have made the folder since the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    fail("create the folder", dir.string(), errno);
  }
}

// An open descriptor of a new temporary file, removed again unless kept.
class TempFile {
 public:
  explicit TempFile(const fs::path& dir) {
    // O_EXCL refuses a name already in use, so a clash leads to another random name, at most 16
    // times; other errors end the attempt at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
      path_ = (dir / (".tmp-" + base::RandomHex(8))).string();
      // Owner only from the first byte: the content may hold a token.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0) return;
      if (errno != EEXIST) fail("create a temporary file in", dir.string(), errno);
    }
    fail("create a temporary file in", dir.string(), EEXIST);
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Closes the descriptor; close can report a failed write-back.
  void Close() {
    // The descriptor is given up before the close, so the destructor does not close it a second
    // time when `fail` throws.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail("write", path_, errno);
  }
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

// write may take only part of the data, so the loop goes on with the rest; an interrupted call is
// repeated.
void writeAll(const TempFile& file, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(file.fd(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", file.path(), errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode) {
  const fs::path target(path);
  // A bare file name has no parent and uses ".". The temporary file must share the target's folder
  // because rename cannot cross file systems.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  makeDirs(dir);
  TempFile temp(dir);
  writeAll(temp, data);
  // fchmod sets exactly `mode`, whereas the mode given to open is reduced by the umask.
  if (::fchmod(temp.fd(), mode) != 0) fail("set the permission of", temp.path(), errno);
  // Flushed before the rename, so that after a crash the name holds either
  // the old content or the whole new one.
  if (::fsync(temp.fd()) != 0) fail("flush", temp.path(), errno);
  // Closed before the rename, so an error reported this late still leaves the old file in place.
  temp.Close();
  if (::rename(temp.path().c_str(), path.c_str()) != 0) fail("replace", path, errno);
  temp.Keep();
}

void WriteChannelFile(const std::string& path, const base::Json& value) {
  AtomicWriteFile(path, base::Dump(value, 2), 0600);
}

bool SaveChannelFile(const std::string& path, const base::Json& value) {
  try {
    WriteChannelFile(path, value);
    return true;
  } catch (const std::exception&) {
    base::LogCaught("channel file");
    return false;
  }
}

std::optional<base::Json> ReadChannelFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file does not count as a read error; its empty text goes on to the parser.
  if (in.bad()) return std::nullopt;
  return base::TryParse(text.str());
}

}  // namespace orvi::channels
