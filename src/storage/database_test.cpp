#include "storage/database.h"
#include "security/test_keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vorndb {
namespace {

namespace fs = std::filesystem;
using Status_ = Database::WriteStatus;

ChaChaKey key_for_tests() {
  ChaChaKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return key;
}

// One database folder "d" with table "t" (id SERIAL PRIMARY KEY, v TEXT), opened through
// Database::open as the engine opens it.
class DatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vorndb_database_test_" + std::to_string(::getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(path());
    open();
    TableSchema schema("t");
    schema.add_column("id", DataType::kSerial, true);
    schema.add_column("v", DataType::kText, false);
    fs::create_directories(path() + "/t");
    ASSERT_TRUE(db_->add_table(schema));
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(root_);
  }

  std::string path() const { return (root_ / "d").string(); }
  void open() {
    db_.reset();
    reports_.clear();
    auto opened = Database::open("d", path(), store_, txs_,
                                 [this](std::string_view line) { reports_.emplace_back(line); });
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
  }
  const TableSchema& table() const { return *db_->catalog().get_table("t"); }

  // Runs `body` as one committed transaction, as the engine runs a statement.
  void statement(const std::function<void(std::uint64_t tx)>& body) {
    const std::uint64_t tx = txs_.begin();
    body(tx);
    auto end = db_->log_commit(tx);
    ASSERT_TRUE(end);
    txs_.commit_tx(tx);
    db_->settle(tx);
  }
  Database::Written insert(std::uint64_t tx, int id, const std::string& v) {
    auto w = db_->insert(table(), {Value::from_int(id), Value::from_text(v)}, tx);
    EXPECT_TRUE(w) << w.error().message;
    return w ? *w : Database::Written{};
  }
  // "id=v" of every live row, in position order.
  std::vector<std::string> rows() {
    const TableSnapshot mem = db_->snapshot("t");
    std::vector<std::string> out;
    auto ids = db_->column("t", table().columns[0], mem.flushed_count);
    auto vs = db_->column("t", table().columns[1], mem.flushed_count);
    EXPECT_TRUE(ids && vs);
    if (!ids || !vs) return out;
    for (std::uint64_t p = 0; p < mem.end(); ++p) {
      if (mem.deleted_tx_of(p) != 0) continue;
      if (p < mem.flushed_count) {
        out.push_back((*ids)->value_at(p).to_string() + "=" + (*vs)->value_at(p).to_string());
      } else if (const Row* row = mem.row_at(p)) {
        out.push_back(row->values[0].to_string() + "=" + row->values[1].to_string());
      }
    }
    return out;
  }
  Status flush() {
    return db_->flush(txs_.visibility_horizon(), false, std::chrono::milliseconds(0),
                      [](const std::string&, const Status&) {});
  }

  fs::path root_;
  ColumnStore store_{security::storage_keys_for_test(key_for_tests())};
  TransactionManager txs_;
  std::unique_ptr<Database> db_;
  std::vector<std::string> reports_;
};

// Key rules of one row's step: a taken key is refused, Serial keys are numbered, a key freed by
// a deletion or an update stays taken until the deleting transaction has committed.
TEST_F(DatabaseTest, KeyChecksAndChangesAreOneStep) {
  statement([&](std::uint64_t tx) {
    EXPECT_EQ(insert(tx, 0, "a").key, "1");  // numbered
    EXPECT_EQ(insert(tx, 5, "b").status, Status_::kDone);
    EXPECT_EQ(insert(tx, 0, "c").key, "2");  // a given key does not move the counter
    EXPECT_EQ(insert(tx, 5, "again").status, Status_::kDuplicateKey);
  });
  EXPECT_EQ(rows(), (std::vector<std::string>{"1=a", "5=b", "2=c"}));

  const std::uint64_t deleter = txs_.begin();
  auto erased = db_->erase(table(), 1, "5", deleter);  // key 5, position 1
  ASSERT_TRUE(erased);
  EXPECT_EQ(*erased, DeleteOutcome::kDeleted);
  // The deleter has not committed: snapshots taken before still see key 5.
  statement([&](std::uint64_t tx) { EXPECT_EQ(insert(tx, 5, "x").status, Status_::kDuplicateKey); });
  statement([&](std::uint64_t tx) {
    auto moved = db_->replace(table(), 0, "1", {Value::from_int(2), Value::from_text("a")}, tx);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, Status_::kDuplicateKey);  // 2 is live
    auto again = db_->erase(table(), 1, "5", tx);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, DeleteOutcome::kAlreadyDeleted);  // the first deleter keeps the row
  });
  ASSERT_TRUE(db_->log_commit(deleter));
  txs_.commit_tx(deleter);
  db_->settle(deleter);
  statement([&](std::uint64_t tx) { EXPECT_EQ(insert(tx, 5, "new").status, Status_::kDone); });
  EXPECT_EQ(rows(), (std::vector<std::string>{"1=a", "2=c", "5=new"}));

  db_->primary_index("t")->index.set_next_row_id(Database::kMaxSerial);
  statement([&](std::uint64_t tx) {
    EXPECT_EQ(insert(tx, 0, "last").key, std::to_string(Database::kMaxSerial));
    EXPECT_EQ(insert(tx, 0, "over").status, Status_::kSerialLimit);
  });
}

