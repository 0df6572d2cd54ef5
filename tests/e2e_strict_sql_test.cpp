// End-to-end tests of statements that must never do more than the user wrote: typos, unknown
// names, texts that are no date, names that cannot be stored, and backups taken for databases.
// Each is sent over TLS to a real server; each refusal must leave every table exactly as it
// was, also once the flusher has moved the rows to the column files and after a kill and
// restart. Where the statement is valid, the answer must be the right one: UPDATE and DELETE
// reach exactly the rows SELECT shows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "server_process.h"
#include "storage/wal.h"

namespace vorndb::e2e {
namespace {

struct Case {
  std::string sql;
  std::string want;  // the server's whole answer
};

class StrictSqlE2E : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    for (const std::string sql : {
             "CREATE DATABASE prod",
             "CREATE DATABASE shop",
             "USE shop",
             "CREATE TABLE acct (id INT PRIMARY KEY, owner TEXT, bal INT)",
             "INSERT INTO acct VALUES (1, 'ann', 100), (2, 'bob', 200), (3, 'cy', 300)",
             "CREATE TABLE items (id SERIAL PRIMARY KEY, name TEXT, qty INT)",
             "INSERT INTO items (name, qty) VALUES ('pen', 5), ('ink', 7)",
             "CREATE TABLE orders (id INT PRIMARY KEY, at TIMESTAMP)",
             "INSERT INTO orders VALUES (1, '2024-05-01 10:00:00')",
             "CREATE TABLE prices (id INT PRIMARY KEY, price DOUBLE, f FLOAT)",
             "INSERT INTO prices VALUES (1, 10.0, 0.1), (2, 2.5, 2.5), (3, 10, 0.1)",
         }) {
      const std::string answer = answer_text(server_.query(sql));
      ASSERT_TRUE(answer.starts_with("Query OK") || answer.starts_with("Inserted") ||
                  answer.starts_with("Database changed"))
          << sql << " -> " << answer;
    }
  }

  // Every table of shop as the server shows it, and the databases.
  std::vector<std::string> state() {
    std::vector<std::string> out;
    (void)server_.query("USE shop");
    for (const std::string table : {"acct", "items", "orders", "prices"}) {
      out.push_back(answer_text(server_.query("SELECT * FROM " + table + " ORDER BY id")));
    }
    out.push_back(answer_text(server_.query("SHOW DATABASES")));
    out.push_back(answer_text(server_.query("SHOW TABLES")));
    return out;
  }

  void expect_answers(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      EXPECT_EQ(answer_text(server_.query(c.sql)), c.want);
    }
  }

  // Waits until the flusher has moved every acknowledged change of shop to the column files:
  // more than one flusher cycle (200 ms; the log's buffer reaches the file in a cycle), then
  // until the log is empty.
  void wait_for_flush() {
    const auto began = std::chrono::steady_clock::now();
    wait_until([&] { return std::chrono::steady_clock::now() - began >= std::chrono::seconds(1); },
               std::chrono::seconds(2));
    const auto log = server_.data_dir() / "shop" / "wal.log";
    EXPECT_TRUE(wait_until([&] {
      const Result<std::uint64_t> records = WAL::records_in(log);
      return records && *records == 0;
    })) << "the log of shop was never emptied";
  }

  ServerProcess server_;
};

std::string unexpected(std::string_view token) {
  return "Syntax Err: Unexpected " + std::string(token) + " after the end of the statement";
}

