#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sql/commands/coerce.h"
#include "sql/engine/test_support.h"
#include "storage/column_data.h"
#include "storage/wal.h"

namespace vorndb::sql {
namespace {

using testing::EngineFixture;
using Rows = std::vector<std::vector<std::string>>;

struct StatementCase {
  std::string sql;
  std::string want;
};

class DmlTest : public EngineFixture {
 protected:
  DmlTest() {
    exec("CREATE DATABASE d");
    exec("USE d");
  }

  // Runs a statement that must succeed.
  void exec(std::string_view sql) {
    const std::string m = message_of(sql);
    EXPECT_TRUE(m.starts_with("Query OK") || m.starts_with("Inserted") ||
                m.starts_with("Database changed"))
        << sql << " -> " << m;
  }

  void expect_messages(const std::vector<StatementCase>& cases) {
    for (const StatementCase& c : cases) {
      SCOPED_TRACE(c.sql);
      EXPECT_EQ(message_of(c.sql), c.want);
    }
  }

  // The rows of a SELECT as text, sorted, so tests do not depend on scan order.
  Rows sorted(std::string_view sql) {
    Rows rows = rows_of(sql);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // Opens the engine again after a crash or restart and selects the database again.
  void reopen_after_crash() {
    crash_engine();
    open_engine();
    exec("USE d");
  }
  void reopen_cleanly() {
    restart_engine();
    exec("USE d");
  }
};

// ---- INSERT ----------------------------------------------------------------------------------

TEST_F(DmlTest, InsertGivesEveryResultText) {
  exec("CREATE TABLE items (id SERIAL PRIMARY KEY, name TEXT, price FLOAT)");
  exec("CREATE TABLE parents (id INT PRIMARY KEY, label TEXT)");
  exec("CREATE TABLE children (id INT PRIMARY KEY, parent INT FOREIGN KEY REFERENCES parents(id))");
  exec("CREATE TABLE orphans (id INT PRIMARY KEY, ref INT FOREIGN KEY REFERENCES missing(id))");
  exec("CREATE TABLE badref (id INT PRIMARY KEY, ref TEXT FOREIGN KEY REFERENCES parents(label))");
  exec("CREATE TABLE plain (a INT, b TEXT)");
  exec("CREATE TABLE archive (id INT PRIMARY KEY, label TEXT)");
  expect_messages({
      {"INSERT INTO nope VALUES (1)", "Table 'nope' does not exist"},
      {"INSERT INTO items (name, price) VALUES ('a', 1.5)", "Inserted 1 rows"},
      {"INSERT INTO items (name, price) VALUES ('b', 2), ('c', 3)", "Inserted 2 rows"},
      {"INSERT INTO items (name) VALUES ('a', 'b')", "Column count mismatch. Expected 1, got 2"},
      {"INSERT INTO items (name, name) VALUES ('x', 'y')", "Column 'name' is listed more than once."},
      {"INSERT INTO items (name, nosuch) VALUES ('x', 1)", "Column 'nosuch' not found in table 'items'."},
      {"INSERT INTO items SELECT * FROM items WHERE id = 999", "No rows to insert"},
      {"INSERT INTO parents VALUES (1, 'p')", "Inserted 1 rows"},
      {"INSERT INTO parents VALUES (1, 'again')", "Duplicate PK: 1"},
      {"INSERT INTO parents VALUES (2, 'q'), (1, 'r'), (3, 's')", "Duplicate PK: 1"},
      {"INSERT INTO children VALUES (1, 7)", "FK Violation: 7 -> parents.id"},
      {"INSERT INTO children VALUES (1, 2)", "Inserted 1 rows"},
      {"INSERT INTO children VALUES (2, NULL)", "Inserted 1 rows"},
      {"INSERT INTO orphans VALUES (1, NULL)", "Inserted 1 rows"},
      {"INSERT INTO orphans VALUES (2, 1)", "Ref table 'missing' not found"},
      {"INSERT INTO badref VALUES (1, 'p')", "FK must reference PK"},
      {"INSERT INTO plain VALUES (1, 'x'), (1, 'x')", "Inserted 2 rows"},
      {"INSERT INTO plain VALUES (2, 'y', 'surplus')", "Column count mismatch. Expected 2, got 3"},
      {"INSERT INTO plain VALUES (2, 'y')", "Inserted 1 rows"},
      {"INSERT INTO plain VALUES ()", "Inserted 1 rows"},
      {"INSERT INTO archive SELECT * FROM parents", "Inserted 2 rows"},
      {"INSERT INTO archive SELECT * FROM parents", "Duplicate PK: 1"},
  });
  // The row before the duplicate stays; the rows after it are not written.
  EXPECT_EQ(sorted("SELECT * FROM parents"), (Rows{{"1", "p"}, {"2", "q"}}));
  EXPECT_EQ(sorted("SELECT * FROM plain"),
            (Rows{{"0", ""}, {"1", "x"}, {"1", "x"}, {"2", "y"}}));
  EXPECT_EQ(sorted("SELECT * FROM archive"), (Rows{{"1", "p"}, {"2", "q"}}));

  const std::string failed = message_of("INSERT INTO items SELECT * FROM nope");
  EXPECT_TRUE(failed.starts_with("Subquery failed: Error: ")) << failed;

  Session no_db;
  no_db.user = "admin";
  EXPECT_EQ(message_of("INSERT INTO items VALUES (1)", no_db), "No database selected.");
  Session not_open;
  not_open.user = "admin";
  not_open.current_db = "ghost";
  EXPECT_EQ(message_of("INSERT INTO items VALUES (1)", not_open), "DB not loaded");
}

TEST_F(DmlTest, SerialKeysAreNumberedAndExplicitKeysKept) {
  exec("CREATE TABLE s (id SERIAL PRIMARY KEY, name TEXT)");
  expect_messages({
      {"INSERT INTO s (name) VALUES ('a'), ('b')", "Inserted 2 rows"},
      {"INSERT INTO s VALUES (0, 'c')", "Inserted 1 rows"},
      {"INSERT INTO s VALUES (NULL, 'd')", "Inserted 1 rows"},
      {"INSERT INTO s VALUES (6, 'explicit')", "Inserted 1 rows"},
      {"INSERT INTO s (name) VALUES ('e')", "Inserted 1 rows"},
      // The counter does not skip explicit keys: 6 is refused once, then numbering goes on.
      {"INSERT INTO s (name) VALUES ('f')", "Duplicate PK: 6"},
      {"INSERT INTO s (name) VALUES ('g')", "Inserted 1 rows"},
  });
  EXPECT_EQ(sorted("SELECT id, name FROM s"),
            (Rows{{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}, {"5", "e"}, {"6", "explicit"},
                  {"7", "g"}}));
}

// How the engine goes down between the two halves of a test.
enum class Stop { kRestart, kCrashAfterFlush, kCrashAfterTwoFlushes };

class DmlStopTest : public DmlTest, public ::testing::WithParamInterface<Stop> {
 protected:
  // Brings the engine down and up again the way the parameter says.
  void stop_and_reopen() {
    switch (GetParam()) {
      case Stop::kRestart:
        reopen_cleanly();
        return;
      case Stop::kCrashAfterFlush:
        engine().flush_once();
        reopen_after_crash();
        return;
      case Stop::kCrashAfterTwoFlushes:
        engine().flush_once();
        engine().flush_once();
        reopen_after_crash();
        return;
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Stops, DmlStopTest,
                         ::testing::Values(Stop::kRestart, Stop::kCrashAfterFlush,
                                           Stop::kCrashAfterTwoFlushes),
                         [](const auto& suite_param) {
                           switch (suite_param.param) {
                             case Stop::kRestart:
                               return std::string("Restart");
                             case Stop::kCrashAfterFlush:
                               return std::string("CrashAfterFlush");
                             case Stop::kCrashAfterTwoFlushes:
                               return std::string("CrashAfterTwoFlushes");
                           }
                           return std::string("Unknown");
                         });

TEST_P(DmlStopTest, SerialNumberingAndDuplicateKeysSurvive) {
  exec("CREATE TABLE s (id SERIAL PRIMARY KEY, name TEXT)");
  exec("INSERT INTO s (name) VALUES ('a'), ('b')");
  engine().flush_once();
  exec("INSERT INTO s (name) VALUES ('c')");  // only in the log and the memory table
  stop_and_reopen();

  expect_messages({
      {"INSERT INTO s VALUES (2, 'dup')", "Duplicate PK: 2"},
      {"INSERT INTO s VALUES (3, 'dup')", "Duplicate PK: 3"},
      {"INSERT INTO s (name) VALUES ('d')", "Inserted 1 rows"},
  });
  EXPECT_EQ(sorted("SELECT id, name FROM s"),
            (Rows{{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}}));

  // A key freed before the stop can be taken again after it; a live one stays refused.
  exec("DELETE FROM s WHERE id = 1");
  stop_and_reopen();
  expect_messages({
      {"INSERT INTO s VALUES (1, 'again')", "Inserted 1 rows"},
      {"INSERT INTO s VALUES (4, 'dup')", "Duplicate PK: 4"},
  });
  EXPECT_EQ(sorted("SELECT id, name FROM s"),
            (Rows{{"1", "again"}, {"2", "b"}, {"3", "c"}, {"4", "d"}}));
}

TEST_P(DmlStopTest, DeletesAndUpdatesOfFlushedRowsLast) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, name TEXT)");
  exec("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')");
  engine().flush_once();
  exec("INSERT INTO t VALUES (5, 'e'), (6, 'f')");  // in memory only

