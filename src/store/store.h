#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace SQLite {
class Database;
class Exception;
class Statement;
}  // namespace SQLite

namespace orvi::store {

struct KeptReads;

// A database or file-system failure of the store; the message is SQLite's or
// the system's own text.
class StoreError : public orvi::Error {
 public:
  using orvi::Error::Error;
};

// Turns a SQLite exception into a StoreError with the same message.
[[noreturn]] void ThrowStoreError(const SQLite::Exception& e);

// The handle of the one database: one connection behind one lock, shared by
// every subsystem for the life of the process. Thread-safe: every statement
// goes through Lock() or Begin(), which serialise all threads. (A second,
// read-only connection only tells whether the database has changed; see
// ChangeStamp.)
//
// The connection lock is re-entrant on one thread, so a store operation that
// runs inside another's transaction joins that transaction: its own Begin()
// becomes a savepoint. Lock order: apply lock, project lock, sector lock,
// then the connection.
class Store {
 public:
  // Creates the database folder (and the mounts folder when given), opens the
  // database and runs the migration. `default_mount` may be empty.
  // Throws StoreError.
  static std::unique_ptr<Store> Open(const std::string& db_path, const std::string& mounts_dir,
                                     const std::string& default_mount);

  // Only Open makes a Store.
  class PrivateTag {
    friend class Store;
    PrivateTag() = default;
  };
  Store(PrivateTag, std::string db_path, std::string mounts_dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; later calls fail. Safe to call twice.
  void Close();

  const std::string& DBPath() const { return db_path_; }
  const std::string& MountsDir() const { return mounts_dir_; }

  // Exclusive use of the connection for reads and single statements.
  class Conn {
   public:
    SQLite::Database& db() const { return *db_; }

   private:
    friend class Store;
    Conn(std::unique_lock<std::recursive_mutex> lock, SQLite::Database* db)
        : lock_(std::move(lock)), db_(db) {}
    std::unique_lock<std::recursive_mutex> lock_;
    SQLite::Database* db_;
  };

  // A write transaction, held until Commit() or destruction (which rolls it
  // back). The outermost one on a thread begins IMMEDIATE, so it waits out
  // the busy time-out for the file's write lock before its first statement;
  // one begun inside another is a savepoint of it.
  class Txn {
   public:
    ~Txn();
    Txn(Txn&& other) noexcept;
    Txn& operator=(Txn&&) = delete;
    SQLite::Database& db() const { return *db_; }
    // Throws StoreError; after a failed commit the transaction is rolled back.
    void Commit();

   private:
    friend class Store;
    Txn(Store* store, std::unique_lock<std::recursive_mutex> lock);
    Store* store_;
    std::unique_lock<std::recursive_mutex> lock_;
    SQLite::Database* db_;
    int depth_;
    bool done_ = false;
  };

  // Throws StoreError when the store is closed.
  Conn Lock();
  // Throws StoreError (closed store, or the transaction could not begin).
  Txn Begin();

  // A number that grows after every commit to the database, made through
  // this store or by any other connection or process. It comes from
  // SQLite's data_version as seen by a read-only connection of the store's
  // own, which never writes, so that every commit is another connection's
  // to it: the first look through it after a commit finds its data_version
  // changed and raises the number. Between commits, a look that finds the
  // header of the WAL index as the last look left it takes that look's
  // number without a read transaction (store/wal_index.h). Values
  // read after the stamp was taken are at least as new as it; this is what
  // makes a value kept under a stamp (store/kept.h) never stale.
  // std::nullopt while the calling thread holds an open transaction (it
  // sees its own changes before they are committed), for a database in
  // memory, after Close, and when the stamp cannot be read. Never waits for
  // the main connection's lock.
  std::optional<std::int64_t> ChangeStamp();

  // A number that every committed change to the board (the tasks, their log
  // entries, the projects) sets anew, made through this store or by any
  // other connection or process: the schema's triggers write a new random
  // number on every row written. Other writes (messages, settings) leave
  // it. Read on the main connection, so it waits for a transaction of
  // another thread; std::nullopt while the calling thread holds an open
  // transaction, and when it cannot be read. What is kept under it
  // (store/kept.h) is never older than the board.
  std::optional<std::int64_t> BoardVersion();

  // Opens the read-only connection behind ChangeStamp and looks through it
  // once. Its first look counts as a change, so that until it has looked, a
  // value kept under an earlier stamp is read again under the next; a
  // service calls this at its start. Thread-safe; harmless when repeated.
  void OpenStampReader();

  // Lets the kept reads of the calling thread share one look at ChangeStamp
  // until the scope ends, so that an answer made of several kept reads
  // looks at the database once. A commit through this store meanwhile (from
  // any thread) makes the next read look again, so the thread's own writes
  // are always seen. Belongs to the thread that made it; scopes may nest.
  class StampScope {
   public:
    explicit StampScope(Store& store);
    ~StampScope();
    StampScope(const StampScope&) = delete;
    StampScope& operator=(const StampScope&) = delete;

   private:
    friend class Store;
    Store& store_;
    StampScope* outer_;
    bool looked_ = false;
    std::optional<std::int64_t> stamp_;
    std::uint64_t commits_ = 0;
  };

  // The reads kept between changes (store/kept_reads.h). Thread-safe.
  KeptReads& Kept() { return *kept_; }

  // Serialises applying, undoing and saving suggestions of assistant
  // messages, so one message is never applied or undone twice at once.
  // Taken before the project lock.
  std::mutex& ApplyMu() { return apply_mu_; }
  // Serialises project creation and change; taken before the sector lock.
  // Re-entrant, like the sector lock, so that an operation that runs other
  // store operations inside one transaction can take both up front, before
  // the connection, and the operations it calls take them again.
  std::recursive_mutex& ProjectMu() { return project_mu_; }
  // Guards the read-change-write of the sector list.
  std::recursive_mutex& SectorMu() { return sector_mu_; }

 private:
  void makeStampReader();
  std::optional<std::int64_t> lookAtStamp();
  struct StampReader;
  // A look through the stamp reader, whose lock is held.
  std::optional<std::int64_t> lookThrough(std::unique_lock<std::mutex>& lock);
  // Maps the WAL index of a database found in WAL mode; under the reader's lock.
  void mapWalIndex(StampReader& reader);

  std::string db_path_;
  std::string mounts_dir_;
  std::recursive_mutex conn_mu_;
  std::unique_ptr<SQLite::Database> db_;
  int txn_depth_ = 0;  // guarded by conn_mu_
  // The read-only connection behind ChangeStamp (none for a database in
  // memory), with a lock of its own; set once Open returns. Looks are
  // numbered as they begin; looks_done_ is the highest number of a look that
  // has ended.
  std::unique_ptr<StampReader> stamp_reader_;
  std::atomic<std::int64_t> generation_{0};
  std::atomic<std::uint64_t> looks_begun_{0};
  std::atomic<std::uint64_t> looks_done_{0};
  // Rounds of finding the reader busy before a look waits for it.
  static constexpr int kLookRounds = 64;
  std::unique_ptr<KeptReads> kept_;
  // Commits of the main connection, counted by its commit hook (the store
  // uses the connection's one hook for it).
  std::atomic<std::uint64_t> own_commits_{0};
  std::mutex apply_mu_;
  std::recursive_mutex project_mu_;
  std::recursive_mutex sector_mu_;
};

}  // namespace orvi::store
