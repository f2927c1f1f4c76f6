/*
 * Checks how transactions from `Begin` nest, roll back and exclude other writers. Most tests add
 * to a one-row counter through the transaction handle, then read it back to see which additions
 * survived. A transaction that leaves its scope without `Commit` is undone, so the inner braces
 * decide when that happens and must close before the final read.
 */
#include <stdexcept>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "store/settings.h"
#include "store_fixture.h"

namespace orvi::store {
namespace {

class TransactionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Exec("CREATE TABLE counter(n INTEGER NOT NULL)");
    // Exactly one row, because Bump's UPDATE has no WHERE clause and Counter reads a single value.
    Exec("INSERT INTO counter VALUES(0)");
  }

  static void Bump(Store::Txn& txn) { txn.db().exec("UPDATE counter SET n = n + 1"); }
  long long Counter() { return Count("SELECT n FROM counter"); }
};

TEST_F(TransactionTest, UncommittedTransactionRollsBack) {
  {
    auto txn = store_->Begin();
    Bump(txn);
  }
  EXPECT_EQ(Counter(), 0);
}

TEST_F(TransactionTest, NestedBeginIsASavepointOfTheOuterTransaction) {
  {
    auto outer = store_->Begin();
    Bump(outer);
    {
      auto inner = store_->Begin();  // a nested store operation
      Bump(inner);
    }  // rolled back to its savepoint only
    {
      auto inner = store_->Begin();
      Bump(inner);
      inner.Commit();
    }
    outer.Commit();
  }
  // Three bumps ran; the first inner one was rolled back, leaving the outer one and the committed
  // inner one.
  EXPECT_EQ(Counter(), 2);
}

TEST_F(TransactionTest, CommittedSavepointIsUndoneWithItsOuterTransaction) {
  {
    auto outer = store_->Begin();
    auto inner = store_->Begin();
    Bump(inner);
    // This only folds the savepoint into `outer`, which then ends without a commit and takes the
    // bump with it.
    inner.Commit();
  }
  EXPECT_EQ(Counter(), 0);
}

TEST_F(TransactionTest, StoreOperationInsideATransactionJoinsIt) {
  {
    auto txn = store_->Begin();
    // The call receives the store, not `txn`, yet its write must still vanish with `txn`.
    UpdateSettings(*store_, {{"bot_name", "inside"}});
    EXPECT_EQ(GetSettings(*store_).at("bot_name"), "inside");
  }  // not committed
  EXPECT_EQ(GetSettings(*store_).at("bot_name"), "Orvi");
}

TEST_F(TransactionTest, ThreadsAreSerialisedAndNoUpdateIsLost) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kRounds; ++i) {
        auto txn = store_->Begin();
        long long n = 0;
        {
          // The inner scope finalizes the SELECT before the write and commit run.
          SQLite::Statement q(txn.db(), "SELECT n FROM counter");
          q.executeStep();
          n = q.getColumn(0).getInt64();
        }
        SQLite::Statement u(txn.db(), "UPDATE counter SET n = ?");
        // The new value is computed here, not in SQL, so two threads reading the same n would lose
        // an update and end below 8 * 50 = 400.
        u.bind(1, static_cast<int64_t>(n + 1));
        u.exec();
        txn.Commit();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Counter(), kThreads * kRounds);
}

TEST_F(TransactionTest, SecondConnectionWaitsForTheWriteLock) {
  // Another process's connection to the same file: its write waits for our
  // IMMEDIATE transaction instead of failing at once.
  SQLite::Database other(db_path_, SQLite::OPEN_READWRITE, 5000);
  std::thread writer;
  {
    auto txn = store_->Begin();
    Bump(txn);
    writer = std::thread([&other] { other.exec("UPDATE counter SET n = n + 10"); });
    // The writer is blocked on the file lock until we commit.
    txn.Commit();
  }
  // Join only after the block has committed; joining inside it would leave the writer waiting on
  // our lock until its 5000 ms timeout.
  writer.join();
  EXPECT_EQ(Counter(), 11);
}

TEST_F(TransactionTest, ClosedStoreRefusesWork) {
  store_->Close();
  EXPECT_THROW(store_->Lock(), StoreError);
  EXPECT_THROW(store_->Begin(), StoreError);
  EXPECT_NO_THROW(store_->Close());
}

}  // namespace
}  // namespace orvi::store