  EXPECT_EQ(message_of("DELETE FROM t WHERE id = 2"), "Query OK. 1 rows deleted.");
  EXPECT_EQ(message_of("UPDATE t SET name = 'C' WHERE id = 3"), "Query OK. 1 rows updated.");
  EXPECT_EQ(message_of("DELETE FROM t WHERE id = 5"), "Query OK. 1 rows deleted.");
  EXPECT_EQ(message_of("UPDATE t SET name = 'F' WHERE id = 6"), "Query OK. 1 rows updated.");
  const Rows want{{"1", "a"}, {"3", "C"}, {"4", "d"}, {"6", "F"}};
  EXPECT_EQ(sorted("SELECT * FROM t"), want);
  EXPECT_EQ(message_of("DELETE FROM t WHERE id = 2"), "Query OK. 0 rows deleted.");
  EXPECT_EQ(message_of("UPDATE t SET name = 'x' WHERE id = 5"), "Query OK. 0 rows affected.");

  engine().flush_once();
  EXPECT_EQ(sorted("SELECT * FROM t"), want);
  engine().flush_once();
  EXPECT_EQ(sorted("SELECT * FROM t"), want);

  stop_and_reopen();
  EXPECT_EQ(sorted("SELECT * FROM t"), want);
  EXPECT_EQ(sorted("SELECT * FROM t WHERE id = 3"), (Rows{{"3", "C"}}));
  EXPECT_EQ(message_of("DELETE FROM t WHERE id = 2"), "Query OK. 0 rows deleted.");

