#include "store/store.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <shared_mutex>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>

#include "store/kept_reads.h"
#include "store/migrate.h"
#include "store/wal_index.h"

namespace orvi::store {
namespace {

// The most of the database file read through a mapping of it: address
// space, not memory (the pages are the system's cache of the file).
constexpr std::int64_t kMappedBytes = std::int64_t{1} << 30;

// The folders it makes are private to the owner (what exists is left as it is).
void makeFolder(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    throw StoreError("mkdir " + built.string() + ": " + std::strerror(errno));
  }
}

// A new database file is made private before SQLite opens it; its journal
// files then take the same mode. An existing file keeps its mode.
void makePrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // EEXIST: another process (or an earlier run) made it; anything else
  // is reported by SQLite's own open below.
}

}  // namespace

void ThrowStoreError(const SQLite::Exception& e) {
  throw StoreError(e.what());
}

Store::Store(PrivateTag, std::string db_path, std::string mounts_dir)
    : db_path_(std::move(db_path)),
      mounts_dir_(std::move(mounts_dir)),
      kept_(std::make_unique<KeptReads>()) {}

Store::~Store() {
  Close();
}

std::unique_ptr<Store> Store::Open(const std::string& db_path, const std::string& mounts_dir,
                                   const std::string& default_mount) {
  makeFolder(std::filesystem::path(db_path).parent_path());
  if (db_path != ":memory:" && !db_path.empty()) makePrivateFile(db_path);
  if (!mounts_dir.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(mounts_dir, ignored);
  }
  auto store = std::make_unique<Store>(PrivateTag{}, db_path, mounts_dir);
  try {
    // The busy time-out is set by the constructor, before the first
    // statement: a first open that races another process then waits for the
    // switch to WAL instead of failing at once.
    // No mutex of SQLite's own: conn_mu_ already serialises every use of the
    // connection, and SQLite's would be taken again on every call.
    store->db_ = std::make_unique<SQLite::Database>(
        db_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, 5000);
    // Reads come straight from the system's cache of the file instead of
    // being copied into SQLite's own, which is smaller than a large board:
    // a whole list is read without a system call per page.
    store->db_->exec("PRAGMA mmap_size = " + std::to_string(kMappedBytes));
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  sqlite3_commit_hook(
      store->db_->getHandle(),
      [](void* self) {
        ++static_cast<Store*>(self)->own_commits_;
        return 0;  // let the commit go ahead
      },
      store.get());
  try {
    Migrate(*store, default_mount);
  } catch (...) {
    store->Close();
    throw;
  }
  store->makeStampReader();
  return store;
}

// The read-only connection for looking at data_version, opened on its first
// look (a command-line run that keeps nothing never opens one), with the
// value it last saw.
struct Store::StampReader {
  std::mutex mu;
  std::unique_ptr<SQLite::Database> db;      // guarded by mu
  std::unique_ptr<SQLite::Statement> query;  // guarded by mu
  std::optional<std::int64_t> last_seen;     // guarded by mu
  bool closed = false;                       // guarded by mu

  // The WAL index's header, mapped once the reader found the database in
  // WAL mode; set and removed under mu and map_mu both, read under either.
  std::shared_mutex map_mu;
  std::unique_ptr<WalIndexHeader> wal;
  // The header as it stood before the last look that read it, with the
  // number that look left: while the header is still the same, no commit
  // came since, and that number is the stamp. Written under mu, read
  // without it: `version` is odd while the pair is being written.
  std::atomic<std::uint64_t> version{0};
  std::array<std::atomic<std::uint32_t>, 12> header{};
  std::atomic<std::int64_t> header_generation{0};

  // The number left by the last look, when the header is still the one it
  // was kept with; std::nullopt when it has changed or cannot be read.
  std::optional<std::int64_t> unchangedSince() {
    std::shared_lock lock(map_mu);
    if (!wal) return std::nullopt;
    const std::optional<WalIndexHeader::Copy> now = wal->Read();
    if (!now) return std::nullopt;
    const std::uint64_t before = version.load(std::memory_order_acquire);
    if (before % 2 != 0 || before == 0) return std::nullopt;
    bool same = true;
    for (std::size_t i = 0; i < now->size(); ++i) {
      same = same && header[i].load(std::memory_order_relaxed) == (*now)[i];
    }
    const std::int64_t generation = header_generation.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (version.load(std::memory_order_relaxed) != before || !same) return std::nullopt;
    return generation;
  }

  // Keeps `seen` (read before the look) with the number the look left.
  // Called under mu.
  void keepHeader(const WalIndexHeader::Copy& seen, std::int64_t generation) {
    version.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      header[i].store(seen[i], std::memory_order_relaxed);
    }
    header_generation.store(generation, std::memory_order_relaxed);
    version.fetch_add(1, std::memory_order_release);
  }
};

