// The codes of statement outcomes, read from what the engine really answers: each case runs a
// statement and checks the code its message gets, so an engine text that changes without its
// rule fails here.
#include "sql/engine/outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/engine/test_support.h"

namespace vorndb::sql {
namespace {

// gtest builds a new fixture object for each TEST_F, and with it a new engine on its own data
// directory, so rows, tables and users that one test adds never reach another.
class OutcomeTest : public testing::EngineFixture {
 protected:
  void SetUp() override {
    // The order matters: USE selects shop for the admin session that runs the rest, and item must
    // exist before line can reference it. Later cases collide with or count on the rows with id 1
    // and 2.
    for (const char* sql : {"CREATE DATABASE shop", "USE shop",
                            "CREATE TABLE item (id INT PRIMARY KEY, name TEXT, qty INT)",
                            "CREATE TABLE real (id INT PRIMARY KEY, f FLOAT)",
                            "CREATE TABLE line (id INT PRIMARY KEY, item INT FOREIGN KEY REFERENCES item(id))",
                            "INSERT INTO item VALUES (1, 'apple', 3), (2, 'pear', 4)",
                            "CREATE USER bob WITH PASSWORD 'pw'", "BACKUP 'snap'"}) {
      const MessageOutcome o = classify_message(message_of(sql));
      // A fatal failure in SetUp makes gtest skip the test body, so no case runs on a half-built
      // database.
      ASSERT_FALSE(o.failed()) << sql << ": " << message_of(sql);
    }
  }
};

TEST_F(OutcomeTest, SuccessesCarryTheRowsTheyChanged) {
  struct Case {
    std::string sql;
    std::optional<std::uint64_t> rows;
  };
  // The cases run in order on one database, so the counts depend on earlier ones: ids 3 and 4 come
  // from the first INSERT, which is why id > 2 matches two rows. The backup snap2 is taken while
  // other exists and restored before other is dropped.
  const std::vector<Case> cases = {
      {"INSERT INTO item VALUES (3, 'fig', 1), (4, 'kiwi', 2)", 2},
      {"UPDATE item SET qty = 9 WHERE id > 2", 2},
      {"UPDATE item SET qty = 9 WHERE id > 100", 0},
      {"DELETE FROM item WHERE id = 4", 1},
      {"DELETE FROM item WHERE id = 400", 0},
      {"CREATE TABLE other (id INT PRIMARY KEY)", std::nullopt},
      {"USE shop", std::nullopt},
      {"GRANT READ ON DATABASE shop TO bob", std::nullopt},
      {"BACKUP 'snap2'", std::nullopt},
      {"RESTORE 'snap2'", std::nullopt},
      {"DROP TABLE other", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string text = message_of(c.sql);
    const MessageOutcome o = classify_message(text);
    EXPECT_FALSE(o.failed()) << text;
    // An optional holding 0 is not equal to an empty one, so a change that matched no row stays
    // distinct from a statement that reports no count.
    EXPECT_EQ(o.rows_affected, c.rows) << text;
  }
}

TEST_F(OutcomeTest, EveryFailureFamilyHasItsCode) {
  // The session of bob is filled in by hand, so he is in shop without a USE; this test grants him
  // nothing, hence 42501 for his INSERT. The other session sets no current_db, for the 3D000 case
  // on item.
  Session bob;
  bob.user = "bob";
  bob.current_db = "shop";
  Session nobody_selected;
  nobody_selected.user = "admin";
  struct Case {
    std::string sql;
    std::string code;
    Session* session = nullptr;
  };
  // Cases without a session share the admin's, so the failed USE nowhere must leave shop selected:
  // the later SELECTs on item expect their own codes, not 3D000.
  const std::vector<Case> cases = {
      {"SELEC 1", "42601"},
      {"INSERT INTO item VALUES (1, 'again', 1)", "23505"},
      {"INSERT INTO line VALUES (1, 99)", "23503"},
      {"INSERT INTO item VALUES (5, 'x', 'many')", "42804"},
      {"INSERT INTO item VALUES (5, 'x', 1, 2)", "42601"},
      {"INSERT INTO real VALUES (1, 1" + std::string(40, '0') + ")", "22003"},
      {"SELECT * FROM nope", "42P01"},
      {"DROP TABLE nope", "42P01"},
      {"SELECT nope FROM item", "42703"},
      {"INSERT INTO item (id, id) VALUES (1, 2)", "42701"},
      {"CREATE TABLE item (id INT PRIMARY KEY)", "42P07"},
      {"CREATE DATABASE shop", "42P04"},
      {"CREATE USER bob WITH PASSWORD 'x'", "42710"},
      {"DROP USER carol", "42704"},
      {"RESTORE 'nosuch'", "42704"},
      {"CREATE TABLE two (a INT PRIMARY KEY, b INT PRIMARY KEY)", "42P16"},
      {"USE nowhere", "3D000"},
      {"DROP DATABASE nowhere", "3D000"},
      {"SELECT * FROM item", "3D000", &nobody_selected},
      {"INSERT INTO item VALUES (9, 'x', 1)", "42501", &bob},
      {"DROP USER admin", "42501"},
      {"SELECT * FROM item WHERE qty + 1", "42883"},
      {"SELECT COUNT(*), name FROM item", "42803"},
      {"SELECT qty / 0 AS q FROM item", "22012"},
      {"SELECT 2147483647 + 1", "22003"},
      {"SELECT name + 1 AS n FROM item", "42804"},
      {"SELECT nope(1) AS n", "42601"},
      {"BACKUP 'a/b'", "42602"},
      {"BACKUP 'shop'", "42710"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string text = c.session ? message_of(c.sql, *c.session) : message_of(c.sql);
    EXPECT_EQ(classify_message(text).error_code, c.code) << text;
  }
}

TEST(Outcome, TextsWithoutARuleAndNamesHoldingRuleWordsAreFailures) {
  struct Case {
    std::string text;
    std::string code;
  };
  // The first quoted case is matched as "Error: Table '' does not exist", so the earlier Access
  // Denied rule finds nothing and "' does not exist" gives 42P01. In the next one Query OK. does
  // not open the text, so the success check passes it by.
  const std::vector<Case> cases = {
      // Never success by default.
      {"Something new went wrong", "42000"},
      {"", "42000"},
      // A quoted name holding the words of another rule does not change the code.
      {"Error: Table 'Access Denied' does not exist", "42P01"},
      {"Error: Table 'Query OK.' already exists.", "42P07"},
      // A value after a known opening is never read for rules.
      {"Duplicate PK: Access Denied", "23505"},
      {"FK Violation: IO Error -> t.c", "23503"},
      {"Subquery failed: Error: Table 'x' does not exist", "42P01"},
      {"Critical: WAL Error: No space left on device", "58030"},
      {"Error: Parameter $2 has no value: 1 parameter was given.", "07001"},
      // Successes are only the known forms.
      {"Query OK. 3 rows deleted.", ""},
      {"Inserted 0 rows", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_message(c.text).error_code, c.code);
  }
}

}  // namespace
}  // namespace vorndb::sql