  // Changes made after the reopen last through another stop as well.
  EXPECT_EQ(message_of("UPDATE t SET name = 'CC' WHERE id = 3"), "Query OK. 1 rows updated.");
  EXPECT_EQ(message_of("DELETE FROM t WHERE id = 1"), "Query OK. 1 rows deleted.");
  stop_and_reopen();
  EXPECT_EQ(sorted("SELECT * FROM t"), (Rows{{"3", "CC"}, {"4", "d"}, {"6", "F"}}));
  EXPECT_EQ(message_of("DELETE FROM t"), "Query OK. 3 rows deleted.");
  stop_and_reopen();
  EXPECT_TRUE(rows_of("SELECT * FROM t").empty());
}

TEST_F(DmlTest, DeletedKeyCanBeInsertedAgain) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, name TEXT)");
  exec("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  exec("DELETE FROM t WHERE id = 1");
  EXPECT_EQ(message_of("INSERT INTO t VALUES (1, 'memory')"), "Inserted 1 rows");
  engine().flush_once();
  exec("DELETE FROM t WHERE id = 1");
  EXPECT_EQ(message_of("INSERT INTO t VALUES (1, 'flushed')"), "Inserted 1 rows");
  EXPECT_EQ(message_of("INSERT INTO t VALUES (1, 'twice')"), "Duplicate PK: 1");
  EXPECT_EQ(sorted("SELECT * FROM t"), (Rows{{"1", "flushed"}, {"2", "b"}}));
}

TEST_F(DmlTest, ForeignKeyNeedsALiveReferencedRow) {
  exec("CREATE TABLE parents (id INT PRIMARY KEY)");
  exec("CREATE TABLE children (id INT PRIMARY KEY, parent INT FOREIGN KEY REFERENCES parents(id))");
  exec("INSERT INTO parents VALUES (1), (2)");
  engine().flush_once();
  exec("DELETE FROM parents WHERE id = 1");
  exec("DELETE FROM parents WHERE id = 2");
  exec("INSERT INTO parents VALUES (2)");
  expect_messages({
      {"INSERT INTO children VALUES (10, 1)", "FK Violation: 1 -> parents.id"},
      {"INSERT INTO children VALUES (10, 2)", "Inserted 1 rows"},
  });
}

// The log reached the disk but no flusher cycle ran: replay puts back the keys of every logged
// row, deleted ones included, and their deletion stamps.
TEST_F(DmlTest, KeysOfDeletedRowsStayFreeAfterLogReplay) {
  exec("CREATE TABLE parents (id INT PRIMARY KEY)");
  exec("CREATE TABLE children (id INT PRIMARY KEY, parent INT FOREIGN KEY REFERENCES parents(id))");
  exec("INSERT INTO parents VALUES (1), (2)");
  exec("DELETE FROM parents WHERE id = 1");
  {
    const auto databases = engine().databases_shared();
    Database* db = databases.find("d");
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->sync_log().ok());
  }
  reopen_after_crash();
  expect_messages({
      {"INSERT INTO children VALUES (10, 1)", "FK Violation: 1 -> parents.id"},
      {"INSERT INTO children VALUES (10, 2)", "Inserted 1 rows"},
      {"INSERT INTO parents VALUES (2)", "Duplicate PK: 2"},
      {"INSERT INTO parents VALUES (1)", "Inserted 1 rows"},
  });
  EXPECT_EQ(sorted("SELECT * FROM parents"), (Rows{{"1"}, {"2"}}));
}

// ---- UPDATE and DELETE -----------------------------------------------------------------------

TEST_F(DmlTest, UpdateAndDeleteGiveEveryResultText) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, name TEXT, qty INT)");
  exec("INSERT INTO t VALUES (1, 'a', 10), (2, 'b', 20), (3, NULL, 30)");
  expect_messages({
      {"UPDATE nope SET a = 1", "Error: Table 'nope' does not exist."},
      {"DELETE FROM nope", "Error: Table 'nope' does not exist."},
      {"UPDATE t SET zz = 1 WHERE id = 1", "Error: Column 'zz' not found in table 't'."},
      {"UPDATE t SET name = 'x', zz = 1", "Error: Column 'zz' not found in table 't'."},
      {"UPDATE t SET qty = 'many'",
       "Error: Type mismatch: column 'qty' is INT but the value many is Text"},
      {"UPDATE t SET qty = 1 WHERE id = 99", "Query OK. 0 rows affected."},
      {"UPDATE t SET qty = 1 WHERE nope = 1", "Error: Column 'nope' not found in table 't'."},
      {"UPDATE t SET qty = 1 WHERE qty + 1", "Error: Operator '+' is not a comparison."},
      {"UPDATE t SET qty = 31 WHERE name IS NULL", "Query OK. 1 rows updated."},
      {"UPDATE t SET qty = 11 WHERE id = 1", "Query OK. 1 rows updated."},
      {"UPDATE t SET qty = 5, qty = 6 WHERE qty >= 20", "Query OK. 2 rows updated."},
      {"DELETE FROM t WHERE id = 99", "Query OK. 0 rows deleted."},
      {"DELETE FROM t WHERE nope = 1", "Error: Column 'nope' not found in table 't'."},
      {"DELETE FROM t WHERE id / 2", "Error: Operator '/' is not a comparison."},
      {"DELETE FROM t WHERE name IS NULL", "Query OK. 1 rows deleted."},
      {"DELETE FROM t WHERE name = NULL", "Query OK. 0 rows deleted."},
      {"DELETE FROM t", "Query OK. 2 rows deleted."},
      {"DELETE FROM t", "Query OK. 0 rows deleted."},
      {"UPDATE t SET qty = 1", "Query OK. 0 rows affected."},
  });

  Session no_db;
  no_db.user = "admin";
  EXPECT_EQ(message_of("UPDATE t SET qty = 1", no_db), "Error: No database selected.");
  EXPECT_EQ(message_of("DELETE FROM t", no_db), "Error: No database selected.");
  Session not_open;
  not_open.user = "admin";
  not_open.current_db = "ghost";
  EXPECT_EQ(message_of("UPDATE t SET qty = 1", not_open), "Error: Database 'ghost' not loaded.");
  EXPECT_EQ(message_of("DELETE FROM t", not_open), "Error: Database 'ghost' not loaded.");
}

TEST_F(DmlTest, UpdateRefusedBeforeAnyRowChanges) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, qty INT)");
  exec("INSERT INTO t VALUES (1, 10), (2, 20)");
  EXPECT_EQ(message_of("UPDATE t SET qty = 1, nope = 2"),
            "Error: Column 'nope' not found in table 't'.");
  EXPECT_EQ(message_of("UPDATE t SET qty = 2.5"),
            "Error: Type mismatch: column 'qty' is INT but the value 2.5 is Double");
  EXPECT_EQ(sorted("SELECT * FROM t"), (Rows{{"1", "10"}, {"2", "20"}}));
}

TEST_F(DmlTest, UpdateToATakenKeyFailsBeforeChangingTheRow) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, name TEXT)");
  exec("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  engine().flush_once();
  exec("INSERT INTO t VALUES (3, 'c')");
  expect_messages({
      {"UPDATE t SET id = 2 WHERE id = 1", "Duplicate PK: 2"},
      {"UPDATE t SET id = 1 WHERE id = 3", "Duplicate PK: 1"},
      // Two rows cannot both take key 9: the first does, the second is refused.
      {"UPDATE t SET id = 9 WHERE id < 3", "Duplicate PK: 9"},
  });
  EXPECT_EQ(sorted("SELECT * FROM t"), (Rows{{"2", "b"}, {"3", "c"}, {"9", "a"}}));

  // The old key is free again, the new one is taken, and a key kept by its update stays taken.
  expect_messages({
      {"UPDATE t SET name = 'B' WHERE id = 2", "Query OK. 1 rows updated."},
      {"INSERT INTO t VALUES (1, 'new')", "Inserted 1 rows"},
      {"INSERT INTO t VALUES (9, 'dup')", "Duplicate PK: 9"},
      {"INSERT INTO t VALUES (2, 'dup')", "Duplicate PK: 2"},
      {"UPDATE t SET id = 9 WHERE id = 9", "Query OK. 1 rows updated."},
  });
  EXPECT_EQ(sorted("SELECT * FROM t"), (Rows{{"1", "new"}, {"2", "B"}, {"3", "c"}, {"9", "a"}}));
  reopen_cleanly();
  EXPECT_EQ(message_of("INSERT INTO t VALUES (9, 'dup')"), "Duplicate PK: 9");
  EXPECT_EQ(sorted("SELECT * FROM t WHERE id = 9"), (Rows{{"9", "a"}}));
}