void Store::makeStampReader() {
  if (db_path_.empty() || db_path_ == ":memory:") return;
  stamp_reader_ = std::make_unique<StampReader>();
}

void Store::Close() {
  if (stamp_reader_) {
    std::lock_guard lock(stamp_reader_->mu);
    {
      // Before the connection that keeps the index file from being cut.
      std::unique_lock map_lock(stamp_reader_->map_mu);
      stamp_reader_->wal.reset();
    }
    stamp_reader_->query.reset();
    stamp_reader_->db.reset();
    stamp_reader_->closed = true;
  }
  std::lock_guard lock(conn_mu_);
  db_.reset();
}

namespace {

// The innermost stamp scope of this thread, whichever store it belongs to.
thread_local Store::StampScope* innermost_scope = nullptr;

}  // namespace

Store::StampScope::StampScope(Store& store) : store_(store), outer_(innermost_scope) {
  innermost_scope = this;
}

Store::StampScope::~StampScope() {
  innermost_scope = outer_;
}

std::optional<std::int64_t> Store::ChangeStamp() {
  {
    // Taken only when free or already held by this thread: a thread that
    // cannot take it holds no transaction, and need not wait for one.
    std::unique_lock lock(conn_mu_, std::try_to_lock);
    if (lock.owns_lock() && (!db_ || sqlite3_get_autocommit(db_->getHandle()) == 0)) {
      return std::nullopt;
    }
  }
  StampScope* scope = innermost_scope;
  while (scope != nullptr && &scope->store_ != this) scope = scope->outer_;
  if (scope == nullptr) return lookAtStamp();
  // Counted before looking: a commit after the count is either in the stamp
  // or makes the next read look again.
  const std::uint64_t commits = own_commits_.load();
  if (!scope->looked_ || scope->commits_ != commits) {
    scope->stamp_ = lookAtStamp();
    scope->commits_ = commits;
    scope->looked_ = true;
  }
  return scope->stamp_;
}

std::optional<std::int64_t> Store::lookAtStamp() {
  if (!stamp_reader_) return std::nullopt;
  // Most looks find the WAL index's header as the last look left it: then
  // nothing was committed since, and the look needs no read transaction.
  if (const std::optional<std::int64_t> unchanged = stamp_reader_->unchangedSince()) {
    return unchanged;
  }
  // Any look that begins after this call did is as good as one of its own:
  // while the reader is busy, the call waits for such a look to end rather
  // than queue for the reader. One reader, because several looking at once
  // only queue on SQLite's lock of the WAL index, which every connection of
  // this process to the file shares.
  const std::uint64_t arrived = looks_begun_.load();
  for (int round = 0;; ++round) {
    if (looks_done_.load() > arrived) return generation_.load();
    std::unique_lock lock(stamp_reader_->mu, std::defer_lock);
    if (round >= kLookRounds) {
      lock.lock();
    } else if (!lock.try_lock()) {
      std::this_thread::yield();
      continue;
    }
    return lookThrough(lock);
  }
}

