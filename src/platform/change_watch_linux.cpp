#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "base/process.h"
#include "platform/change_watch.h"

namespace orvi::platform {
namespace {

// Entry changes of a folder (IN_ATTRIB also brings its entries' mode, owner
// and link-count changes) and the folder itself going away. Never IN_MODIFY:
// what is written into files does not matter here, and the data folder may
// lie on a watched chain, where the database writes all the time.
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// A named file's own mode and owner, whichever of its names they are changed
// through, and the file going away.
constexpr std::uint32_t kFileEvents = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// As the kernel's own bound on symbolic links in one lookup.
constexpr int kMaxLinks = 40;

// File systems whose changes may be made elsewhere (another machine, a user
// space server, another cluster node) or are never reported to inotify.
bool changesMayGoUnseen(std::uint32_t type) {
  switch (type) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs, virtiofs, ...)
    case 0x01021997:  // 9P
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x00C36400:  // Ceph
    case 0x73757245:  // Coda
    case 0x0BD00BD0:  // Lustre
    case 0x47504653:  // GPFS
    case 0x7461636F:  // OCFS2
    case 0x01161970:  // GFS2
    case 0x786F4256:  // VirtualBox shared folders
    case 0x9FA0:      // /proc
    case 0x62656572:  // /sys
      return true;
    default:
      return false;
  }
}

std::vector<std::string> componentsOf(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Whether the file system holding `path` reports every change to inotify.
// Asked at every watch: a device number may be reused by another mount.
bool localFileSystem(const std::string& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 &&
         !changesMayGoUnseen(static_cast<std::uint32_t>(fs.f_type));
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

class Watcher {
 public:
  std::optional<std::uint64_t> epoch() {
    if (unavailable_.load()) return std::nullopt;
    const int fd = fd_.load();
    if (fd < 0 || broken_.load()) return std::nullopt;
    // Every health probe asks, from many threads at once: when the queue is
    // empty and no drain took anything meanwhile, the epoch stands, and
    // finding that out takes no lock.
    if (const std::uint64_t seen = state_.load(); seen % 2 == 0) {
      int queued = 0;
      if (::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0 && state_.load() == seen) {
        return seen / 2;
      }
    }
    std::lock_guard lock(mu_);
    if (!drainLocked()) return std::nullopt;
    return state_.load() / 2;
  }

  std::optional<std::uint64_t> watch(const std::vector<std::string>& paths) {
    if (unavailable_.load()) return std::nullopt;
    {
      std::lock_guard lock(mu_);
      if (!openLocked()) return std::nullopt;
    }
    const std::optional<std::uint64_t> before = epoch();
    if (!before) return std::nullopt;
    Walk walk{fd_.load(), {}};
    for (const std::string& path : paths) {
      if (!walk.follow(path)) return std::nullopt;
    }
    // A change between two watches may have moved what a later lookup found
    // away from what an earlier watch sits on; every such change reports.
    const std::optional<std::uint64_t> after = epoch();
    if (after != before) return std::nullopt;
    return after;
  }

  void setUnavailable(bool unavailable) { unavailable_.store(unavailable); }

 private:
  // One WatchPaths call: the folders it has watched, so that shared
  // ancestors are watched once.
  struct Walk {
    int fd;
    std::set<std::string> watched;

    // Looks `path` up one name at a time, as the kernel does, watching each
    // folder before anything is looked up in it: a change made after a look
    // is then reported, and one made before it is what the look saw.
    bool follow(const std::string& path) {
      if (path.empty() || path[0] != '/') return false;
      std::vector<std::string> rest = componentsOf(path);
      std::reverse(rest.begin(), rest.end());  // the next name at the back
      std::string folder = "/";                // holds no symbolic link
      struct stat st {};
      if (!add(folder, kFolderEvents | IN_ONLYDIR)) return false;
      int links = 0;
      while (!rest.empty()) {
        const std::string name = std::move(rest.back());
        rest.pop_back();
        if (name == ".") continue;
        if (name == "..") {
          folder = parentOf(folder);
          continue;
        }
        const std::string next = joined(folder, name);
        if (::lstat(next.c_str(), &st) != 0) {
          // Missing or not searchable: the watched folder reports its
          // coming and the change of its own mode.
          return errno == ENOENT || errno == EACCES;
        }
        if (S_ISLNK(st.st_mode)) {
          // Past the bound every lookup fails until a link on the way, in
          // a watched folder, changes.
          if (++links > kMaxLinks) return true;
          std::string target;
          if (!readLink(next, target)) return false;
          std::vector<std::string> more = componentsOf(target);
          rest.insert(rest.end(), more.rbegin(), more.rend());
          if (target[0] == '/') folder = "/";
          continue;
        }
        if (S_ISDIR(st.st_mode)) {
          if (!add(next, kFolderEvents | IN_ONLYDIR)) return false;
          folder = next;
          continue;
        }
        // Names after a file fail to look up for as long as it is a file.
        if (!rest.empty()) return true;
        return add(next, kFileEvents);
      }
      return true;
    }

    bool add(const std::string& path, std::uint32_t mask) {
      if (watched.contains(path)) return true;
      if (!localFileSystem(path)) return false;
      // Not following: a link put in place since the look reports in the
      // watched folder above, and this watch then fails or sits elsewhere
      // harmlessly.
      if (::inotify_add_watch(fd, path.c_str(), mask | IN_DONT_FOLLOW) < 0) {
        return false;
      }
      watched.insert(path);
      return true;
    }

    static bool readLink(const std::string& path, std::string& target) {
      std::vector<char> buf(4096);
      const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return false;
      target.assign(buf.data(), static_cast<std::size_t>(n));
      return true;
    }
  };

  bool openLocked() {
    if (broken_.load()) return false;
    if (!owner_.is_open()) {
      owner_ = base::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      fd_.store(owner_.get());
    }
    return owner_.is_open();
  }

  // Takes in every queued event; any event at all (IN_Q_OVERFLOW and
  // IN_IGNORED included) advances the epoch. The state is odd while the
  // queue is read, so that a lock-free epoch() finding the queue emptied by
  // this drain does not answer before the drain has counted it.
  bool drainLocked() {
    alignas(struct inotify_event) char buf[4096];
    state_.fetch_add(1);
    bool took = false;
    for (;;) {
      const ssize_t n = ::read(fd_.load(), buf, sizeof buf);
      if (n > 0) {
        took = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      broken_.store(true);  // from now on nothing is kept
      state_.fetch_add(1);
      return false;
    }
    // Back where it was when nothing was taken: nothing changed.
    if (took) {
      state_.fetch_add(1);
    } else {
      state_.fetch_sub(1);
    }
    return true;
  }

  std::atomic<bool> unavailable_{false};
  std::mutex mu_;            // held by whoever opens or drains the descriptor
  base::Fd owner_;           // guarded by mu_
  std::atomic<int> fd_{-1};  // owner_'s descriptor once open; it stays open
  std::atomic<bool> broken_{false};
  // Twice the epoch, plus one while a drain reads.
  std::atomic<std::uint64_t> state_{0};
};

Watcher& watcher() {
  static Watcher w;
  return w;
}

}  // namespace

std::optional<std::uint64_t> ChangeEpoch() {
  return watcher().epoch();
}

std::optional<std::uint64_t> WatchPaths(const std::vector<std::string>& paths) {
  return watcher().watch(paths);
}

void SetChangeWatchUnavailableForTesting(bool unavailable) {
  watcher().setUnavailable(unavailable);
}

}  // namespace orvi::platform