TEST_F(DmlTest, RowLocksBelongToOneTable) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, qty INT)");
  exec("CREATE TABLE u (id INT PRIMARY KEY, qty INT)");
  exec("INSERT INTO t VALUES (1, 10), (2, 20)");  // positions 0 and 1
  exec("INSERT INTO u VALUES (1, 10), (2, 20)");
  const std::uint64_t holder = engine().tx_manager().begin();
  ASSERT_TRUE(engine().tx_manager().acquire_row_lock("d/t", 1, holder));
  expect_messages({
      {"UPDATE t SET qty = 1 WHERE id = 2", "Error: Row 1 is locked by another transaction."},
      {"DELETE FROM t WHERE id = 2", "Error: Row 1 is locked by another transaction."},
      {"UPDATE t SET qty = 1 WHERE id = 1", "Query OK. 1 rows updated."},
      {"UPDATE u SET qty = 1 WHERE id = 2", "Query OK. 1 rows updated."},
      {"DELETE FROM u WHERE id = 2", "Query OK. 1 rows deleted."},
  });
  engine().tx_manager().commit_tx(holder);
  EXPECT_EQ(message_of("DELETE FROM t WHERE id = 2"), "Query OK. 1 rows deleted.");
}

// A row that another transaction stamped after this statement's snapshot was taken.
TEST_F(DmlTest, RowDeletedByAConcurrentTransactionIsNotChangedAgain) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, qty INT)");
  exec("INSERT INTO t VALUES (1, 10), (2, 20)");
  engine().flush_once();
  const std::uint64_t other = engine().tx_manager().begin();
  {
    const auto databases = engine().databases_shared();
    Database* db = databases.find("d");
    ASSERT_NE(db, nullptr);
    for (const std::uint64_t pos : {std::uint64_t{0}, std::uint64_t{1}}) {
      auto r = db->erase(*db->catalog().get_table("t"), pos, std::to_string(pos + 1), other);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, DeleteOutcome::kDeleted);
    }
  }
  // Both rows stay visible while `other` runs, but neither gets a second new version.
  EXPECT_EQ(sorted("SELECT * FROM t"), (Rows{{"1", "10"}, {"2", "20"}}));
  EXPECT_EQ(message_of("UPDATE t SET qty = 1 WHERE id = 1"),
            "Error: Row 0 is locked by another transaction.");
  EXPECT_EQ(message_of("DELETE FROM t"), "Query OK. 0 rows deleted.");
  engine().tx_manager().commit_tx(other);
  EXPECT_TRUE(rows_of("SELECT * FROM t").empty());
  // The index still names the stamped rows, but a stamped row does not hold its key.
  EXPECT_EQ(message_of("INSERT INTO t VALUES (1, 5), (2, 6)"), "Inserted 2 rows");
  EXPECT_EQ(sorted("SELECT * FROM t"), (Rows{{"1", "5"}, {"2", "6"}}));
}

// DELETE matches by SELECT's rules: numbers of any kind compare as numbers, IS NULL works, and
// a name or operator it cannot use is refused with nothing deleted.
TEST_F(DmlTest, DeleteMatchingOnMemoryAndFlushedRows) {
  struct Case {
    std::string condition;
    int want;
  };
  const Case cases[] = {
      {"i = 10", 1},      {"i != 10", 3},     {"i <> 10", 3},     {"i < 20", 2},
      {"i >= 10", 2},     {"i <= 5", 1},      {"i > 5", 2},       {"i = 10.0", 1},
      {"i = NULL", 1},    {"i != NULL", 3},   {"i IS NULL", 1},   {"i IS NOT NULL", 3},
      {"f = 10", 1},      {"f = 10.0", 1},    {"f != 10", 3},     {"f < 3", 2},
      {"s = 'apple'", 1}, {"s > 'b'", 2},     {"s < 'banana'", 1}, {"s <= 'banana'", 2},
      {"s != 'apple'", 3}, {"b = true", 2},   {"b > false", 0},
      {"u = '550e8400-e29b-41d4-a716-446655440000'", 1},
      {"u != '550e8400-e29b-41d4-a716-446655440000'", 3},
      {"u < '6ba7b810-9dad-11d1-80b4-00c04fd430c8'", 0},
  };
  int table = 0;
  for (const bool flushed : {false, true}) {
    const auto make_table = [&] {
      const std::string name = "m" + std::to_string(table++);
      exec("CREATE TABLE " + name + " (id INT PRIMARY KEY, i INT, f FLOAT, s TEXT, u UUID, b BOOL)");
      exec("INSERT INTO " + name +
           " VALUES (1, 10, 10, 'apple', '550e8400-e29b-41d4-a716-446655440000', true),"
           " (2, 20, 2.5, 'banana', NULL, false), (3, NULL, NULL, NULL, NULL, NULL),"
           " (4, 5, 0.5, 'cherry', '6ba7b810-9dad-11d1-80b4-00c04fd430c8', true)");
      if (flushed) engine().flush_once();
      return name;
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(flushed ? "flushed: " : "memory: ") + c.condition);
      const std::string name = make_table();
      EXPECT_EQ(rows_of("SELECT COUNT(*) FROM " + name + " WHERE " + c.condition),
                (Rows{{std::to_string(c.want)}}));
      EXPECT_EQ(message_of("DELETE FROM " + name + " WHERE " + c.condition),
                "Query OK. " + std::to_string(c.want) + " rows deleted.");
      EXPECT_EQ(rows_of("SELECT * FROM " + name).size(), static_cast<std::size_t>(4 - c.want));
    }
    const std::string name = make_table();
    EXPECT_EQ(message_of("DELETE FROM " + name + " WHERE nope = 1"),
              "Error: Column 'nope' not found in table '" + name + "'.");
    EXPECT_EQ(message_of("DELETE FROM " + name + " WHERE id + 1"),
              "Error: Operator '+' is not a comparison.");
    EXPECT_EQ(rows_of("SELECT * FROM " + name).size(), 4u);
  }
}