std::optional<std::int64_t> Store::BoardVersion() {
  try {
    Conn conn = Lock();
    if (sqlite3_get_autocommit(conn.db().getHandle()) == 0) return std::nullopt;
    SQLite::Statement q(conn.db(), "SELECT value FROM board_version WHERE id = 1");
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getInt64();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Store::OpenStampReader() {
  if (!stamp_reader_) return;
  std::unique_lock lock(stamp_reader_->mu);
  if (!stamp_reader_->last_seen) lookThrough(lock);
}

std::optional<std::int64_t> Store::lookThrough(std::unique_lock<std::mutex>& lock) {
  StampReader& reader = *stamp_reader_;
  if (reader.closed) return std::nullopt;
  const std::uint64_t look = ++looks_begun_;
  try {
    if (!reader.query) {
      reader.db = std::make_unique<SQLite::Database>(
          db_path_, SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX, 5000);
      reader.query = std::make_unique<SQLite::Statement>(*reader.db, "PRAGMA data_version");
    }
    // Read before the look: a commit after it changes the header again.
    std::optional<WalIndexHeader::Copy> header;
    if (reader.wal) header = reader.wal->Read();
    std::optional<std::int64_t> seen;
    if (reader.query->executeStep()) seen = reader.query->getColumn(0).getInt64();
    // Reset at once: the read transaction it opened would keep the WAL from
    // being checkpointed past it.
    reader.query->reset();
    if (!seen) return std::nullopt;
    // The first look through this reader since a commit raises the number,
    // while the reader is still held: a later look through it returns only
    // after the raise.
    if (reader.last_seen != seen) {
      reader.last_seen = seen;
      ++generation_;
    }
    if (header) {
      reader.keepHeader(*header, generation_.load());
    } else if (!reader.wal) {
      mapWalIndex(reader);
    }
  } catch (const SQLite::Exception&) {
    // Nothing is kept under this look; the next one tries again.
    if (reader.query) reader.query->tryReset();
    return std::nullopt;
  }
  // Published after the raise: a call that sees this look done reads the
  // number after it.
  std::uint64_t done = looks_done_.load();
  while (done < look && !looks_done_.compare_exchange_weak(done, look)) {
  }
  lock.unlock();
  return generation_.load();
}

void Store::mapWalIndex(StampReader& reader) {
  // Only an index that SQLite keeps up: a file left beside a database that
  // is no longer in WAL mode would never change. The reader's connection,
  // open from here on, holds the database in WAL mode.
  SQLite::Statement mode(*reader.db, "PRAGMA journal_mode");
  if (!mode.executeStep() || mode.getColumn(0).getString() != "wal") return;
  mode.reset();
  std::unique_ptr<WalIndexHeader> wal = WalIndexHeader::Map(db_path_);
  std::unique_lock map_lock(reader.map_mu);
  reader.wal = std::move(wal);
}

Store::Conn Store::Lock() {
  std::unique_lock lock(conn_mu_);
  if (!db_) throw StoreError("sql: database is closed");
  return Conn(std::move(lock), db_.get());
}

Store::Txn Store::Begin() {
  std::unique_lock lock(conn_mu_);
  if (!db_) throw StoreError("sql: database is closed");
  return Txn(this, std::move(lock));
}

Store::Txn::Txn(Store* store, std::unique_lock<std::recursive_mutex> lock)
    : store_(store), lock_(std::move(lock)), db_(store->db_.get()), depth_(store->txn_depth_) {
  try {
    if (depth_ == 0) {
      db_->exec("BEGIN IMMEDIATE");
    } else {
      // After some errors (a full disk, I/O) SQLite rolls the whole outer
      // transaction back by itself. A savepoint now would start a new
      // transaction of its own and its release would commit it, outside the
      // operation that is meant to hold it.
      if (sqlite3_get_autocommit(db_->getHandle()) != 0) {
        throw StoreError("the enclosing transaction was rolled back");
      }
      db_->exec("SAVEPOINT orvi_sp_" + std::to_string(depth_));
    }
  } catch (const SQLite::Exception& e) {
    ThrowStoreError(e);
  }
  ++store_->txn_depth_;
}

Store::Txn::Txn(Txn&& other) noexcept
    : store_(other.store_),
      lock_(std::move(other.lock_)),
      db_(other.db_),
      depth_(other.depth_),
      done_(std::exchange(other.done_, true)) {}

void Store::Txn::Commit() {
  if (done_) return;
  done_ = true;
  --store_->txn_depth_;
  try {
    if (depth_ == 0) {
      db_->exec("COMMIT");
    } else {
      db_->exec("RELEASE orvi_sp_" + std::to_string(depth_));
    }
  } catch (const SQLite::Exception& e) {
    // A failed COMMIT can leave the transaction open (SQLITE_BUSY); end it so
    // the connection is usable again.
    try {
      if (depth_ == 0) {
        if (sqlite3_get_autocommit(db_->getHandle()) == 0) {
          db_->exec("ROLLBACK");
        }
      } else {
        db_->exec("ROLLBACK TO orvi_sp_" + std::to_string(depth_));
        db_->exec("RELEASE orvi_sp_" + std::to_string(depth_));
      }
    } catch (const SQLite::Exception&) {
      // The original failure is reported below; a failed rollback leaves
      // nothing worse than the failed statement did.
    }
    ThrowStoreError(e);
  }
}

Store::Txn::~Txn() {
  if (done_) return;
  --store_->txn_depth_;
  try {
    if (depth_ == 0) {
      // SQLite may already have rolled back on its own (for example after a
      // full disk); only an open transaction is ended.
      if (sqlite3_get_autocommit(db_->getHandle()) == 0) db_->exec("ROLLBACK");
    } else {
      db_->exec("ROLLBACK TO orvi_sp_" + std::to_string(depth_));
      db_->exec("RELEASE orvi_sp_" + std::to_string(depth_));
    }
  } catch (const SQLite::Exception&) {
    // Nothing more can be done in a destructor; the next BEGIN reports it.
  }
}

}  // namespace orvi::store