// What a database holds survives a flush, a clean close and a crash after the log was synced:
// rows, deletions, keys and the Serial counter.
TEST_F(DatabaseTest, ReopenedDatabaseHoldsRowsKeysAndCounter) {
  statement([&](std::uint64_t tx) {
    insert(tx, 0, "a");
    insert(tx, 0, "b");
  });
  ASSERT_TRUE(flush());
  statement([&](std::uint64_t tx) {
    insert(tx, 0, "c");
    ASSERT_TRUE(db_->erase(table(), 0, "1", tx));
  });
  ASSERT_TRUE(db_->sync_log());
  db_->abandon();  // a crash: nothing after the sync was written
  open();
  EXPECT_EQ(rows(), (std::vector<std::string>{"2=b", "3=c"}));
  statement([&](std::uint64_t tx) {
    EXPECT_EQ(insert(tx, 2, "dup").status, Status_::kDuplicateKey);
    EXPECT_EQ(insert(tx, 0, "d").key, "4");
  });
  ASSERT_TRUE(flush());
  open();
  EXPECT_EQ(rows(), (std::vector<std::string>{"2=b", "3=c", "4=d"}));
}

// An index file that is damaged or gone while the table's files hold rows is rebuilt from those
// rows: opened empty, it would accept their keys a second time and number Serial keys anew.
TEST_F(DatabaseTest, DamagedOrLostIndexIsRebuiltFromTheRows) {
  const std::string index_file = path() + "/t/primary.idx";
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* reported;
  };
  const std::vector<Case> cases = {
      {"cut short", [&] { fs::resize_file(index_file, 5); }, "damaged"},
      {"removed", [&] { fs::remove(index_file); }, "missing"},
      {"overwritten",
       [&] { std::ofstream(index_file, std::ios::binary | std::ios::trunc) << "garbage bytes!"; },
       "damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    statement([&](std::uint64_t tx) {
      insert(tx, 0, "a");  // 1
      insert(tx, 7, "b");
      insert(tx, 0, "c");  // 2: a given key does not move the counter
    });
    statement([&](std::uint64_t tx) { ASSERT_TRUE(db_->erase(table(), 0, "1", tx)); });
    ASSERT_TRUE(flush());
    db_.reset();
    c.damage();
    open();
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_NE(reports_[0].find(c.reported), std::string::npos) << reports_[0];
    EXPECT_NE(reports_[0].find("rebuilt"), std::string::npos) << reports_[0];
    statement([&](std::uint64_t tx) {
      EXPECT_EQ(insert(tx, 7, "dup").status, Status_::kDuplicateKey);
      EXPECT_EQ(insert(tx, 2, "dup").status, Status_::kDuplicateKey);
      EXPECT_EQ(insert(tx, 1, "deleted key is free").status, Status_::kDone);
      // Numbered past every key the files hold, as replay numbers past every logged key.
      EXPECT_EQ(insert(tx, 0, "numbered").key, "8");
    });
  }

  // A rebuilt index is saved by the next flush even when it holds nothing (every row
  // deleted), so the damaged file is replaced and the next open does not rebuild again.
  TearDown();
  SetUp();
  statement([&](std::uint64_t tx) { insert(tx, 0, "gone"); });
  statement([&](std::uint64_t tx) { ASSERT_TRUE(db_->erase(table(), 0, "1", tx)); });
  ASSERT_TRUE(flush());
  db_.reset();
  fs::resize_file(index_file, 3);
  open();
  EXPECT_EQ(reports_.size(), 1u);
  ASSERT_TRUE(flush());
  open();
  EXPECT_TRUE(reports_.empty()) << reports_[0];
  statement([&](std::uint64_t tx) { EXPECT_EQ(insert(tx, 0, "next").key, "2"); });
}

// A file that cannot be read keeps the database closed, with the error: opened without it, the
// database would answer without the rows it holds.
TEST_F(DatabaseTest, UnreadableFileKeepsTheDatabaseClosed) {
  statement([&](std::uint64_t tx) { insert(tx, 0, "a"); });
  ASSERT_TRUE(flush());
  db_.reset();
  for (const char* file : {"wal.log", "catalog.bin", "t/primary.idx"}) {
    SCOPED_TRACE(file);
    const std::string target = path() + "/" + file;
    fs::rename(target, target + ".aside");
    fs::create_directories(target + "/x");  // a directory cannot be read as the file
    auto opened = Database::open("d", path(), store_, txs_);
    EXPECT_FALSE(opened);
    fs::remove_all(target);
    fs::rename(target + ".aside", target);
  }
  open();
  EXPECT_EQ(rows(), (std::vector<std::string>{"1=a"}));
}

// A damaged catalog opens empty; when the log still holds rows of the tables it listed, the
// database stays closed instead: opened, its next flush would empty the log and lose them.
TEST_F(DatabaseTest, DamagedCatalogWithLoggedRowsKeepsTheDatabaseClosed) {
  statement([&](std::uint64_t tx) { insert(tx, 0, "logged only"); });
  ASSERT_TRUE(db_->sync_log());
  db_.reset();
  const std::string catalog = path() + "/catalog.bin";
  const std::string kept = path() + "/catalog.good";
  fs::copy_file(catalog, kept);
  std::ofstream(catalog, std::ios::binary | std::ios::trunc) << "not a catalog";
  auto refused = Database::open("d", path(), store_, txs_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::kCorruption);
  EXPECT_NE(refused.error().message.find("(t)"), std::string::npos) << refused.error().message;
  fs::rename(kept, catalog);
  open();
  EXPECT_EQ(rows(), (std::vector<std::string>{"1=logged only"}));
}

}  // namespace
}  // namespace vorndb