// UPDATE and DELETE by primary key go through the index; they must find exactly the rows that
// a scan finds, for every key type, in memory and in the column files, also after an
// update moved the key to a new version.
TEST_F(DmlTest, KeyConditionsFindTheSameRowsAsAScan) {
  struct Case {
    std::string type;
    std::string key;    // literal of the row to change
    std::string other;  // literal of the row that must stay
    std::string miss;   // a literal that matches no row
  };
  const Case cases[] = {
      {"INT", "7", "8", "7.5"},
      {"TEXT", "'k7'", "'x'", "'K7'"},
      {"UUID", "'550e8400-e29b-41d4-a716-446655440000'", "'6ba7b810-9dad-11d1-80b4-00c04fd430c8'",
       "'nope'"},
      {"TIMESTAMP", "'2024-01-02 03:04:05'", "'2025-01-02 03:04:05'", "1"},
  };
  int table = 0;
  for (const bool flushed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(flushed ? "flushed " : "memory ") + c.type);
      const std::string t = "k" + std::to_string(table++);
      exec("CREATE TABLE " + t + " (k " + c.type + " PRIMARY KEY, n INT)");
      exec("INSERT INTO " + t + " VALUES (" + c.key + ", 1), (" + c.other + ", 1)");
      if (flushed) engine().flush_once();
      const std::string where = " WHERE k = " + c.key;
      EXPECT_EQ(message_of("UPDATE " + t + " SET n = 2" + where), "Query OK. 1 rows updated.");
      EXPECT_EQ(message_of("UPDATE " + t + " SET n = 3" + where), "Query OK. 1 rows updated.");
      if (flushed) engine().flush_once();
      EXPECT_EQ(message_of("UPDATE " + t + " SET n = 9 WHERE k = " + c.miss),
                "Query OK. 0 rows affected.");
      EXPECT_EQ(message_of("DELETE FROM " + t + " WHERE k = " + c.miss),
                "Query OK. 0 rows deleted.");
      EXPECT_EQ(sorted("SELECT n FROM " + t), (Rows{{"1"}, {"3"}}));
      EXPECT_EQ(message_of("DELETE FROM " + t + where), "Query OK. 1 rows deleted.");
      EXPECT_EQ(message_of("DELETE FROM " + t + where), "Query OK. 0 rows deleted.");
      EXPECT_EQ(message_of("UPDATE " + t + " SET n = 4" + where), "Query OK. 0 rows affected.");
      EXPECT_EQ(sorted("SELECT n FROM " + t), (Rows{{"1"}}));
    }
  }
}

// A key whose newest version is not visible to the statement's snapshot: the statement still
// finds the version it sees (and leaves it, since another transaction changed the row).
TEST_F(DmlTest, KeyConditionOnAVersionTheSnapshotDoesNotSee) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, qty INT)");
  exec("INSERT INTO t VALUES (1, 10)");
  const std::uint64_t other = engine().tx_manager().begin();
  {
    const auto databases = engine().databases_shared();
    Database* db = databases.find("d");
    ASSERT_NE(db, nullptr);
    auto r = db->replace(*db->catalog().get_table("t"), 0, "1",
                         {Value::from_int(1), Value::from_int(11)}, other);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, Database::WriteStatus::kDone);
  }
  EXPECT_EQ(sorted("SELECT * FROM t WHERE id = 1"), (Rows{{"1", "10"}}));
  EXPECT_EQ(message_of("UPDATE t SET qty = 1 WHERE id = 1"),
            "Error: Row 0 is locked by another transaction.");
  // DELETE skips a row another transaction has already stamped, as it does in scans.
  EXPECT_EQ(message_of("DELETE FROM t WHERE id = 1"), "Query OK. 0 rows deleted.");
  engine().tx_manager().commit_tx(other);
  EXPECT_EQ(message_of("UPDATE t SET qty = 12 WHERE id = 1"), "Query OK. 1 rows updated.");
  EXPECT_EQ(sorted("SELECT * FROM t"), (Rows{{"1", "12"}}));
}

TEST_F(DmlTest, FloatColumnsAreReachedByUpdateAndDeleteAsBySelect) {
  exec("CREATE TABLE p (id INT PRIMARY KEY, price FLOAT)");
  exec("INSERT INTO p VALUES (1, 10.0), (2, 10), (3, 0.1)");
  EXPECT_EQ(rows_of("SELECT * FROM p WHERE price = 10").size(), 2u);
  EXPECT_EQ(message_of("UPDATE p SET price = 11 WHERE price = 10"), "Query OK. 2 rows updated.");
  engine().flush_once();
  EXPECT_EQ(sorted("SELECT id FROM p WHERE price = 11"), (Rows{{"1"}, {"2"}}));
  // 0.1 is stored as the FLOAT nearest to it; the condition's 0.1 is read the same way.
  EXPECT_EQ(sorted("SELECT id FROM p WHERE price = 0.1"), (Rows{{"3"}}));
  EXPECT_EQ(message_of("DELETE FROM p WHERE price = 0.1"), "Query OK. 1 rows deleted.");
  EXPECT_EQ(message_of("DELETE FROM p WHERE price != 11"), "Query OK. 0 rows deleted.");
  EXPECT_EQ(sorted("SELECT id FROM p"), (Rows{{"1"}, {"2"}}));
}

// ---- Values in their column's type -----------------------------------------------------------

TEST_F(DmlTest, LiteralsAreStoredInTheirColumnsType) {
  exec("CREATE TABLE v (k INT PRIMARY KEY, i INT, f FLOAT, d DOUBLE, b BOOL, t TEXT, "
       "ts TIMESTAMP, u UUID)");
  const Value ts = Value::from_timestamp(*Timestamp::from_fields(2024, 1, 15, 10, 30, 0, 0));
  const std::string uuid = "550e8400-e29b-41d4-a716-446655440000";
  struct Case {
    std::string column;
    std::string literal;
    Value want;         // stored value, when accepted
    std::string error;  // the refusal, when not
  };
  const std::string big = "10000000000000000000000000000000000000000";  // 1e40: beyond FLOAT
  const std::vector<Case> cases = {
      {"i", "7", Value::from_int(7), ""},
      {"i", "NULL", Value(), ""},
      {"i", "7.5", {}, "Type mismatch: column 'i' is INT but the value 7.5 is Double"},
      {"i", "3000000000", {}, "Type mismatch: column 'i' is INT but the value 3000000000 is Double"},
      {"i", "'7'", {}, "Type mismatch: column 'i' is INT but the value 7 is Text"},
      {"i", "true", {}, "Type mismatch: column 'i' is INT but the value true is Bool"},
      {"f", "10", Value::from_float(10.0f), ""},
      {"f", "10.5", Value::from_float(10.5f), ""},
      {"f", "0.1", Value::from_float(0.1f), ""},
      {"f", "16777217", Value::from_float(16777216.0f), ""},
      {"f", big, {},
       "Type mismatch: column 'f' is FLOAT but the value " + Value::from_double(1e40).to_string() +
           " is out of its range"},
      {"f", "'x'", {}, "Type mismatch: column 'f' is FLOAT but the value x is Text"},
      {"d", "10", Value::from_double(10.0), ""},
      {"d", "2.5", Value::from_double(2.5), ""},
      {"d", "false", {}, "Type mismatch: column 'd' is DOUBLE but the value false is Bool"},
      {"b", "true", Value::from_bool(true), ""},
      {"b", "1", {}, "Type mismatch: column 'b' is BOOL but the value 1 is Int"},
      {"t", "'hi'", Value::from_text("hi"), ""},
      {"t", "'" + uuid + "'", Value::from_text(uuid), ""},
      {"t", "'2024-01-15'", Value::from_text("2024-01-15 00:00:00"), ""},
      {"t", "5", {}, "Type mismatch: column 't' is TEXT but the value 5 is Int"},
      {"ts", "'2024-01-15 10:30:00'", ts, ""},
      {"ts", "5", {}, "Type mismatch: column 'ts' is TIMESTAMP but the value 5 is Int"},
      {"u", "'" + uuid + "'", Value::from_uuid(uuid), ""},
      {"u", "'abc'", {}, "Type mismatch: column 'u' is UUID but the value abc is Text"},
      {"u", "5", {}, "Type mismatch: column 'u' is UUID but the value 5 is Int"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column + " <- " + c.literal);
    ++k;
    const std::string key = std::to_string(k);
    const std::string insert =
        "INSERT INTO v (k, " + c.column + ") VALUES (" + key + ", " + c.literal + ")";
    const std::string select = "SELECT " + c.column + " FROM v WHERE k = " + key;
    if (!c.error.empty()) {
      EXPECT_EQ(message_of(insert), c.error);
      EXPECT_TRUE(rows_of(select).empty());
      // UPDATE refuses the same value, with its own prefix.
      EXPECT_EQ(message_of("UPDATE v SET " + c.column + " = " + c.literal + " WHERE k = 0"),
                "Error: " + c.error);
      continue;
    }
    ASSERT_EQ(message_of(insert), "Inserted 1 rows");
    EXPECT_EQ(table_of(select).rows, (std::vector<ResultRow>{{c.want}}));
    ASSERT_EQ(message_of("UPDATE v SET " + c.column + " = " + c.literal + " WHERE k = " + key),
              "Query OK. 1 rows updated.");
    EXPECT_EQ(table_of(select).rows, (std::vector<ResultRow>{{c.want}}));
  }
  // The same values read back alike from the column files.
  const TableResult before = table_of("SELECT * FROM v");
  engine().flush_once();
  reopen_cleanly();
  const TableResult after = table_of("SELECT * FROM v");
  EXPECT_EQ(after.rows.size(), before.rows.size());
  for (const ResultRow& row : before.rows) {
    EXPECT_NE(std::find(after.rows.begin(), after.rows.end(), row), after.rows.end())
        << "row with key " << row[0].to_string() << " changed across the flush";
  }
}