TEST_F(StrictSqlE2E, TyposAndUnknownNamesAreRefusedAndChangeNothing) {
  const std::vector<std::string> before = state();
  const std::string long_name(252, 'c');
  expect_answers({
      // A statement is the whole text.
      {"DELETE FROM acct WHER id = 1", unexpected("Ident(\"WHER\")")},
      {"UPDATE acct SET bal = 0 owner = 'x' WHERE id = 1", unexpected("Ident(\"owner\")")},
      {"UPDATE acct SET owner = 'o'neil' WHERE id = 1", unexpected("Ident(\"neil\")")},
      {"UPDATE acct SET bal = 1e WHERE id = 1", unexpected("Ident(\"e\")")},
      {"DROP DATABASE prod-copy", unexpected("Operator(\"-\")")},
      {"DROP TABLE orders.old", unexpected("Period")},
      {"SELECT * FROM acct; DELETE FROM acct", unexpected("Keyword(Delete)")},
      {"DELETE FROM acct WHERE id = 1 | 2", "Syntax Err: Unexpected character \"|\" at character 31"},
      {"UPDATE acct SET owner = 'x WHERE id = 1",
       "Syntax Err: Unterminated string at character 25"},
      {"SELECT name AS FROM items", "Syntax Err: Expected alias after AS, got Keyword(From)"},
      {"SELECT qty * FROM items", "Syntax Err: Expected value"},
      {"SELECT items. FROM items", "Syntax Err: Expected column name after items."},
      {"SELECT name FROM items GROUP name", "Syntax Err: Expected Keyword(By), got Ident(\"name\")"},
      {"SELECT id FROM items JOIN acct ON items.id = acct.id",
       "Error: Column reference 'id' is ambiguous"},
      {"SELECT name FROM items, acct", unexpected("Comma")},
      {"UPDATE acct SET bal = bal / (id - 2)", "Error: Division by zero"},
      {"UPDATE acct SET bal = owner", "Error: Type mismatch: column 'bal' is INT but the value ann is Text"},
      {"DELETE FROM acct WHERE bal > 0 AND nosuch = 1",
       "Error: Column 'nosuch' not found in table 'acct'."},
      {"SELECT COUNT(*), qty FROM items",
       "Error: Column 'qty' must appear in GROUP BY or be used in an aggregate function"},
      {"SELECT qty / 0 AS q FROM items", "Error: Division by zero"},
      // Names must exist.
      {"SELECT nosuch FROM items", "Error: Column 'nosuch' not found in table 'items'."},
      {"SELECT * FROM items WHERE nosuch = 1", "Error: Column 'nosuch' not found in table 'items'."},
      {"SELECT * FROM items ORDER BY nosuch", "Error: Column 'nosuch' not found in table 'items'."},
      {"UPDATE acct SET bal = 0 WHERE nosuch = 1",
       "Error: Column 'nosuch' not found in table 'acct'."},
      {"DELETE FROM acct WHERE Id = 1", "Error: Column 'Id' not found in table 'acct'."},
      {"INSERT INTO items (nosuch) VALUES (1)", "Column 'nosuch' not found in table 'items'."},
      {"INSERT INTO acct VALUES (4, 'dee', 400, 'extra')", "Column count mismatch. Expected 3, got 4"},
      // Texts are read as dates or refused.
      {"INSERT INTO orders VALUES (2, '2024-13-01')",
       "Type mismatch: column 'at' is TIMESTAMP but the value 2024-13-01 is Text"},
      {"INSERT INTO orders VALUES (2, 'yesterday')",
       "Type mismatch: column 'at' is TIMESTAMP but the value yesterday is Text"},
      {"UPDATE orders SET at = 'soon' WHERE id = 1",
       "Error: Type mismatch: column 'at' is TIMESTAMP but the value soon is Text"},
      // Names that could not become file names.
      {"CREATE TABLE wide (id INT PRIMARY KEY, " + long_name + " TEXT)",
       "Error: Column name '" + long_name + "' is too long (252 bytes; at most 64)."},
      {"CREATE DATABASE " + long_name,
       "Error: Database name '" + long_name + "' is too long (252 bytes; at most 64)."},
  });
  EXPECT_EQ(state(), before);
  wait_for_flush();
  EXPECT_EQ(state(), before);
  ASSERT_TRUE(server_.restart());
  EXPECT_EQ(state(), before);
  EXPECT_FALSE(std::filesystem::exists(server_.data_dir() / "shop" / "wide"));
}

// Valid statements get the right answer: UPDATE and DELETE act on exactly the rows SELECT
// returns for the same WHERE, in memory and in the column files, DOUBLE and FLOAT included.
TEST_F(StrictSqlE2E, UpdateAndDeleteReachExactlyWhatSelectShows) {
  auto rows = [&](const std::string& where) {
    return answer_text(server_.query("SELECT id FROM prices WHERE " + where + " ORDER BY id"));
  };
  const std::string ids_1_3 = R"({"data":[["1"],["3"]],"headers":["id"],"type":"table"})";
  const std::string id_2 = R"({"data":[["2"]],"headers":["id"],"type":"table"})";
  EXPECT_EQ(rows("price = 10"), ids_1_3);
  EXPECT_EQ(rows("price != 10"), id_2);
  EXPECT_EQ(rows("f = 0.1"), ids_1_3);
  wait_for_flush();
  expect_answers({
      {"UPDATE prices SET f = 0.5 WHERE f = 0.1", "Query OK. 2 rows updated."},
      {"DELETE FROM prices WHERE price != 10", "Query OK. 1 rows deleted."},
      {"SELECT * FROM prices ORDER BY id",
       R"({"data":[["1","10","0.5"],["3","10","0.5"]],"headers":["id","price","f"],"type":"table"})"},
      {"INSERT INTO orders VALUES (2, 'now')", "Inserted 1 rows"},
      {"SELECT COUNT(*) FROM orders WHERE at IS NOT NULL",
       R"j({"data":[["2"]],"headers":["COUNT(*)"],"type":"table"})j"},
  });
  wait_for_flush();
  ASSERT_TRUE(server_.restart());
  (void)server_.query("USE shop");
  EXPECT_EQ(answer_text(server_.query("SELECT * FROM prices ORDER BY id")),
            R"({"data":[["1","10","0.5"],["3","10","0.5"]],"headers":["id","price","f"],"type":"table"})");
}

// A backup keeps its name: CREATE DATABASE of it is refused, and it stays listed and restorable.
TEST_F(StrictSqlE2E, BackupNamesAreNotTakenByDatabases) {
  expect_answers({
      {"BACKUP 'x'", "Backup Successful.\nLocation: x"},
      {"CREATE DATABASE x", "Error: 'x' is the name of a backup; choose another name."},
      {"USE x", "Error: Unknown database 'x'."},
      {"USE shop", "Database changed to 'shop'."},
      {"DELETE FROM acct", "Query OK. 3 rows deleted."},
  });
  const std::string listed = answer_text(server_.query("SHOW BACKUPS"));
  EXPECT_NE(listed.find("\"x\""), std::string::npos) << listed;
  const std::string restored = answer_text(server_.query("RESTORE 'x'"));
  EXPECT_TRUE(restored.starts_with("Restore complete.")) << restored;
  EXPECT_EQ(answer_text(server_.query("SELECT COUNT(*) FROM acct")),
            R"j({"data":[["3"]],"headers":["COUNT(*)"],"type":"table"})j");
}

}  // namespace
}  // namespace vorndb::e2e
