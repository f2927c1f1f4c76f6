#include "store/wal_index.h"

#include <atomic>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvi::store {
namespace {

// The index begins with two copies of the header; a writer writes the
// second, then the first, and a reader reads the first, then the second
// (SQLite's own order), so two equal copies are one whole header.
constexpr std::size_t kHeaderWords = 12;
// Past both copies, the checkpoint information: the least a valid index
// holds.
constexpr std::size_t kIndexHeadBytes = 136;
// Byte 12 of the header: 1 once the index was set up.
constexpr std::size_t kIsInitByte = 12;

WalIndexHeader::Copy readCopy(const std::uint32_t* words) {
  WalIndexHeader::Copy copy;
  // Word by word and atomically: the other process may be writing them.
  for (std::size_t i = 0; i < kHeaderWords; ++i) {
    copy[i] = __atomic_load_n(words + i, __ATOMIC_RELAXED);
  }
  return copy;
}

}  // namespace

std::unique_ptr<WalIndexHeader> WalIndexHeader::Map(const std::string& db_path) {
  const std::string path = db_path + "-shm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st {};
  const long page = ::sysconf(_SC_PAGESIZE);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || page <= 0 ||
      st.st_size < static_cast<off_t>(page)) {
    ::close(fd);
    return nullptr;
  }
  // One page: a mapping never reaches past the end of the file, which SQLite
  // only ever grows while a connection has it open.
  const std::size_t length = static_cast<std::size_t>(page);
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  static_assert(kIndexHeadBytes <= 4096);
  return std::unique_ptr<WalIndexHeader>(new WalIndexHeader(fd, base, length));
}

WalIndexHeader::WalIndexHeader(int fd, const void* base, std::size_t length)
    : fd_(fd), base_(base), length_(length) {}

WalIndexHeader::~WalIndexHeader() {
  ::munmap(const_cast<void*>(base_), length_);
  ::close(fd_);
}

std::optional<WalIndexHeader::Copy> WalIndexHeader::Read() const {
  const auto* words = static_cast<const std::uint32_t*>(base_);
  const Copy first = readCopy(words);
  std::atomic_thread_fence(std::memory_order_acquire);
  const Copy second = readCopy(words + kHeaderWords);
  if (first != second) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(first.data());
  if (bytes[kIsInitByte] == 0) return std::nullopt;
  return first;
}

}  // namespace orvi::store