// A table whose files cannot be written keeps its rows in memory and its records in the log,
// reports the failure once (not every cycle), and holds back nothing of the other tables: their
// records leave the log. Once the fault is gone it flushes and the log empties.
TEST_F(DmlTest, OneTableThatCannotFlushHoldsBackOnlyItsOwnLogRecords) {
  exec("CREATE TABLE good (id INT PRIMARY KEY, v TEXT)");
  exec("CREATE TABLE bad (id INT PRIMARY KEY, v TEXT)");
  const std::string bad_dir = data_dir() + "/d/bad";
  const std::string log = data_dir() + "/d/wal.log";
  std::filesystem::remove_all(bad_dir);
  std::ofstream(bad_dir) << "not a folder";  // every file of the table now fails to open

  exec("INSERT INTO bad VALUES (1, 'held')");
  const std::string text(1000, 'g');
  for (int batch = 0; batch < 10; ++batch) {
    std::string sql = "INSERT INTO good VALUES ";
    for (int i = 0; i < 500; ++i) {
      sql += (i ? ", (" : "(") + std::to_string(batch * 500 + i) + ", '" + text + "')";
    }
    exec(sql);
  }
  EXPECT_GT(*WAL::records_in(log), 3000u);  // all of it is in the log (but the buffer)...
  engine().flush_once();
  EXPECT_LT(*WAL::records_in(log), 64u);  // ...until only bad's records remain
  engine().flush_once();
  engine().flush_once();
  EXPECT_EQ(rows_of("SELECT v FROM bad"), (Rows{{"held"}}));
  EXPECT_EQ(rows_of("SELECT COUNT(*) FROM good"), (Rows{{"5000"}}));
  const auto count_lines = [&](std::string_view needle) {
    const auto errors = logged_errors();
    return std::count_if(errors.begin(), errors.end(), [&](const std::string& e) {
      return e.find(needle) != std::string::npos;
    });
  };
  EXPECT_EQ(count_lines("Flush failed d.bad: "), 1);
  EXPECT_EQ(count_lines("Flush failed d.bad (primary index): "), 1);
  EXPECT_EQ(count_lines("d.good"), 0);
  // A table dropped and created again need not wait for the failing table: an explicit flush
  // takes the dropped table's records out of the log at once.
  exec("CREATE TABLE tmp (id INT PRIMARY KEY)");
  exec("INSERT INTO tmp VALUES (1)");
  exec("DROP TABLE tmp");
  exec("CREATE TABLE tmp (id INT PRIMARY KEY)");
  EXPECT_TRUE(rows_of("SELECT * FROM tmp").empty());

  std::filesystem::remove(bad_dir);
  std::filesystem::create_directory(bad_dir);
  engine().flush_once();
  EXPECT_EQ(count_lines("Flush of d.bad succeeded again after "), 1);
  EXPECT_EQ(*WAL::records_in(log), 0u);
  reopen_after_crash();
  EXPECT_EQ(rows_of("SELECT v FROM bad"), (Rows{{"held"}}));
  EXPECT_EQ(rows_of("SELECT COUNT(*) FROM good"), (Rows{{"5000"}}));
}

// A column file that cannot be read fails the statement: no Null is ever shown or written in
// place of a stored value, nothing of the failed read is cached, and the data is intact once
// the file is back.
TEST_F(DmlTest, UnreadableColumnFileFailsStatementsAndInventsNothing) {
  exec("CREATE TABLE acct (id INT PRIMARY KEY, owner TEXT, bal INT)");
  exec("INSERT INTO acct VALUES (1, 'ann', 100), (2, 'bob', 200)");
  engine().flush_once();
  const std::string bal = data_dir() + "/d/acct/bal.bin";
  const std::string aside = bal + ".aside";
  std::filesystem::rename(bal, aside);
  {
    const auto databases = engine().databases_shared();
    databases.find("d")->evict_columns("acct");
  }
  const std::vector<std::string> statements = {
      "SELECT * FROM acct",
      "SELECT bal FROM acct WHERE id = 1",
      "SELECT id FROM acct WHERE bal = 100",
      "SELECT SUM(bal) FROM acct",
      "SELECT * FROM acct ORDER BY bal",
      "UPDATE acct SET owner = 'x'",
      "UPDATE acct SET bal = 0 WHERE id = 1",
      "DELETE FROM acct WHERE bal > 150",
  };
  for (const std::string& sql : statements) {
    const std::string m = message_of(sql);
    EXPECT_TRUE(m.starts_with("Error: IO Error " + bal + ": ")) << sql << " -> " << m;
  }
  // Statements that read no lost column still work.
  EXPECT_EQ(rows_of("SELECT owner FROM acct WHERE id = 2"), (Rows{{"bob"}}));
  std::filesystem::rename(aside, bal);
  EXPECT_EQ(sorted("SELECT * FROM acct"), (Rows{{"1", "ann", "100"}, {"2", "bob", "200"}}));
  reopen_cleanly();
  EXPECT_EQ(sorted("SELECT * FROM acct"), (Rows{{"1", "ann", "100"}, {"2", "bob", "200"}}));
}

