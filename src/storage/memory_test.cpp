/*
 * Exercises the in-memory table store together with the write-ahead log it appends to, and the
 * deletion stamps it keeps by position. A row id doubles as the row's position: ids below a
 * table's flushed count lie in the column files, higher ones in the list in memory. Tests open
 * tables, insert and delete, then look at the result through a snapshot, the batch handed out for
 * flushing and the records replayed from the log. The tests at the end run inserters, deleters and
 * a flusher in parallel and check that ids, log order and deletions still agree.
 */
#include "storage/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/wal_test_util.h"
#include "transaction/transaction_manager.h"

namespace vorndb {
namespace {

// Final deletions must read as "committed before every snapshot" to the visibility rule.
static_assert(kFinalDeleted == kDeletedBeforeStart);

namespace fs = std::filesystem;

// Keeps list order, so comparing with a literal vector checks order and gaps as well as
// membership.
std::vector<std::uint64_t> ids_of(const std::vector<std::shared_ptr<const Row>>& rows) {
  std::vector<std::uint64_t> ids;
  for (const auto& r : rows) ids.push_back(r->row_id);
  return ids;
}

// The parts of a replayed record that the tests compare. An insert shows deleted_tx 0 and a
// deletion shows the deleting transaction, so both kinds fit in one list and their relative order
// can be checked.
struct LogEntry {
  std::string table;
  std::uint64_t row_id;
  std::uint64_t deleted_tx;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};
// gtest uses this to print entries when a comparison fails, instead of dumping their bytes.
std::ostream& operator<<(std::ostream& os, const LogEntry& e) {
  return os << e.table << "#" << e.row_id << " del " << e.deleted_tx;
}

// Gives each test an empty memory table and its own log. The table receives the log as a raw
// pointer with each call, so the fixture stays the owner and a test can pass a different log to
// provoke failures.
class MemTableTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run at the same time out of each
    // other's directories.
    dir_ = (fs::temp_directory_path() /
            ("vorndb_memory_test_" + std::to_string(::getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    // A directory left by an aborted run with the same process id would otherwise feed its old
    // records to replay.
    fs::remove_all(dir_);
    wal_ = open_log(dir_);
  }
  void TearDown() override {
    // Destroys the log while its directory still exists, then removes the files.
    wal_.reset();
    fs::remove_all(dir_);
  }

  // Every data record in the log, in order, whether or not its transaction committed (these
  // tests look at what the memory table logs, not at what replay keeps).
  std::vector<LogEntry> logged() {
    std::vector<LogEntry> out;
    // Serves as both callbacks of replay; row.deleted() is what tells the two record kinds apart
    // afterwards.
    const auto record = [&](const std::string& table, const Row& row) {
      out.push_back({table, row.row_id, row.deleted()});
    };
    (void)wal_->replay(record, record);
    return out;
  }
  std::uint64_t insert(const std::string& table, std::int32_t v, std::uint64_t tx = 1) {
    // Inserts a row with one integer column. On failure the test is marked failed and the id
    // becomes ~0, so a caller that compares it with a small id fails visibly too.
    auto id = mem_.insert_logged(table, {Value::from_int(v)}, tx, wal_.get());
    EXPECT_TRUE(id);
    return id ? *id : ~0ULL;
  }

  std::string dir_;
  std::unique_ptr<WAL> wal_;
  MemTable mem_;
};

// Ids are counted per table from its flushed count: \"t\" starts at 5 and \"u\" at 0, although
// their inserts alternate. The log, in contrast, is shared and keeps the order of the calls across
// tables.
TEST_F(MemTableTest, InsertLoggedNumbersFromFlushedCountAndLogsEachRow) {
  mem_.open_table("t", 5, {});
  mem_.open_table("u", 0, {});
  EXPECT_EQ(insert("t", 10, 3), 5u);
  EXPECT_EQ(insert("u", 11, 3), 0u);
  EXPECT_EQ(insert("t", 12, 4), 6u);

  const TableSnapshot snap = mem_.snapshot("t");
  EXPECT_EQ(snap.flushed_count, 5u);
  EXPECT_EQ(ids_of(snap.rows), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(snap.rows[1]->created_tx, 4u);
  EXPECT_EQ(snap.rows[1]->values, std::vector<Value>{Value::from_int(12)});
  // row_at takes a position, not an index into rows: the list starts at 5, so position 6 is
  // rows[1]. Position 4 lies in the files and has no row in the list, hence null.
  EXPECT_EQ(snap.row_at(6), snap.rows[1].get());
  EXPECT_EQ(snap.row_at(4), nullptr);
  EXPECT_EQ(mem_.counts("t").next_row_id, 7u);
  EXPECT_EQ(logged(), (std::vector<LogEntry>{{"t", 5, 0}, {"u", 0, 0}, {"t", 6, 0}}));
}

// An unknown table must be refused before anything reaches the log, or replay would meet a row
// that has no table.
TEST_F(MemTableTest, InsertLoggedNeedsAnOpenTable) {
  auto r = mem_.insert_logged("nope", {}, 1, wal_.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::kNotFound);
  EXPECT_TRUE(logged().empty());
}

TEST_F(MemTableTest, FailedLogChangesNothing) {
  // The log's writer closed, and a directory where its file should be: every append fails.
  const std::string bad_dir = dir_ + "/bad";
  auto bad_log = open_log(bad_dir);
  WAL& bad = *bad_log;
  bad.abandon();
  fs::remove(bad_dir + "/wal.log");
  fs::create_directories(bad_dir + "/wal.log/x");
  mem_.open_table("t", 2, {});
  // Goes to the fixture's working log, so the failures below meet a table with positions 0 and 1
  // in the files and row 2 in the list.
  ASSERT_EQ(insert("t", 1), 2u);

  EXPECT_FALSE(mem_.insert_logged("t", {Value::from_int(2)}, 1, &bad));
  EXPECT_EQ(mem_.counts("t").next_row_id, 3u);
  // One deletion for each place a row can live: row 2 in the list, then row 0 in the files.
  EXPECT_FALSE(mem_.mark_delete("t", 2, 5, &bad));
  EXPECT_FALSE(mem_.mark_delete("t", 0, 5, &bad));
  const TableSnapshot snap = mem_.snapshot("t");
  EXPECT_EQ(snap.deleted_tx_of(2), 0u);
  EXPECT_EQ(snap.rows[0]->deleted(), 0u);
  EXPECT_EQ(snap.deleted_tx_of(0), 0u);
  // A deletion that could not be logged must not be queued either, or the next flush would persist
  // it.
  EXPECT_TRUE(mem_.take_for_flush("t").deleted_positions.empty());
  EXPECT_EQ(insert("t", 3), 3u);  // the failed insert used no id
}

TEST_F(MemTableTest, MarkDeleteFirstMarkWinsWhereverTheRowLives) {
  // Positions 0..2 in the column files (1 deleted in an earlier run), 3 and 4 in the list.
  const std::uint64_t final_deleted[] = {1, 9};  // 9 is beyond the files: ignored
  mem_.open_table("t", 3, final_deleted);
  ASSERT_EQ(insert("t", 3), 3u);
  ASSERT_EQ(insert("t", 4), 4u);
  // The cases run in order against one table, so later ones rely on the marks of earlier ones:
  // transaction 8 finds row 0 taken because transaction 7 was there first.
  struct Case {
    const char* table;
    std::uint64_t row;
    std::uint64_t tx;
    DeleteOutcome want;
  };
  const Case cases[] = {
      {"t", 0, 7, DeleteOutcome::kDeleted},         // flushed row
      {"t", 0, 8, DeleteOutcome::kAlreadyDeleted},  // first mark stays
      {"t", 1, 7, DeleteOutcome::kAlreadyDeleted},  // deleted in an earlier run
      {"t", 3, 7, DeleteOutcome::kDeleted},         // list row
      {"t", 3, 9, DeleteOutcome::kAlreadyDeleted},
      {"t", 5, 7, DeleteOutcome::kNotFound},  // next id, not handed out
      {"t", 1ULL << 50, 7, DeleteOutcome::kNotFound},
      {"other", 0, 7, DeleteOutcome::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.table << " " << c.row << " by " << c.tx);
    // A row that is missing or already deleted is an ordinary outcome, so the result holds a value
    // in all these cases.
    auto r = mem_.mark_delete(c.table, c.row, c.tx, wal_.get());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
  // Neither value can name a deleting transaction: 0 reads as \"not deleted\" and kFinalDeleted
  // marks final deletions. Both calls must leave row 2 without a stamp.
  EXPECT_FALSE(mem_.mark_delete("t", 2, 0, wal_.get()));
  EXPECT_FALSE(mem_.mark_delete("t", 2, kFinalDeleted, wal_.get()));

  const TableSnapshot snap = mem_.snapshot("t");
  // By position: 0 and 3 carry the first mark by transaction 7, 1 was final when the table was
  // opened, 2 saw just the two refused calls, and 4 was not touched.
  const std::uint64_t want_stamps[] = {7, kFinalDeleted, 0, 7, 0};
  for (std::uint64_t p = 0; p < 5; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(snap.deleted_tx_of(p), want_stamps[p]);
  }
  EXPECT_EQ(snap.row_at(3)->deleted(), 7u);
  EXPECT_EQ(snap.row_at(4)->deleted(), 0u);
  // Two inserts, then the two marks that won. Calls that lost or found no row add no record.
  EXPECT_EQ(logged(), (std::vector<LogEntry>{{"t", 3, 0}, {"t", 4, 0}, {"t", 0, 7}, {"t", 3, 7}}));
  // Position 1 is absent because open_table was told of it as deleted already, so there is nothing
  // new to persist.
  EXPECT_EQ(mem_.take_for_flush("t").deleted_positions, (std::vector<std::uint64_t>{0, 3}));
}

// A snapshot fixes which rows it covers, while deletion stamps stay live. Both halves are checked
// across a flush that moves the rows out of the list.
TEST_F(MemTableTest, SnapshotKeepsItsRowsButSeesLaterDeletions) {
  mem_.open_table("t", 0, {});
  insert("t", 0);
  insert("t", 1);
  const TableSnapshot snap = mem_.snapshot("t");
  insert("t", 2);
  // Moves rows 0 and 1 out of the list and raises the table's flushed count to 2; the snapshot
  // taken earlier must keep its own count and rows.
  ASSERT_TRUE(mem_.complete_flush("t", 2));
  EXPECT_EQ(snap.flushed_count, 0u);
  EXPECT_EQ(ids_of(snap.rows), (std::vector<std::uint64_t>{0, 1}));
  // Row 1 moved to the files after the snapshot; its deletion still reaches the snapshot.
  ASSERT_EQ(*mem_.mark_delete("t", 1, 4, wal_.get()), DeleteOutcome::kDeleted);
  EXPECT_EQ(snap.deleted_tx_of(1), 4u);
  EXPECT_EQ(mem_.snapshot("t").deleted_tx_of(1), 4u);
  // Row 2 was inserted after the snapshot, so its range still ends at 2.
  EXPECT_EQ(snap.end(), 2u);

  // An unknown table yields an empty snapshot rather than an error.
  const TableSnapshot unknown = mem_.snapshot("nope");
  EXPECT_EQ(unknown.end(), 0u);
  EXPECT_EQ(unknown.deleted_tx_of(0), 0u);
}

// A flush has two halves: take_for_flush hands out the batch but leaves the rows readable in the
// list, and complete_flush later drops that many rows from its front. Work done in between must
// survive.
TEST_F(MemTableTest, FlushRemovesExactlyTheTakenRows) {
  mem_.open_table("t", 0, {});
  for (int i = 0; i < 3; ++i) insert("t", i);
  ASSERT_EQ(*mem_.mark_delete("t", 0, 2, wal_.get()), DeleteOutcome::kDeleted);
  FlushBatch batch = mem_.take_for_flush("t");
  EXPECT_EQ(batch.first_row_id, 0u);
  EXPECT_EQ(ids_of(batch.rows), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(batch.deleted_positions, std::vector<std::uint64_t>{0});

  // Meanwhile: two more rows, one deletion inside the batch and one after it.
  insert("t", 3);
  insert("t", 4);
  ASSERT_EQ(*mem_.mark_delete("t", 1, 2, wal_.get()), DeleteOutcome::kDeleted);
  ASSERT_EQ(*mem_.mark_delete("t", 4, 2, wal_.get()), DeleteOutcome::kDeleted);

  // The list holds five rows at this point, so a count of 6 cannot be met.
  EXPECT_FALSE(mem_.complete_flush("t", 6));  // more than the list holds: nothing changes
  EXPECT_EQ(mem_.counts("t").flushed_count, 0u);
  // Drops rows 0 to 2 of the five. Rows 3 and 4 stay, and the next id stays 5 because flushing
  // hands out no ids.
  ASSERT_TRUE(mem_.complete_flush("t", batch.rows.size()));
  EXPECT_EQ(mem_.counts("t").flushed_count, 3u);
  EXPECT_EQ(mem_.counts("t").next_row_id, 5u);
  EXPECT_EQ(ids_of(mem_.get_rows("t")), (std::vector<std::uint64_t>{3, 4}));

  // The persisting of the first batch's deletions failed: they come back with the later ones.
  mem_.return_unpersisted("t", batch.deleted_positions);
  FlushBatch next = mem_.take_for_flush("t");
  EXPECT_EQ(next.first_row_id, 3u);
  std::vector<std::uint64_t> del = next.deleted_positions;
  // Sorted because the test does not depend on how returned deletions are ordered among the later
  // ones.
  std::sort(del.begin(), del.end());
  // Row 0 was handed back after the failed persisting; rows 1 and 4 were marked after the first
  // batch was taken.
  EXPECT_EQ(del, (std::vector<std::uint64_t>{0, 1, 4}));
  const TableSnapshot snap = mem_.snapshot("t");
  // The stamps of rows 0 and 1 remain readable after those rows have left the list.
  EXPECT_EQ(snap.deleted_tx_of(0), 2u);
  EXPECT_EQ(snap.deleted_tx_of(1), 2u);
  EXPECT_EQ(snap.deleted_tx_of(2), 0u);
  EXPECT_EQ(snap.row_at(4)->deleted(), 2u);
}

TEST_F(MemTableTest, ReplayKeepsPositionsAndMakesDeletionsFinal) {
  const std::uint64_t final_deleted[] = {0};
  mem_.open_table("t", 2, final_deleted, 2);  // rows 0 and 1 in the files, 0 deleted there
  const std::vector<Value> vals = {Value::from_int(1), Value::from_text("x")};
  // One replayed record and whether it should be accepted. The steps share a table, and each is
  // judged against the ids known by then, so their order matters.
  struct Step {
    bool is_insert;
    std::uint64_t row_id;
    bool accepted;
  };
  // The next id moves from 2 to 4 with the insert of row 3, to 7 with the deletion of row 6, and
  // to 8 with the insert of row 7. The last two steps are therefore measured from 8, and their ids
  // lie one past 8 + kMaxReplayGap.
  const Step steps[] = {
      {true, 0, false},  // already in the files
      {true, 1, false},
      {true, 3, true},  // id 2 never made it to the log: placeholder
      {false, 3, true},
      {false, 0, true},  // deleted in the files already: nothing to persist
      {false, 1, true},  // flushed row deleted after the flush
      {false, 6, true},  // beyond the last id: placeholders 4, 5, 6
      {true, 7, true},
      {true, 5, false},                                // taken
      {true, 8 + MemTable::kMaxReplayGap + 1, false},  // damaged log: refused
      {false, 8 + MemTable::kMaxReplayGap + 1, false},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    const Row row(s.row_id, 55, 66, vals);  // logged stamps are not used
    EXPECT_EQ(s.is_insert ? mem_.replay_insert("t", row) : mem_.replay_delete("t", s.row_id),
              s.accepted);
  }
  EXPECT_EQ(mem_.counts("t").flushed_count, 2u);
  // The refused steps must not have moved the next id.
  EXPECT_EQ(mem_.counts("t").next_row_id, 8u);
  const TableSnapshot snap = mem_.snapshot("t");
  ASSERT_EQ(ids_of(snap.rows), (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7}));
  const Row* placeholder = snap.row_at(2);
  // A placeholder fills a hole so that position and id stay equal. It has one default value per
  // column, two here as passed to open_table, and is finally deleted.
  EXPECT_EQ(placeholder->values, std::vector<Value>(2));
  EXPECT_EQ(placeholder->deleted(), kFinalDeleted);
  EXPECT_EQ(snap.row_at(3)->values, vals);
  // The logged creator 55 is replaced by 0, and the logged deletion stamp 66 is not taken over
  // either.
  EXPECT_EQ(snap.row_at(3)->created_tx, 0u);
  EXPECT_EQ(snap.row_at(3)->deleted(), kFinalDeleted);
  EXPECT_EQ(snap.row_at(7)->created_tx, 0u);
  EXPECT_EQ(snap.row_at(7)->deleted(), 0u);
  for (std::uint64_t p : {0, 1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(snap.deleted_tx_of(p), kFinalDeleted);
  }
  EXPECT_EQ(snap.deleted_tx_of(7), 0u);
  // The order follows the steps: placeholder 2 arises with the insert of row 3, then 3 and 1 are
  // deleted, then 4, 5 and 6 come from the deletion of row 6. Row 0 is missing since the files
  // already have it as deleted.
  EXPECT_EQ(mem_.take_for_flush("t").deleted_positions,
            (std::vector<std::uint64_t>{2, 3, 1, 4, 5, 6}));
  // Live work continues after the replayed ids.
  EXPECT_EQ(insert("t", 9), 8u);
}

TEST_F(MemTableTest, PlainInsertStampsGivenTransactionAndManagesTables) {
  EXPECT_TRUE(mem_.get_rows("t").empty());
  // No open_table call comes first: the plain insert sets up a missing table itself, unlike
  // insert_logged.
  EXPECT_TRUE(mem_.insert("t", Row(0, 7, 9, {Value::from_int(1)}), 3));
  const auto rows = mem_.get_rows("t");
  ASSERT_EQ(rows.size(), 1u);
  // The transaction argument 3 wins over the row's own 7, and the row's deletion stamp 9 is reset.
  EXPECT_EQ(rows[0]->created_tx, 3u);
  EXPECT_EQ(rows[0]->deleted(), 0u);
  mem_.open_table("u", 0, {});
  std::vector<std::string> names = mem_.table_names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"t", "u"}));
  mem_.drop_table("t");
  EXPECT_FALSE(mem_.has_table("t"));
  EXPECT_TRUE(rows[0]->values.size() == 1);  // readers keep what they hold
  mem_.clear();
  EXPECT_TRUE(mem_.table_names().empty());
}

TEST(DeletionStamps, HoldsStampsAcrossTheWholeRange) {
  DeletionStamps s;
  const std::uint64_t positions[] = {
      0, 1, 4095, 4096, 1ULL << 22, (1ULL << 32) + 5, DeletionStamps::kCapacity - 1};
  // Positions that were not stamped read as 0, even before any storage exists.
  for (std::uint64_t p : positions) EXPECT_EQ(s.get(p), 0u);
  std::uint64_t tx = 1;
  // Different stamps per position reveal two positions that share a slot.
  for (std::uint64_t p : positions) s.set(p, tx++);
  tx = 1;
  for (std::uint64_t p : positions) {
    SCOPED_TRACE(p);
    EXPECT_EQ(s.get(p), tx++);
    // Looks two further on because some direct neighbours, such as 0 and 1 or 4095 and 4096, are
    // stamped themselves. For the topmost position that would leave the range, so the one below it
    // is checked.
    EXPECT_EQ(s.get(p + 1 == DeletionStamps::kCapacity ? p - 1 : p + 2), 0u);
  }
  // Reading at the capacity itself yields 0 instead of failing.
  EXPECT_EQ(s.get(DeletionStamps::kCapacity), 0u);
}

// first_stamped agrees with a position-by-position search over ranges that start and end
// inside leaves, across missing leaves and subtrees, and at the top of the range.
TEST(DeletionStamps, FirstStampedFindsTheSameAsPointLookups) {
  DeletionStamps s;
  // Returning the end of the range means that nothing in it is stamped.
  EXPECT_EQ(s.first_stamped(0, 100), 100u);  // no tree at all
  const std::uint64_t positions[] = {3,         4095,           4096,  9000,
                                     1ULL << 22, (1ULL << 32) + 5, DeletionStamps::kCapacity - 1};
  for (std::uint64_t p : positions) s.set(p, 7);
  s.set(9000, 0);  // a stamp taken back leaves its leaf without stamps there
  const std::uint64_t starts[] = {0, 3, 4, 4095, 4097, 9000, 5000, (1ULL << 22) - 1,
                                  (1ULL << 22) + 1, (1ULL << 32), DeletionStamps::kCapacity - 1};
  for (std::uint64_t a : starts) {
    // From the start kCapacity - 1, lengths above 1 give a range that ends beyond the capacity,
    // which the search has to accept.
    for (std::uint64_t len : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{5000},
                              std::uint64_t{1} << 23, std::uint64_t{1} << 40}) {
      const std::uint64_t b = a + len;
      std::uint64_t want = b;
      for (std::uint64_t p : positions) {
        // The expected answer is the smallest stamped position in [a, b), or b if there is none.
        // 9000 does not count because its stamp was taken back: 4097..9097 gives 9097.
        if (p != 9000 && p >= a && p < b) want = std::min(want, p);
      }
      SCOPED_TRACE(std::to_string(a) + ".." + std::to_string(b));
      EXPECT_EQ(s.first_stamped(a, b), want);
    }
  }
  EXPECT_EQ(s.first_stamped(10, 10), 10u);
}

// ---- concurrency ------------------------------------------------------------------------

TEST_F(MemTableTest, ConcurrentInsertsGetContiguousIdsInLogOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  mem_.open_table("t", 10, {});
  // Holds the threads until all have started, so their inserts really overlap.
  std::latch start(kThreads);
  // Each thread appends to its own inner vector and the outer one is not resized, so no lock is
  // needed.
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        // The value t and the transaction t + 1 are tied together, so a row that mixes two
        // inserters' data can be recognised later.
        auto id = mem_.insert_logged("t", {Value::from_int(t)}, static_cast<std::uint64_t>(t + 1),
                                     wal_.get());
        ASSERT_TRUE(id);
        got[t].push_back(*id);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::uint64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    // A thread finishes one insert before it starts the next, so its own ids must rise.
    EXPECT_TRUE(std::is_sorted(got[t].begin(), got[t].end()));
    all.insert(got[t].begin(), got[t].end());
  }
  constexpr std::uint64_t kTotal = kThreads * kEach;
  // 1200 distinct ids with lowest 10 and highest 1209 leave no room for a gap.
  ASSERT_EQ(all.size(), kTotal);
  EXPECT_EQ(*all.begin(), 10u);
  EXPECT_EQ(*all.rbegin(), 10 + kTotal - 1);

