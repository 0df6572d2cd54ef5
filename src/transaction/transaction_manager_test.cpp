#include "transaction/transaction_manager.h"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace vorndb {
namespace {

TEST(TransactionManager, HandsOutIncreasingIdsFromOne) {
  TransactionManager tm;
  EXPECT_EQ(tm.begin(), 1u);
  EXPECT_EQ(tm.begin(), 2u);
  EXPECT_EQ(tm.begin(), 3u);
  EXPECT_EQ(tm.next_tx_id(), 4u);
  EXPECT_TRUE(tm.is_active(2));
}

TEST(TransactionManager, SnapshotDecidesVisibilityFromBothStamps) {
  // Snapshot of transaction 5 while 4 and 5 run; 1..3 committed, 6 and 7 begin later.
  const TxSnapshot snap(5, {4, 5});
  struct Case {
    std::uint64_t created;
    std::uint64_t deleted;
    bool visible;
  };
  const Case cases[] = {
      {3, 0, true},                     // committed writer
      {4, 0, false},                    // writer still running
      {5, 0, true},                     // own write
      {6, 0, false},                    // writer began later
      {3, 5, false},                    // deleted by itself
      {3, 4, true},                     // deleter still running
      {3, 2, false},                    // deleter committed
      {3, 7, true},                     // deleter began later
      {0, 0, true},                     // replayed or flushed row
      {0, 2, false},                    // flushed row deleted by a committed transaction
      {0, kDeletedBeforeStart, false},  // deleted in an earlier run
      {5, kDeletedBeforeStart, false},
      {4, 5, false},  // running writer wins over the stamp
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "created " << c.created << " deleted " << c.deleted);
    EXPECT_EQ(snap.is_visible(c.created, c.deleted), c.visible);
    const Row row(1, c.created, c.deleted, {});
    EXPECT_EQ(snap.is_visible(row), c.visible);
  }
}

TEST(TransactionManager, SnapshotCopiesActiveSetAtItsMoment) {
  TransactionManager tm;
  const std::uint64_t t1 = tm.begin();
  const std::uint64_t t2 = tm.begin();
  const TxSnapshot snap = tm.create_snapshot(t2);
  EXPECT_EQ(snap.active(), (std::unordered_set<std::uint64_t>{t1, t2}));
  tm.commit_tx(t1);
  EXPECT_FALSE(snap.is_visible(t1, 0));  // t1 committed after the snapshot: still invisible
  EXPECT_FALSE(tm.create_snapshot(t2).active().contains(t1));
}

TEST(TransactionManager, RowLocksFollowHolderTableAndCommit) {
  TransactionManager tm;
  struct Step {
    const char* table;
    std::uint64_t row;
    std::uint64_t tx;
    bool commit;  // commit `tx` instead of locking
    bool granted;
  };
  const Step steps[] = {
      {"db/a", 9, 5, false, true},   {"db/a", 9, 6, false, false},  // held by 5
      {"db/a", 9, 5, false, true},                                  // re-acquired by its holder
      {"db/b", 9, 6, false, true},   // same id in another table is another lock
      {"db2/a", 9, 7, false, true},  // and in another database
      {"db/a", 10, 6, false, true},  {"", 0, 5, true, true},  // commit 5
      {"db/a", 9, 6, false, true},                            // free now
      {"db/b", 9, 5, false, false},                           // 6 still holds db/b 9
      {"", 0, 6, true, true},        {"db/b", 9, 8, false, true},
      {"db2/a", 9, 8, false, false},  // 7 never committed
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    if (s.commit) {
      tm.commit_tx(s.tx);
    } else {
      EXPECT_EQ(tm.acquire_row_lock(s.table, s.row, s.tx), s.granted);
    }
  }
  EXPECT_EQ(tm.lock_count(), 2u);  // db/b 9 by 8, db2/a 9 by 7
  tm.commit_tx(7);
  tm.commit_tx(8);
  EXPECT_EQ(tm.lock_count(), 0u);
}

TEST(TransactionManager, OldestActiveIsSmallestRunningOrNext) {
  TransactionManager tm;
  EXPECT_EQ(tm.oldest_active(), 1u);
  const std::uint64_t t1 = tm.begin();
  const std::uint64_t t2 = tm.begin();
  const std::uint64_t t3 = tm.begin();
  EXPECT_EQ(tm.oldest_active(), t1);
  tm.commit_tx(t1);
  EXPECT_EQ(tm.oldest_active(), t2);
  tm.commit_tx(t3);
  EXPECT_EQ(tm.oldest_active(), t2);
  tm.commit_tx(t2);
  EXPECT_EQ(tm.oldest_active(), 4u);
}

TEST(TransactionManager, ConcurrentRowLockHasExactlyOneWinner) {
  TransactionManager tm;
  constexpr int kThreads = 8;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < kThreads; ++i) ids.push_back(tm.begin());
  std::latch start(kThreads);
  std::vector<int> granted(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      granted[i] = tm.acquire_row_lock("db/t", 42, ids[i]) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  int total = 0;
  for (int g : granted) total += g;
  EXPECT_EQ(total, 1);
}

TEST(TransactionManager, ConcurrentBeginsGetDistinctIds) {
  TransactionManager tm;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::latch start(kThreads);
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int k = 0; k < kEach; ++k) {
        const std::uint64_t id = tm.begin();
        EXPECT_TRUE(tm.create_snapshot(id).active().contains(id));
        got[i].push_back(id);
        tm.commit_tx(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(tm.oldest_active(), tm.next_tx_id());
}

}  // namespace
}  // namespace vorndb

namespace vorndb {
namespace {

// A row version may lose its creation stamp only once no running snapshot can still miss it.
TEST(TransactionManagerHorizon, StaysBelowEveryTransactionASnapshotMayStillMiss) {
  TransactionManager tm;
  EXPECT_EQ(tm.visibility_horizon(), 1u);  // nothing runs: everything is settled
  const auto t1 = tm.begin();
  const auto t2 = tm.begin();  // began while t1 ran: its snapshot does not see t1's rows
  EXPECT_EQ(tm.visibility_horizon(), t1);
  tm.commit_tx(t1);
  EXPECT_EQ(tm.visibility_horizon(), t1);  // t2 still must not see t1's rows
  const auto t3 = tm.begin();  // began while t2 ran
  tm.commit_tx(t2);
  EXPECT_EQ(tm.visibility_horizon(), t2);
  tm.commit_tx(t3);
  EXPECT_EQ(tm.visibility_horizon(), t3 + 1);
}

}  // namespace
}  // namespace vorndb