// A log that cannot be read keeps its database closed, rather than opening it without the
// logged rows (which a later flush would then empty out of the log for good).
TEST_F(DmlTest, DatabaseWhoseLogCannotBeReadStaysClosed) {
  exec("CREATE TABLE t (id INT PRIMARY KEY)");
  exec("INSERT INTO t VALUES (1)");
  engine().flush_once();
  exec("INSERT INTO t VALUES (2)");
  ASSERT_TRUE(engine().databases_shared().find("d")->sync_log());
  crash_engine();
  const std::string log = data_dir() + "/d/wal.log";
  std::filesystem::rename(log, log + ".aside");
  std::filesystem::create_directory(log);
  open_engine();
  const std::string m = message_of("USE d");
  EXPECT_TRUE(m.starts_with("Error: Failed to load database: ")) << m;
  std::filesystem::remove(log);
  std::filesystem::rename(log + ".aside", log);
  exec("USE d");
  EXPECT_EQ(sorted("SELECT * FROM t"), (Rows{{"1"}, {"2"}}));
}

// A statement that never wrote its commit record (the process died first) is dropped whole by
// replay: none of its inserts, and none of its deletions, whose rows keep their keys even when
// an index saved meanwhile had already dropped them.
TEST_F(DmlTest, StatementsWithoutCommitRecordAreDroppedWholeAfterACrash) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, v TEXT)");
  exec("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  engine().flush_once();
  exec("INSERT INTO t VALUES (3, 'c')");
  const std::uint64_t cut = engine().tx_manager().begin();
  {
    const auto databases = engine().databases_shared();
    Database* db = databases.find("d");
    ASSERT_NE(db, nullptr);
    const TableSchema& schema = *db->catalog().get_table("t");
    // Half of a statement: two inserts and the deletion of row 1 (key 1), logged and applied
    // as the executors do, but no commit record.
    for (const int id : {4, 5}) {
      auto row = db->insert(schema, {Value::from_int(id), Value::from_text("x")}, cut);
      ASSERT_TRUE(row.ok());
      ASSERT_EQ(row->status, Database::WriteStatus::kDone);
    }
    auto stamped = db->erase(schema, 0, "1", cut);
    ASSERT_TRUE(stamped.ok());
    // As if the statement had committed: its key erasure reaches the index.
    db->settle(cut);
  }
  engine().flush_once();  // saves the index without key 1; the statement's rows wait
  ASSERT_TRUE(engine().databases_shared().find("d")->sync_log());
  reopen_after_crash();
  EXPECT_EQ(sorted("SELECT * FROM t"), (Rows{{"1", "a"}, {"2", "b"}, {"3", "c"}}));
  EXPECT_EQ(rows_of("SELECT v FROM t WHERE id = 1"), (Rows{{"a"}}));
  EXPECT_EQ(message_of("INSERT INTO t VALUES (1, 'again')"), "Duplicate PK: 1");
  EXPECT_EQ(message_of("INSERT INTO t VALUES (4, 'd')"), "Inserted 1 rows");
  EXPECT_EQ(message_of("UPDATE t SET v = 'A' WHERE id = 1"), "Query OK. 1 rows updated.");
  reopen_cleanly();
  EXPECT_EQ(sorted("SELECT * FROM t"),
            (Rows{{"1", "A"}, {"2", "b"}, {"3", "c"}, {"4", "d"}}));
}

// Serial numbers end at the largest INT: the next INSERT is refused, nothing wraps to a negative
// or reused number, also after a restart.
TEST_F(DmlTest, SerialNumbersNeverWrap) {
  exec("CREATE TABLE s (id SERIAL PRIMARY KEY, v TEXT)");
  exec("INSERT INTO s (v) VALUES ('first')");
  {
    const auto databases = engine().databases_shared();
    databases.find("d")->primary_index("s")->index.set_next_row_id(2147483646);
  }
  EXPECT_EQ(message_of("INSERT INTO s (v) VALUES ('a'), ('b'), ('c')"),
            "Serial limit reached: column 'id' cannot be numbered past 2147483647");
  EXPECT_EQ(sorted("SELECT * FROM s"),
            (Rows{{"1", "first"}, {"2147483646", "a"}, {"2147483647", "b"}}));
  reopen_cleanly();
  EXPECT_EQ(message_of("INSERT INTO s (v) VALUES ('d')"),
            "Serial limit reached: column 'id' cannot be numbered past 2147483647");
  reopen_after_crash();
  EXPECT_EQ(message_of("INSERT INTO s VALUES (0, 'e')"),
            "Serial limit reached: column 'id' cannot be numbered past 2147483647");
  // A key given by hand is still taken as it is.
  EXPECT_EQ(message_of("INSERT INTO s VALUES (5, 'by hand')"), "Inserted 1 rows");
  EXPECT_EQ(rows_of("SELECT COUNT(*) FROM s"), (Rows{{"4"}}));
}

TEST_F(DmlTest, TimestampTextsAreReadNeverReplaced) {
  exec("CREATE TABLE e (k INT PRIMARY KEY, at TIMESTAMP)");
  const Timestamp before = Timestamp::now_utc();
  exec("INSERT INTO e VALUES (1, 'now'), (2, 'NoW')");
  exec("INSERT INTO e (k) VALUES (3)");
  const Timestamp after = Timestamp::now_utc();
  const TableResult t = table_of("SELECT at FROM e");
  ASSERT_EQ(t.rows.size(), 3u);
  for (const ResultRow& row : t.rows) {
    ASSERT_EQ(row[0].kind(), Value::Kind::kTimestamp);
    EXPECT_LE(before, row[0].as_timestamp());
    EXPECT_LE(row[0].as_timestamp(), after);
  }
  // A text that is no date is refused, not taken for the current time; nothing is written.
  exec("INSERT INTO e VALUES (4, '2024-01-15 10:30:00')");
  expect_messages({
      {"INSERT INTO e VALUES (5, '2024-13-01')",
       "Type mismatch: column 'at' is TIMESTAMP but the value 2024-13-01 is Text"},
      {"INSERT INTO e VALUES (5, 'now'), (6, 'yesterday')",
       "Type mismatch: column 'at' is TIMESTAMP but the value yesterday is Text"},
      {"UPDATE e SET at = 'later' WHERE k = 4",
       "Error: Type mismatch: column 'at' is TIMESTAMP but the value later is Text"},
      {"UPDATE e SET at = '2024-02-30' WHERE k = 4",
       "Error: Type mismatch: column 'at' is TIMESTAMP but the value 2024-02-30 is Text"},
  });
  EXPECT_EQ(rows_of("SELECT at FROM e WHERE k = 4"), (Rows{{"2024-01-15 10:30:00"}}));
  EXPECT_EQ(rows_of("SELECT COUNT(*) FROM e"), (Rows{{"4"}}));
}