  const TableSnapshot snap = mem_.snapshot("t");
  std::vector<std::uint64_t> want(kTotal);
  for (std::uint64_t i = 0; i < kTotal; ++i) want[i] = 10 + i;
  EXPECT_EQ(ids_of(snap.rows), want);
  for (const auto& row : snap.rows) {  // each row holds what its inserter gave it
    EXPECT_EQ(row->created_tx, static_cast<std::uint64_t>(row->values[0].as_int() + 1));
  }
  // Holds just when taking an id and appending its record cannot interleave with another
  // inserter's; otherwise id 11 could reach the log before id 10.
  std::vector<std::uint64_t> log_ids;
  for (const LogEntry& e : logged()) log_ids.push_back(e.row_id);
  EXPECT_EQ(log_ids, want);  // one record per row, in id order
}

TEST_F(MemTableTest, ConcurrentMarkDeleteHasExactlyOneWinner) {
  constexpr int kThreads = 6;
  mem_.open_table("t", 1, {});  // row 0 flushed
  insert("t", 1);               // row 1 in the list
  for (std::uint64_t row : {0, 1}) {
    SCOPED_TRACE(row);
    std::latch start(kThreads);
    std::vector<DeleteOutcome> outcome(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Transactions run from 1 to 6, since 0 is not accepted as a deleter.
        auto r = mem_.mark_delete("t", row, static_cast<std::uint64_t>(t + 1), wal_.get());
        ASSERT_TRUE(r);
        outcome[t] = *r;
      });
    }
    for (auto& th : threads) th.join();
    const auto winners = std::count(outcome.begin(), outcome.end(), DeleteOutcome::kDeleted);
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(std::count(outcome.begin(), outcome.end(), DeleteOutcome::kAlreadyDeleted),
              kThreads - 1);
    const auto winner = std::find(outcome.begin(), outcome.end(), DeleteOutcome::kDeleted);
    // Slot t belongs to transaction t + 1: a winner in slot 3 must have left stamp 4.
    const std::uint64_t winner_tx = static_cast<std::uint64_t>(winner - outcome.begin()) + 1;
    EXPECT_EQ(mem_.snapshot("t").deleted_tx_of(row), winner_tx);
  }
  std::vector<LogEntry> deletions;
  for (const LogEntry& e : logged()) {
    // Skips the insert record of row 1, which carries stamp 0.
    if (e.deleted_tx != 0) deletions.push_back(e);
  }
  EXPECT_EQ(deletions.size(), 2u);  // one record per row
  EXPECT_EQ(mem_.take_for_flush("t").deleted_positions.size(), 2u);
}

