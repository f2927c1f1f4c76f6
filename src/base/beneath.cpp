#include "base/beneath.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/openat2.h>

namespace orvi::base {
namespace {

// The path the descriptor names now, as the system resolved it.
std::string pathOf(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 && static_cast<std::size_t>(n) < sizeof buf
             ? std::string(buf, static_cast<std::size_t>(n))
             : std::string();
}

// Opens as usual, then keeps the file only when what was opened lies below
// the root: for links that openat2 refuses although they end inside (an
// absolute link to a file of the root, or one that passes through the
// parent), and where openat2 is refused (an old kernel, a filter).
Fd openChecked(int root_fd, const std::string& rel, int flags, int* error) {
  Fd file(::openat(root_fd, rel.empty() ? "." : rel.c_str(), flags | O_CLOEXEC));
  if (!file.is_open()) {
    *error = errno;
    return Fd();
  }
  const std::string root = pathOf(root_fd);
  const std::string path = pathOf(file.get());
  const bool inside =
      !root.empty() &&
      (path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                        (root == "/" || path[root.size()] == '/')));
  if (!inside) {
    *error = EXDEV;
    return Fd();
  }
  return file;
}

}  // namespace

Fd OpenBeneath(const std::string& root, const std::string& rel, int flags, int* error) {
  int ignored = 0;
  int* err = error != nullptr ? error : &ignored;
  *err = 0;
  if (root.find('\0') != std::string::npos || rel.find('\0') != std::string::npos ||
      (!rel.empty() && rel.front() == '/')) {
    *err = EINVAL;
    return Fd();
  }
  const Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.is_open()) {
    *err = errno;
    return Fd();
  }
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* name = rel.empty() ? "." : rel.c_str();
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root_fd.get(), name, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return Fd(static_cast<int>(fd));
  if (errno == EXDEV || errno == ENOSYS || errno == EPERM) {
    return openChecked(root_fd.get(), rel, flags, err);
  }
  *err = errno;
  return Fd();
}

}  // namespace orvi::base
