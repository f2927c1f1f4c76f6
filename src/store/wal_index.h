#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvi::store {

// The header of a WAL-mode database's shared index (the "-shm" file beside
// it), read through a read-only mapping of the file, without a lock or a
// system call. Every commit rewrites the header and raises the transaction
// counter in it, so two equal copies of it, read at two times, mean that no
// commit came in between, from any connection or process.
//
// The caller keeps a connection of its own to the database open (and in WAL
// mode) for as long as the mapping exists: while one is open, no other
// connection may truncate or remove the file.
class WalIndexHeader {
 public:
  // The header's 48 bytes, as 32-bit words in the machine's order.
  using Copy = std::array<std::uint32_t, 12>;

  // Maps the index of the database at `db_path`; nullptr when it has none
  // or it cannot be mapped.
  static std::unique_ptr<WalIndexHeader> Map(const std::string& db_path);

  ~WalIndexHeader();
  WalIndexHeader(const WalIndexHeader&) = delete;
  WalIndexHeader& operator=(const WalIndexHeader&) = delete;

  // The header as it stands, or std::nullopt while a writer is changing it
  // (its two copies differ) or before it was first written.
  std::optional<Copy> Read() const;

 private:
  WalIndexHeader(int fd, const void* base, std::size_t length);

  int fd_;
  const void* base_;
  std::size_t length_;
};

}  // namespace orvi::store