TEST_F(MemTableTest, FlushRacingWithInsertsAndDeletesLosesNothing) {
  constexpr std::uint64_t kPreloaded = 200;
  constexpr int kInserters = 2;
  constexpr int kInsertsEach = 300;
  constexpr int kDeleters = 2;
  constexpr std::uint64_t kTotal = kPreloaded + kInserters * kInsertsEach;
  mem_.open_table("t", 0, {});
  for (std::uint64_t i = 0; i < kPreloaded; ++i) insert("t", 0);

  // The extra place is for the flusher, which runs on the main thread.
  std::latch start(kInserters + kDeleters + 1);
  std::atomic<int> writers_done{0};
  std::mutex deleted_mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> deleted;  // (row, tx) of every kDeleted
  std::vector<std::thread> threads;
  for (int t = 0; t < kInserters; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kInsertsEach; ++i) insert("t", 1);
      writers_done.fetch_add(1);
    });
  }
  for (int t = 0; t < kDeleters; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      const std::uint64_t tx = static_cast<std::uint64_t>(t + 1);
      // Both deleters walk the same ids: contested rows, flushed rows and rows still in flight.
      for (std::uint64_t row = 0; row < kTotal; row += 3) {
        auto r = mem_.mark_delete("t", row, tx, wal_.get());
        // Rows from 200 on may not exist yet. The loop ends because the inserters go on until all
        // 800 ids are handed out.
        while (r && *r == DeleteOutcome::kNotFound) {  // not inserted yet: the inserters go on
          std::this_thread::yield();
          r = mem_.mark_delete("t", row, tx, wal_.get());
        }
        ASSERT_TRUE(r);
        if (*r == DeleteOutcome::kDeleted) {
          // Guards just the shared result vector; the mark_delete calls themselves are left to
          // race.
          std::scoped_lock lock(deleted_mu);
          deleted.emplace_back(row, tx);
        }
      }
      writers_done.fetch_add(1);
    });
  }

  // The flusher: takes a batch, "writes" it, sometimes fails to persist the deletions, and
  // commits. Runs until every writer is done, then once more.
  std::vector<std::uint64_t> written;         // row ids in file order
  std::vector<std::uint64_t> persisted_dels;  // positions written to the "manifest"
  start.arrive_and_wait();
  for (int cycle = 0;; ++cycle) {
    // Must be read before the batch is taken. If all writers were done by then, this batch holds
    // everything left; read afterwards, it could miss work that arrived in between.
    const bool last = writers_done.load() == kInserters + kDeleters;
    FlushBatch batch = mem_.take_for_flush("t");
    // A batch has to start exactly where the previous one ended.
    ASSERT_EQ(batch.first_row_id, written.size());
    for (const auto& row : batch.rows) written.push_back(row->row_id);
    // Queued deletions may refer to this batch or earlier ones, but not to rows that have yet to
    // be written.
    for (std::uint64_t p : batch.deleted_positions) ASSERT_LT(p, written.size());
    // Fails in cycles 1, 4, 7 and so on. The last cycle is exempt because no later batch would
    // pick the deletions up again.
    if (cycle % 3 == 1 && !last) {
      mem_.return_unpersisted("t", batch.deleted_positions);
    } else {
      persisted_dels.insert(persisted_dels.end(), batch.deleted_positions.begin(),
                            batch.deleted_positions.end());
    }
    // The rows are committed even when their deletions went back to the queue.
    ASSERT_TRUE(mem_.complete_flush("t", batch.rows.size()));
    if (last) break;
  }
  for (auto& th : threads) th.join();

  std::vector<std::uint64_t> want(kTotal);
  for (std::uint64_t i = 0; i < kTotal; ++i) want[i] = i;
  EXPECT_EQ(written, want);  // every row once, at its position
  EXPECT_TRUE(mem_.get_rows("t").empty());
  EXPECT_EQ(mem_.counts("t").flushed_count, kTotal);

  std::vector<std::uint64_t> want_dels;
  for (const auto& [row, tx] : deleted) want_dels.push_back(row);
  std::sort(want_dels.begin(), want_dels.end());
  std::sort(persisted_dels.begin(), persisted_dels.end());
  EXPECT_EQ(persisted_dels, want_dels);           // every deletion persisted exactly once
  // Of 800 rows, the ids 0, 3, up to 798 are deleted: (800 + 2) / 3 = 267.
  EXPECT_EQ(want_dels.size(), (kTotal + 2) / 3);  // every third row, one winner each

  const TableSnapshot snap = mem_.snapshot("t");
  std::set<std::uint64_t> del_set(want_dels.begin(), want_dels.end());
  for (const auto& [row, tx] : deleted) EXPECT_EQ(snap.deleted_tx_of(row), tx);
  for (std::uint64_t p = 0; p < kTotal; ++p) {
    if (!del_set.contains(p)) {
      EXPECT_EQ(snap.deleted_tx_of(p), 0u) << p;
    }
  }
}

}  // namespace
}  // namespace vorndb