TEST_F(DmlTest, TypeMismatchInAnyRowWritesNoRow) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, qty INT)");
  EXPECT_EQ(message_of("INSERT INTO t VALUES (1, 1), (2, 2), (3, 'three')"),
            "Type mismatch: column 'qty' is INT but the value three is Text");
  EXPECT_TRUE(rows_of("SELECT * FROM t").empty());
  // A row of the wrong length ends the statement there, like any other failure.
  EXPECT_EQ(message_of("INSERT INTO t (id, qty) VALUES (1, 1), (2)"),
            "Column count mismatch. Expected 2, got 1");
  EXPECT_EQ(sorted("SELECT * FROM t"), (Rows{{"1", "1"}}));
}

TEST_F(DmlTest, MixedNumericLiteralsFlushAsTheirColumnsType) {
  exec("CREATE TABLE n (id INT PRIMARY KEY, f FLOAT, d DOUBLE, tail INT)");
  exec("INSERT INTO n VALUES (1, 10, 1, 100), (2, 2.5, 2.5, 200), (3, NULL, 3, 300)");
  engine().flush_once();
  exec("INSERT INTO n VALUES (4, 4, 4, 400)");
  engine().flush_once();
  EXPECT_EQ(sorted("SELECT * FROM n"), (Rows{{"1", "10", "1", "100"},
                                             {"2", "2.5", "2.5", "200"},
                                             {"3", "NULL", "3", "300"},
                                             {"4", "4", "4", "400"}}));
}

// ---- UPDATE and DELETE reach exactly the rows SELECT shows -----------------------------------

// Every column type, NULLs, flushed and memory rows: for each condition, UPDATE marks exactly the
// rows that SELECT with the same WHERE returns, and reports their number.
TEST_F(DmlTest, UpdateSelectsExactlyTheRowsSelectReturns) {
  exec("CREATE TABLE m (id INT PRIMARY KEY, i INT, f FLOAT, d DOUBLE, b BOOL, s TEXT, "
       "ts TIMESTAMP, u UUID, mark INT)");
  exec("INSERT INTO m VALUES (1, 1, 10, 10.0, TRUE, 'apple', '2024-01-01 00:00:00', "
       "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 0), "
       "(2, NULL, 0.1, 2.5, FALSE, '10', '2025-06-01 12:00:00', NULL, 0), "
       "(3, 3, NULL, NULL, NULL, NULL, NULL, 'b0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 0)");
  engine().flush_once();  // rows 1-3 in the column files, 4-6 in memory
  exec("INSERT INTO m VALUES (4, 7, 2.5, 0.1, TRUE, '', '2024-01-01 00:00:00', NULL, 0), "
       "(5, 10, 0, 10, NULL, 'banana', NULL, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 0), "
       "(6, NULL, 0.1, NULL, FALSE, '10.0', '2025-06-01 12:00:00', NULL, 0)");

  const std::vector<std::string> columns = {"i", "f", "d", "b", "s", "ts", "u"};
  const std::vector<std::string> literals = {"1", "7", "10", "10.0", "2.5", "0.1", "TRUE", "'apple'",
                                             "'10'", "''", "'2024-01-01 00:00:00'",
                                             "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "NULL"};
  const std::vector<std::string> ops = {"=", "!=", "<>", "<", ">", "<=", ">="};
  std::vector<std::string> conditions;
  for (const std::string& c : columns) {
    conditions.push_back(c + " IS NULL");
    conditions.push_back(c + " IS NOT NULL");
    for (const std::string& op : ops) {
      for (const std::string& lit : literals) conditions.push_back(c + " " + op + " " + lit);
    }
  }
  int nonempty = 0;
  for (const std::string& where : conditions) {
    SCOPED_TRACE(where);
    const Rows want = sorted("SELECT id FROM m WHERE " + where);
    const std::string m = message_of("UPDATE m SET mark = 1 WHERE " + where);
    EXPECT_EQ(m, want.empty() ? "Query OK. 0 rows affected."
                              : "Query OK. " + std::to_string(want.size()) + " rows updated.");
    EXPECT_EQ(sorted("SELECT id FROM m WHERE mark = 1"), want);
    if (!want.empty()) {
      ++nonempty;
      exec("UPDATE m SET mark = 0 WHERE mark = 1");
    }
  }
  EXPECT_GT(nonempty, 100);  // the cases reach rows, not only empty results
}

TEST_F(DmlTest, DeleteRemovesExactlyTheRowsSelectReturns) {
  struct Case {
    std::string where;
    Rows removed;
  };
  // FLOAT and DOUBLE columns are reachable; != never removes what = matches; IS NULL works.
  const Case cases[] = {
      {"d != 10", {{"2"}, {"4"}}},  // a NULL differs from every number under SELECT's rules
      {"d = 10", {{"1"}, {"3"}}},
      {"f = 0.1", {{"2"}}},
      {"f <= 0.1", {{"2"}}},
      {"d IS NULL", {{"4"}}},
      {"f IS NOT NULL", {{"1"}, {"2"}, {"3"}}},
      {"s = 10", {{"3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    exec("CREATE TABLE x (id INT PRIMARY KEY, f FLOAT, d DOUBLE, s TEXT)");
    exec("INSERT INTO x VALUES (1, 1.5, 10.0, 'a'), (2, 0.1, 2.5, 'b')");
    engine().flush_once();
    exec("INSERT INTO x VALUES (3, 7, 10, '10.0'), (4, NULL, NULL, NULL)");
    Rows all = sorted("SELECT id FROM x");
    ASSERT_EQ(sorted("SELECT id FROM x WHERE " + c.where), c.removed);
    EXPECT_EQ(message_of("DELETE FROM x WHERE " + c.where),
              "Query OK. " + std::to_string(c.removed.size()) + " rows deleted.");
    std::erase_if(all, [&](const auto& r) {
      return std::find(c.removed.begin(), c.removed.end(), r) != c.removed.end();
    });
    EXPECT_EQ(sorted("SELECT id FROM x"), all);
    reopen_cleanly();
    EXPECT_EQ(sorted("SELECT id FROM x"), all);
    exec("DROP TABLE x");
    engine().flush_once();
  }
}

}  // namespace
}  // namespace vorndb::sql
