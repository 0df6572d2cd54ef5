/*
 * Checks what SELECT gives back: headings, rows, row order and error texts. A test builds tables
 * through SQL, decides with flush_once which rows lie in the column files and which stay in
 * memory, and then compares query results with literal expectations or with a small model kept in
 * the test. Many checks run inside in_memory_and_flushed, so one set of expectations has to hold
 * for both places a row can be in. The snapshot tests go below SQL: they open transactions on the
 * transaction manager, and pass an earlier snapshot to handle_select or insert a row under a
 * transaction that is still running.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sql/commands/commands.h"
#include "sql/commands/conditions.h"
#include "sql/engine/test_support.h"
#include "sql/parser/parser.h"

namespace vorndb::sql {
namespace {

using testing::EngineFixture;
using Rows = std::vector<std::vector<std::string>>;

// GoogleTest builds a new fixture object for each TEST_F, so the constructor runs again before
// each test and the tests can reuse table names such as t, p and o. That CREATE DATABASE succeeds
// each time relies on EngineFixture starting without a database d.
class SelectTest : public EngineFixture {
 protected:
  // The database has to exist before USE can select it. The table statements in the tests name no
  // database, so they depend on this selection.
  SelectTest() {
    exec("CREATE DATABASE d");
    exec("USE d");
  }

  // Runs a statement that must succeed.
  void exec(std::string_view sql) {
    // Only the beginning of the message is compared, so a row count or other detail after it goes
    // unchecked. The check is an EXPECT: a failed setup statement is reported with its SQL and the
    // test carries on, which can cause further failures below it. Look at the first one.
    const std::string m = message_of(sql);
    EXPECT_TRUE(m.starts_with("Query OK") || m.starts_with("Inserted") ||
                m.starts_with("Database changed"))
        << sql << " -> " << m;
  }

  // Orders rows as texts, column by column, so "10" comes before "9" and expected rows have to be
  // written in that order. Use it where the row order is not what is being tested; by_id gives
  // numeric order instead.
  Rows sorted(std::string_view sql) {
    Rows rows = rows_of(sql);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The one value of a one-row, one-column result.
  Value single(std::string_view sql) {
    const TableResult t = table_of(sql);
    // The shape is checked before the cell is read, since rows[0][0] on an empty result would be
    // undefined. After a mismatch the caller gets a Null and goes on; the recorded failure still
    // fails the test, even where Null is the value the caller expects.
    if (t.rows.size() != 1 || t.rows[0].size() != 1) {
      ADD_FAILURE() << "expected one value from: " << sql;
      return Value();
    }
    return t.rows[0][0];
  }

  // Runs a SELECT with a snapshot the caller took earlier (as a statement that began then).
  TableResult select_with(std::string_view sql, const TxSnapshot& snapshot) {
    Parser parser(sql);
    auto parsed = parser.parse();
    EXPECT_TRUE(parsed.ok()) << sql;
    if (!parsed.ok()) return {};
    // The pointer looks into the parsed statement held by the local parsed, so parsed must stay
    // alive until handle_select has returned.
    const auto* select = std::get_if<Select>(&*parsed);
    EXPECT_NE(select, nullptr) << sql;
    if (select == nullptr) return {};
    // Calling the handler directly is what lets the caller's snapshot be used. A statement sent
    // through message_of or rows_of has no parameter for one.
    ExecResult r = handle_select(engine(), admin(), *select, snapshot);
    if (auto* t = std::get_if<TableResult>(&r)) return std::move(*t);
    ADD_FAILURE() << "expected a table from: " << sql;
    return {};
  }
};

// Turns Values into the same text form that rows_of compares. A Null becomes the text NULL here,
// so a Null and a stored text 'NULL' cannot be told apart in Rows; compare Values where that
// matters.
Rows texts(const std::vector<ResultRow>& rows) {
  Rows out;
  for (const ResultRow& row : rows) {
    std::vector<std::string> line;
    for (const Value& v : row) line.push_back(v.to_string());
    out.push_back(std::move(line));
  }
  return out;
}

// Rows ordered by the number in their first column (updated rows move to new positions).
Rows by_id(Rows rows) {
  // The ids are compared as numbers, so 2 comes before 10. The first column must hold an integer:
  // stoll throws on other text, and at(0) throws on an empty row. Because the sort is stable, two
  // rows with the same id would stay side by side and show up as a duplicate in the comparison.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::stoll(a.at(0)) < std::stoll(b.at(0));
  });
  return rows;
}

// ---- Result and error texts -----------------------------------------------------------------

TEST_F(SelectTest, GivesEveryErrorText) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, v INT)");
  exec("INSERT INTO t VALUES (1, 10)");
  struct Case {
    std::string sql;
    std::string want;
  };
  // A quoted item whose text holds a parenthesis is taken as an aggregate when it stands alone.
  // The name is what precedes the parenthesis, opening quote included, in upper case: 'median(v)'
  // is reported as 'MEDIAN and 'count(v)' as 'COUNT, which is no known function. In ' total ( v )
  // ' the space after the quote stays and the one before the parenthesis goes. A missing or
  // misplaced closing parenthesis gives the syntax text. The column is checked before the
  // function, so 'median(nosuch)' reports the column, and Id does not match id.
  const Case cases[] = {
      {"SELECT * FROM nope", "Error: Table 'nope' does not exist"},
      {"SELECT COUNT(*) FROM nope", "Error: Table 'nope' does not exist"},
      {"SELECT SUM(nosuch) FROM t", "Column 'nosuch' not found"},
      {"SELECT COUNT(nosuch) FROM t", "Column 'nosuch' not found"},
      {"SELECT '(v' FROM t", "Invalid aggregate syntax"},
      {"SELECT 'x)(v' FROM t", "Invalid aggregate syntax"},
      {"SELECT 'median(v)' FROM t", "Unsupported aggregate: 'MEDIAN"},
      {"SELECT ' total ( v ) ' FROM t", "Unsupported aggregate: ' TOTAL"},
      {"SELECT 'count(v)' FROM t", "Unsupported aggregate: 'COUNT"},
      {"SELECT 'median(nosuch)' FROM t", "Column 'nosuch' not found"},
      {"SELECT 'count(Id)' FROM t", "Column 'Id' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(message_of(c.sql), c.want);
  }

  // Two different states with two different texts: a session that has chosen no database, and one
  // whose chosen name is not a loaded database. The table t exists in d, so neither message can
  // come from the table lookup.
  Session no_db;
  no_db.user = "admin";
  EXPECT_EQ(message_of("SELECT * FROM t", no_db), "Error: No database selected.");
  Session not_open;
  not_open.user = "admin";
  not_open.current_db = "ghost";
  EXPECT_EQ(message_of("SELECT * FROM t", not_open), "Error: Database not loaded");
}

TEST_F(SelectTest, SelectWithoutTableReadsLiteralsWithoutADatabase) {
  Session no_db;
  no_db.user = "admin";
  const TableResult t = table_of("SELECT 1, 'a', 2.5, TRUE, NULL, x, \"hi\", 1 + 2, "
                                 "2147483648, false, 007",
                                 no_db);
  // Headings follow the parsed item rather than the typed text: "hi" is shown in single quotes,
  // false in upper case, and 1 + 2 as its result 3. The digits 007 are kept although the value is
  // 7. The bare name x has no table to refer to and becomes a text. 2147483648 is one above the
  // largest INT, so it becomes a DOUBLE.
  EXPECT_EQ(t.headers, (std::vector<std::string>{"1", "'a'", "2.5", "TRUE", "NULL", "x", "'hi'",
                                                 "3", "2147483648", "FALSE", "007"}));
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0],
            (ResultRow{Value::from_int(1), Value::from_text("a"), Value::from_double(2.5),
                       Value::from_bool(true), Value(), Value::from_text("x"),
                       Value::from_text("hi"), Value::from_int(3),
                       Value::from_double(2147483648.0), Value::from_bool(false),
                       Value::from_int(7)}));
  // A sum that is not of two INTs is an expression, computed (it used to be the text
  // "1.5 + 2"), and one beyond INT is an error (it used to wrap).
  const TableResult sum = table_of("SELECT 1.5 + 2", no_db);
  // Here the heading keeps the expression, unlike the sum of two INTs above, whose heading was its
  // result.
  EXPECT_EQ(sum.headers, (std::vector<std::string>{"1.5 + 2"}));
  EXPECT_EQ(sum.rows, (std::vector<ResultRow>{{Value::from_double(3.5)}}));
  EXPECT_EQ(message_of("SELECT 2147483647 + 1", no_db),
            "Error: Value out of range: the result 2147483648 does not fit in INT");
}

// Table e has never held a row, while gone has held three and lost them all. Both must look the
// same to a reader, so scans and aggregates may not count rows that are merely marked as deleted
// or take values from them.
TEST_F(SelectTest, EmptyTableGivesHeadingsAndZeroAggregates) {
  exec("CREATE TABLE e (id INT PRIMARY KEY, v INT, name TEXT)");
  exec("CREATE TABLE gone (id INT PRIMARY KEY, v INT)");
  exec("INSERT INTO gone VALUES (1, 5), (2, 6)");
  // The flush between the two inserts puts ids 1 and 2 in the column files and leaves id 3 in
  // memory, so the DELETE has to reach rows in both places.
  engine().flush_once();
  exec("INSERT INTO gone VALUES (3, 7)");
  exec("DELETE FROM gone");
  in_memory_and_flushed([&] {
    for (const std::string table : {"e", "gone"}) {
      SCOPED_TRACE(table);
      const TableResult all = table_of("SELECT * FROM " + table);
      EXPECT_EQ(all.headers.front(), "id");
      EXPECT_TRUE(all.rows.empty());
      const TableResult count = table_of("SELECT COUNT(*) FROM " + table);
      EXPECT_EQ(count.headers, std::vector<std::string>{"COUNT(*)"});
      EXPECT_EQ(count.rows, std::vector<ResultRow>{ResultRow{Value::from_int(0)}});
      EXPECT_EQ(single("SELECT COUNT(v) FROM " + table), Value::from_int(0));
      // With nothing to add up or compare, these four give the DOUBLE 0 on an INT column, not Null
      // as standard SQL would. MAX of a TEXT column without values gives Null instead, as
      // MinAndMaxOfOrderedTypesGiveTheirValues shows.
      for (const std::string fn : {"SUM", "AVG", "MIN", "MAX"}) {
        EXPECT_EQ(single("SELECT " + fn + "(v) FROM " + table), Value::from_double(0)) << fn;
      }
    }
    EXPECT_EQ(table_of("SELECT * FROM e").headers, (std::vector<std::string>{"id", "v", "name"}));
  });
}

TEST_F(SelectTest, ProjectionKeepsTextsAsWrittenAndRefusesUnknownNames) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, v INT, name TEXT)");
  exec("INSERT INTO t VALUES (1, 10, 'a'), (2, 20, 'b')");
  in_memory_and_flushed([&] {
    const TableResult t = table_of("SELECT name, id, name FROM t");
    // Naming a column twice is allowed and gives it twice, in the order written and not in the
    // order of the table.
    EXPECT_EQ(t.headers, (std::vector<std::string>{"name", "id", "name"}));
    EXPECT_EQ(texts(t.rows), (Rows{{"a", "1", "a"}, {"b", "2", "b"}}));
    // A literal of the list is its value on every row.
    const TableResult lit = table_of("SELECT id, 'x', 7, NULL, '(' FROM t");
    EXPECT_EQ(lit.headers, (std::vector<std::string>{"id", "'x'", "7", "NULL", "'('"}));
    EXPECT_EQ(texts(lit.rows),
              (Rows{{"1", "x", "7", "NULL", "("}, {"2", "x", "7", "NULL", "("}}));
    // A name the table lacks, anywhere, refuses the statement instead of inventing NULLs or
    // dropping rows; so does an aggregate beside other items.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"SELECT name, nosuch, id FROM t", "Error: Column 'nosuch' not found in table 't'."},
        {"SELECT ID FROM t", "Error: Column 'ID' not found in table 't'."},
        {"SELECT user FROM t", "Error: Column 'USER' not found in table 't'."},
        {"SELECT * FROM t ORDER BY nosuch", "Error: Column 'nosuch' not found in table 't'."},
        {"SELECT COUNT(*), v FROM t",
         "Error: Column 'v' must appear in GROUP BY or be used in an aggregate function"},
        {"SELECT COUNT(*), SUM(nosuch) FROM t", "Error: Column 'nosuch' not found in table 't'."},
        {"SELECT SUM(nosuch) FROM t", "Column 'nosuch' not found"},
    };
    // The text for an unknown column depends on the rest of the list: SUM(nosuch) alone gives the
    // short form, and beside COUNT(*) it gives the long form that names the table. The unquoted
    // word user is reported in upper case, while ID is reported as typed because column names are
    // case-sensitive.
    for (const auto& [sql, want] : refused) EXPECT_EQ(message_of(sql), want) << sql;
    EXPECT_EQ(rows_of("SELECT * FROM t"), (Rows{{"1", "10", "a"}, {"2", "20", "b"}}));
  });
}

// ---- Conditions ------------------------------------------------------------------------------

TEST_F(SelectTest, FloatColumnMatchesIntegerLiteralLoosely) {
  // Row 1 holds the same number as a FLOAT and as a text, row 2 a text that is no number, and row
  // 4 only Nulls besides its key. Together they show which pairs of types are compared as numbers.
  exec("CREATE TABLE f (id INT PRIMARY KEY, x FLOAT, t TEXT)");
  exec("INSERT INTO f VALUES (1, 10.0, '10'), (2, 10.5, 'abc'), (3, 9, '9.5'), (4, NULL, NULL)");
  in_memory_and_flushed([&] {
    EXPECT_EQ(sorted("SELECT id FROM f WHERE x = 10"), (Rows{{"1"}}));
    EXPECT_EQ(sorted("SELECT id FROM f WHERE x = 10.5"), (Rows{{"2"}}));
    EXPECT_EQ(sorted("SELECT id FROM f WHERE x = '10'"), (Rows{{"1"}}));
    EXPECT_EQ(sorted("SELECT id FROM f WHERE x >= 10"), (Rows{{"1"}, {"2"}}));
    // Against a number the text column is compared by numeric value: '10' and '9.5' are above 9,
    // although as text '10' would sort before '9'. The text 'abc' and the Null do not match.
    EXPECT_EQ(sorted("SELECT id FROM f WHERE t > 9"), (Rows{{"1"}, {"3"}}));
    EXPECT_EQ(sorted("SELECT id FROM f WHERE t = 'abc'"), (Rows{{"2"}}));
    EXPECT_EQ(sorted("SELECT id FROM f WHERE x IS NULL"), (Rows{{"4"}}));
    EXPECT_EQ(sorted("SELECT id FROM f WHERE x IS NOT NULL"), (Rows{{"1"}, {"2"}, {"3"}}));
    // Equality with NULL finds the Null row, and != 10 in the next check includes it too. Standard
    // SQL would return neither, so a change towards its rules would alter the results of existing
    // queries.
    EXPECT_EQ(sorted("SELECT id FROM f WHERE x = NULL"), (Rows{{"4"}}));
    EXPECT_EQ(sorted("SELECT id FROM f WHERE x != 10"), (Rows{{"2"}, {"3"}, {"4"}}));
  });
}

// The table holds all eight combinations of a, b and c. The ids count up with c changing fastest,
// so id 4 is (0, 2, 3), id 6 is (1, 0, 3) and id 8 is (1, 2, 3). The nonzero values differ between
// the columns, so a condition applied to the wrong column gives wrong rows instead of passing by
// chance.
TEST_F(SelectTest, AndBindsTighterThanOrAndParenthesesGroup) {
  exec("CREATE TABLE g (id INT PRIMARY KEY, a INT, b INT, c INT)");
  struct Row3 {
    int id, a, b, c;
  };
  std::vector<Row3> rows;
  int id = 0;
  for (int a : {0, 1}) {
    for (int b : {0, 2}) {
      for (int c : {0, 3}) rows.push_back({++id, a, b, c});
    }
  }
  // Half the rows reach the column files before the rest is inserted.
  for (const Row3& r : rows) {
    exec("INSERT INTO g VALUES (" + std::to_string(r.id) + ", " + std::to_string(r.a) + ", " +
         std::to_string(r.b) + ", " + std::to_string(r.c) + ")");
    if (r.id == 4) engine().flush_once();
  }
  // Pairs a condition text with the same logic written in C++, where && also binds tighter than
  // ||, so the expected rows do not depend on the parser under test.
  struct Case {
    std::string where;
    std::function<bool(const Row3&)> want;
  };
  // The first two cases differ only in parentheses: a = 1 OR b = 2 AND c = 3 gives ids 4 to 8, and
  // (a = 1 OR b = 2) AND c = 3 gives 4, 6 and 8. The cases with id bring in the primary key: row 8
  // has a = 1, so id = 8 AND a = 0 must come back empty even though the key is found.
  const Case cases[] = {
      {"a = 1 OR b = 2 AND c = 3", [](const Row3& r) { return r.a == 1 || (r.b == 2 && r.c == 3); }},
      {"(a = 1 OR b = 2) AND c = 3", [](const Row3& r) { return (r.a == 1 || r.b == 2) && r.c == 3; }},
      {"a = 1 AND b = 2 OR c = 3", [](const Row3& r) { return (r.a == 1 && r.b == 2) || r.c == 3; }},
      {"a = 1 AND (b = 2 OR c = 3)", [](const Row3& r) { return r.a == 1 && (r.b == 2 || r.c == 3); }},
      {"a = 1 OR b = 2", [](const Row3& r) { return r.a == 1 || r.b == 2; }},
      {"a = 1 AND b = 2 AND c = 3", [](const Row3& r) { return r.a == 1 && r.b == 2 && r.c == 3; }},
      {"(a = 1 AND b = 2) AND c = 0", [](const Row3& r) { return r.a == 1 && r.b == 2 && r.c == 0; }},
      {"((a = 0)) OR (b = 2 AND (c = 3 OR a = 1))",
       [](const Row3& r) { return r.a == 0 || (r.b == 2 && (r.c == 3 || r.a == 1)); }},
      {"b = 2 AND c = 3 OR a = 1 AND c = 0",
       [](const Row3& r) { return (r.b == 2 && r.c == 3) || (r.a == 1 && r.c == 0); }},
      {"id = 8 OR id = 1", [](const Row3& r) { return r.id == 8 || r.id == 1; }},
      {"id = 8 AND a = 0", [](const Row3&) { return false; }},
      {"a = 1 AND id = 6", [](const Row3& r) { return r.id == 6; }},
  };
  in_memory_and_flushed([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.where);
      Rows want;
      for (const Row3& r : rows) {
        if (c.want(r)) want.push_back({std::to_string(r.id)});
      }
      // The rows are compared unsorted, so they must come in insertion order. For id = 8 OR id = 1
      // that means 1 and then 8, whatever order the conditions are written in.
      EXPECT_EQ(rows_of("SELECT id FROM g WHERE " + c.where), want);
      EXPECT_EQ(single("SELECT COUNT(*) FROM g WHERE " + c.where),
                Value::from_int(static_cast<int>(want.size())));
    }
  });
}

// The names are checked even where the answer seems settled without them: v = 10 already holds for
// row 1 before OR nosuch = 1 is looked at, and id = 1 could be answered from the key alone.
TEST_F(SelectTest, ConditionOnUnknownColumnOrOperatorIsRefused) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, v INT)");
  exec("INSERT INTO t VALUES (1, 10), (2, 20)");
  in_memory_and_flushed([&] {
    for (const std::string where : {"nosuch = 1", "v = 10 OR nosuch = 1", "nosuch IS NULL",
                                    "id = 1 AND nosuch = 1", "(v = 10) OR (ID = 1)"}) {
      SCOPED_TRACE(where);
      // The search is case-sensitive, so only the last condition, with ID in capitals, expects
      // that name; id = 1 AND nosuch = 1 still expects nosuch.
      const std::string column = where.find("ID") != std::string::npos ? "ID" : "nosuch";
      const std::string want = "Error: Column '" + column + "' not found in table 't'.";
      EXPECT_EQ(message_of("SELECT * FROM t WHERE " + where), want);
      EXPECT_EQ(message_of("SELECT COUNT(*) FROM t WHERE " + where), want);
    }
    // An operator that is not a comparison is refused, not taken as false for every row.
    EXPECT_EQ(message_of("SELECT * FROM t WHERE v + 10"),
              "Error: Operator '+' is not a comparison.");
    // A condition that is valid by itself, id = 2, does not rescue the statement.
    EXPECT_EQ(message_of("SELECT id FROM t WHERE v ! 10 OR id = 2"),
              "Error: Operator '!' is not a comparison.");
  });
}

// Every operator against targets of each kind gives the same rows through the typed scans of
// the column files as the rules give for the stored Values, whichever condition of the list it
// is and whether the list is AND-only or not.
TEST_F(SelectTest, TypedScansAgreeWithTheConditionRules) {
  exec("CREATE TABLE s (k INT PRIMARY KEY, i INT, f FLOAT, d DOUBLE, t TEXT, b BOOL)");
  // These rows and the map stored describe the same data twice, as SQL and as Values; change both
  // together. Row r of the list is element r of each vector. The fractions .5 and .25 are exact in
  // binary, so no rounding blurs the comparison. Column f holds 1000000 where d holds 123456789.5,
  // because a FLOAT has too few digits for the latter.
  const std::vector<std::string> literals = {
      "(1, 0, 0, 0, '10', TRUE)",         "(2, 1, 0.5, 0.5, 'abc', FALSE)",
      "(3, 5, 10, 10, '9.5', TRUE)",      "(4, 10, 10.25, 10.25, '', NULL)",
      "(5, NULL, NULL, NULL, NULL, NULL)", "(6, 2147483647, 1000000, 123456789.5, 'inf', FALSE)",
      "(7, 3, 5, 5, '5.0', TRUE)",
  };
  // The stored values by column, in row order.
  const std::map<std::string, std::vector<Value>> stored = {
      {"i",
       {Value::from_int(0), Value::from_int(1), Value::from_int(5), Value::from_int(10), Value(),
        Value::from_int(2147483647), Value::from_int(3)}},
      {"f",
       {Value::from_float(0), Value::from_float(0.5f), Value::from_float(10),
        Value::from_float(10.25f), Value(), Value::from_float(1000000.0f), Value::from_float(5)}},
      {"d",
       {Value::from_double(0), Value::from_double(0.5), Value::from_double(10),
        Value::from_double(10.25), Value(), Value::from_double(123456789.5), Value::from_double(5)}},
      {"t",
       {Value::from_text("10"), Value::from_text("abc"), Value::from_text("9.5"),
        Value::from_text(""), Value(), Value::from_text("inf"), Value::from_text("5.0")}},
      {"b",
       {Value::from_bool(true), Value::from_bool(false), Value::from_bool(true), Value(), Value(),
        Value::from_bool(false), Value::from_bool(true)}},
  };
  // The text goes into the SQL, and the value is what the condition is expected to use for it.
  // 3000000000 is beyond INT and therefore stands as the DOUBLE 3e9.
  struct Target {
    std::string text;
    Value value;
  };
  const std::vector<Target> targets = {
      {"5", Value::from_int(5)},          {"10", Value::from_int(10)},
      {"10.25", Value::from_double(10.25)}, {"0.5", Value::from_double(0.5)},
      {"'10'", Value::from_text("10")},   {"'abc'", Value::from_text("abc")},
      {"'inf'", Value::from_text("inf")}, {"NULL", Value()},
      {"TRUE", Value::from_bool(true)},   {"3000000000", Value::from_double(3e9)},
  };
  const std::vector<std::string> ops = {"=", "!=", "<", ">", "<=", ">="};

  // The lambda check captures this counter by reference, so a call after another insert_copy
  // expects the rows of both copies without further changes.
  std::size_t copies = 0;
  auto check = [&] {
    for (const auto& [column, values] : stored) {
      for (const std::string& op : ops) {
        for (const Target& target : targets) {
          const std::string cond = column + " " + op + " " + target.text;
          SCOPED_TRACE(cond);
          // Serves as the reference: the rules are applied to one stored Value at a time, with no
          // table or file involved. The queries below must select the same rows.
          const PreparedCondition prepared(Op::from_str(op), target.value);
          Rows want;
          for (std::size_t copy = 0; copy < copies; ++copy) {
            for (std::size_t r = 0; r < values.size(); ++r) {
              if (prepared.matches(values[r])) {
                want.push_back({std::to_string(copy * 100 + r + 1)});
              }
            }
          }
          EXPECT_EQ(rows_of("SELECT k FROM s WHERE " + cond), want);
          // The condition k > 0 holds for all rows and k < 0 for none, so neither changes the
          // answer. They only move the tested condition to second place, once in an AND list and
          // once in a list with OR.
          EXPECT_EQ(rows_of("SELECT k FROM s WHERE k > 0 AND " + cond), want);
          EXPECT_EQ(rows_of("SELECT k FROM s WHERE k < 0 OR " + cond), want);
        }
      }
      for (const std::string is : {"IS NULL", "IS NOT NULL"}) {
        SCOPED_TRACE(column + " " + is);
        Rows want;
        for (std::size_t copy = 0; copy < copies; ++copy) {
          for (std::size_t r = 0; r < values.size(); ++r) {
            // For IS NOT NULL the right-hand side is false, so this keeps the values whose
            // is_null() is false; one line covers both operators.
            if (values[r].is_null() == (is == "IS NULL")) {
              want.push_back({std::to_string(copy * 100 + r + 1)});
            }
          }
        }
        EXPECT_EQ(rows_of("SELECT k FROM s WHERE " + column + " " + is), want);
      }
    }
  };
  auto insert_copy = [&] {
    for (const std::string& row : literals) {
      // Keys of copy n are n * 100 + 1, n * 100 + 2, ...
      std::string shifted = row;
      // Splits a literal at its first comma: "(3, 5, 10, ..." gives key 3 and the rest ", 5, 10,
      // ...". With one copy already stored the key becomes 103, which is what check computes as 1
      // * 100 + 2 + 1 for the row at index 2.
      const std::size_t comma = shifted.find(',');
      const int key = std::stoi(shifted.substr(1, comma - 1)) + static_cast<int>(copies) * 100;
      exec("INSERT INTO s VALUES (" + std::to_string(key) + shifted.substr(comma));
    }
    // Raised only after the loop, since the keys of the copy being inserted are built from the
    // number of copies before it.
    ++copies;
  };
  insert_copy();
  in_memory_and_flushed(check);
  // The first copy has been flushed by the call above, so this one is alone in memory and a single
  // query has to join results from both places.
  insert_copy();
  SCOPED_TRACE("one copy in the column files, one in memory");
  check();
}

// ---- Primary key -----------------------------------------------------------------------------

TEST_F(SelectTest, PrimaryKeyLookupFindsRowsInMemoryAndInColumnFiles) {
  exec("CREATE TABLE p (id INT PRIMARY KEY, name TEXT)");
  exec("CREATE TABLE q (k TEXT PRIMARY KEY, n INT)");
  exec("INSERT INTO p VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  exec("INSERT INTO q VALUES (\"O'Brien\", 1), ('plain', 2), ('1.0', 3)");
  // Ids 1 to 3 are now in the column files; 4 and 5 follow in memory. The lookups below therefore
  // have to find keys in either place.
  engine().flush_once();
  exec("INSERT INTO p VALUES (4, 'd'), (5, 'e')");
  exec("INSERT INTO q VALUES ('later', 5)");
  in_memory_and_flushed([&] {
    EXPECT_EQ(rows_of("SELECT * FROM p WHERE id = 3"), (Rows{{"3", "c"}}));  // flushed first
    EXPECT_EQ(rows_of("SELECT * FROM p WHERE id = 5"), (Rows{{"5", "e"}}));
    // The literal need not have the type of the key: 3.0 and '3' both find the INT key 3.
    EXPECT_EQ(rows_of("SELECT * FROM p WHERE id = 3.0"), (Rows{{"3", "c"}}));
    EXPECT_EQ(rows_of("SELECT * FROM p WHERE id = '3'"), (Rows{{"3", "c"}}));
    EXPECT_TRUE(rows_of("SELECT * FROM p WHERE id = 99").empty());
    // Finding the key does not end the work; the rest of the list is still applied to the row that
    // was found. The next check names the key second, which must make no difference.
    EXPECT_TRUE(rows_of("SELECT * FROM p WHERE id = 3 AND name = 'x'").empty());
    EXPECT_EQ(rows_of("SELECT * FROM p WHERE name = 'd' AND id = 4"), (Rows{{"4", "d"}}));
    EXPECT_EQ(rows_of("SELECT * FROM p WHERE id = 4 OR id = 1"), (Rows{{"1", "a"}, {"4", "d"}}));
    EXPECT_EQ(single("SELECT COUNT(*) FROM p WHERE id = 2"), Value::from_int(1));
    // A key holding a quote is found by its exact text.
    EXPECT_EQ(rows_of("SELECT n FROM q WHERE k = \"O'Brien\""), (Rows{{"1"}}));
    EXPECT_EQ(rows_of("SELECT n FROM q WHERE k = 'plain'"), (Rows{{"2"}}));
    EXPECT_EQ(rows_of("SELECT n FROM q WHERE k = 'later'"), (Rows{{"5"}}));
    // Shows that the quote is part of the key and is not dropped when keys are compared.
    EXPECT_TRUE(rows_of("SELECT n FROM q WHERE k = 'OBrien'").empty());
    // A numeric text key matches loosely, like any other condition.
    EXPECT_EQ(rows_of("SELECT n FROM q WHERE k = '1'"), (Rows{{"3"}}));
    EXPECT_EQ(rows_of("SELECT n FROM q WHERE k = 1"), (Rows{{"3"}}));
  });
}

TEST_F(SelectTest, OlderSnapshotStillSeesItsVersions) {
  exec("CREATE TABLE p (id INT PRIMARY KEY, v INT)");
  exec("INSERT INTO p VALUES (1, 10), (2, 20), (3, 30)");
  engine().flush_once();
  exec("INSERT INTO p VALUES (4, 40)");

  // The transaction and its snapshot must come before the changes below, or the old versions would
  // not be what the snapshot sees. The transaction stays open until the last check.
  const std::uint64_t old_tx = engine().tx_manager().begin();
  const TxSnapshot old_snapshot = engine().tx_manager().create_snapshot(old_tx);
  exec("UPDATE p SET v = 21 WHERE id = 2");  // a flushed row
  exec("UPDATE p SET v = 41 WHERE id = 4");  // a memory row
  exec("INSERT INTO p VALUES (5, 50)");
  exec("DELETE FROM p WHERE id = 1");

  // The index names the new versions; the old snapshot finds its own by scanning.
  EXPECT_EQ(texts(select_with("SELECT v FROM p WHERE id = 2", old_snapshot).rows), (Rows{{"20"}}));
  EXPECT_EQ(texts(select_with("SELECT v FROM p WHERE id = 4", old_snapshot).rows), (Rows{{"40"}}));
  EXPECT_TRUE(select_with("SELECT v FROM p WHERE id = 5", old_snapshot).rows.empty());
  // Reads the table as it was: row 1 is there despite the DELETE, rows 2 and 4 have their old
  // values, and row 5 is absent.
  EXPECT_EQ(texts(select_with("SELECT v FROM p", old_snapshot).rows),
            (Rows{{"10"}, {"20"}, {"30"}, {"40"}}));
  // The old snapshot counts 20, 30 and 40. A scan that took the present versions would find 21,
  // 30, 41 and 50 and give 4.
  EXPECT_EQ(texts(select_with("SELECT COUNT(*) FROM p WHERE v > 15", old_snapshot).rows),
            (Rows{{"3"}}));
  EXPECT_EQ(rows_of("SELECT v FROM p WHERE id = 2"), (Rows{{"21"}}));
  EXPECT_EQ(rows_of("SELECT v FROM p WHERE id = 4"), (Rows{{"41"}}));
  EXPECT_EQ(rows_of("SELECT v FROM p WHERE id = 5"), (Rows{{"50"}}));
  // Sorted because updated rows move to new positions, so the scan order no longer follows the
  // ids.
  EXPECT_EQ(sorted("SELECT v FROM p"), (Rows{{"21"}, {"30"}, {"41"}, {"50"}}));
  engine().tx_manager().commit_tx(old_tx);
}

TEST_F(SelectTest, RowOfARunningTransactionIsInvisible) {
  exec("CREATE TABLE p (id INT PRIMARY KEY, v INT)");
  exec("INSERT INTO p VALUES (1, 10)");
  const std::uint64_t writer = engine().tx_manager().begin();
  {
    // The row is inserted under the id of the writer, which leaves it stored but uncommitted. The
    // enclosing braces end the life of what databases_shared returned before the next query runs,
    // and db must not be used after them.
    const auto databases = engine().databases_shared();
    Database* db = databases.find("d");
    // ASSERT leaves the test at once, so a missing database is reported here and not dereferenced
    // on the next line.
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->insert(*db->catalog().get_table("p"), {Value::from_int(2), Value::from_int(20)}, writer).ok());
  }
  EXPECT_EQ(rows_of("SELECT v FROM p"), (Rows{{"10"}}));
  EXPECT_EQ(single("SELECT COUNT(*) FROM p WHERE v > 0"), Value::from_int(1));
  // Nothing is inserted again: the commit alone makes the stored row visible to statements that
  // begin after it.
  engine().tx_manager().commit_tx(writer);
  EXPECT_EQ(rows_of("SELECT v FROM p"), (Rows{{"10"}, {"20"}}));
}

// The same two guarantees once the flusher has run in between: a flush must not make a row
// visible to a snapshot that could not see it before (the row of a transaction still running,
// or a version written after an older snapshot was taken).
TEST_F(SelectTest, FlushKeepsUnfinishedAndLaterRowsInvisible) {
  exec("CREATE TABLE p (id INT PRIMARY KEY, v INT)");
  exec("INSERT INTO p VALUES (1, 10), (2, 20)");
  // Puts rows 1 and 2 in the column files before the snapshot is taken, so the update of row 2
  // replaces a version that is already on file.
  engine().flush_once();

  const std::uint64_t old_tx = engine().tx_manager().begin();
  const TxSnapshot old_snapshot = engine().tx_manager().create_snapshot(old_tx);
  exec("UPDATE p SET v = 21 WHERE id = 2");
  exec("INSERT INTO p VALUES (3, 30)");
  const std::uint64_t writer = engine().tx_manager().begin();
  {
    const auto databases = engine().databases_shared();
    Database* db = databases.find("d");
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->insert(*db->catalog().get_table("p"), {Value::from_int(4), Value::from_int(40)}, writer).ok());
  }
  // This flush happens while both transactions are open. At this point the table holds the old and
  // new versions of row 2, the later row 3, and row 4 of the running writer.
  engine().flush_once();

  EXPECT_EQ(texts(select_with("SELECT v FROM p", old_snapshot).rows), (Rows{{"10"}, {"20"}}));
  EXPECT_EQ(texts(select_with("SELECT v FROM p WHERE id = 2", old_snapshot).rows), (Rows{{"20"}}));
  // Three readers, three answers: the old snapshot saw 10 and 20, a new statement sees 10, 21 and
  // 30, and once the writer commits 40 joins them. Row 4 was flushed before that commit, so being
  // on file must not hide it for good.
  EXPECT_EQ(sorted("SELECT v FROM p"), (Rows{{"10"}, {"21"}, {"30"}}));
  engine().tx_manager().commit_tx(writer);
  engine().tx_manager().commit_tx(old_tx);
  EXPECT_EQ(sorted("SELECT v FROM p"), (Rows{{"10"}, {"21"}, {"30"}, {"40"}}));
}

// ---- Deleted and updated rows ------------------------------------------------------------------

// Deletions and updates of rows in the column files and in memory, before and after each flush
// and after a restart: every query path gives exactly the live rows.
TEST_F(SelectTest, DeletedRowsAndOldVersionsNeverReappear) {
  exec("CREATE TABLE t (id INT PRIMARY KEY, v INT, tag TEXT)");
  std::map<int, int> model;  // id -> v
  for (int id = 1; id <= 20; ++id) {
    // Since 37 and 50 share no factor, ids 1 to 20 get twenty different values; id 3 gets 111 % 50
    // = 11 and id 4 gets 148 % 50 = 48.
    model[id] = (id * 37) % 50;
    exec("INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(model[id]) + ", 'r" +
         std::to_string(id) + "')");
  }
  // Reads the model at the time of the call, so the model has to be brought in line with the SQL
  // before each call. The same rows are then asked for by plain scan, aggregate, filter, key and
  // sort.
  auto check = [&] {
    Rows all;
    long long sum = 0;
    for (const auto& [id, v] : model) {
      all.push_back({std::to_string(id), std::to_string(v)});
      sum += v;
    }
    EXPECT_EQ(by_id(rows_of("SELECT id, v FROM t")), all);
    EXPECT_EQ(single("SELECT COUNT(*) FROM t"), Value::from_int(static_cast<int>(model.size())));
    EXPECT_EQ(single("SELECT COUNT(v) FROM t"), Value::from_int(static_cast<int>(model.size())));
    EXPECT_EQ(single("SELECT SUM(v) FROM t"), Value::from_double(static_cast<double>(sum)));
    Rows big;
    for (const auto& [id, v] : model) {
      if (v > 30) big.push_back({std::to_string(id)});
    }
    EXPECT_EQ(by_id(rows_of("SELECT id FROM t WHERE v > 30")), big);
    // The conditions on id are true for all rows here and false for all in the next check, so the
    // answer must stay the same while the shape of the list changes.
    EXPECT_EQ(by_id(rows_of("SELECT id FROM t WHERE v > 30 AND id > 0")), big);
    EXPECT_EQ(by_id(rows_of("SELECT id FROM t WHERE v > 30 OR id < 0")), big);
    EXPECT_EQ(single("SELECT COUNT(*) FROM t WHERE v > 30"),
              Value::from_int(static_cast<int>(big.size())));
    // Goes beyond the live ids on purpose: deleted keys must give no row, and 31 and 32 have never
    // been inserted.
    for (int id = 1; id <= 32; ++id) {
      SCOPED_TRACE(id);
      const auto it = model.find(id);
      const Rows want = it == model.end() ? Rows{} : Rows{{std::to_string(it->second)}};
      EXPECT_EQ(rows_of("SELECT v FROM t WHERE id = " + std::to_string(id)), want);
    }
    std::vector<std::pair<int, int>> by_v;  // (v, id), ties in id order
    for (const auto& [id, v] : model) by_v.emplace_back(v, id);
    std::stable_sort(by_v.begin(), by_v.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    Rows top;
    for (std::size_t i = 0; i < 3 && i < by_v.size(); ++i) top.push_back({std::to_string(by_v[i].second)});
    // The first check expects ids 25, 5 and 12 with 2000, 1002 and 1001. After 25 is deleted, id 4
    // with 48 moves up to third place. No ties reach the top three; with a larger LIMIT the
    // model's tie order by id could differ from the table's, because id 3 is inserted again behind
    // id 9 with the same value 33.
    EXPECT_EQ(rows_of("SELECT id FROM t ORDER BY v DESC LIMIT 3"), top);
  };

  engine().flush_once();
  // Rows in the column files.
  exec("DELETE FROM t WHERE id = 3");
  exec("DELETE FROM t WHERE id = 7");
  exec("UPDATE t SET v = 1000 WHERE id = 5");
  exec("UPDATE t SET v = 1001 WHERE id = 12");
  model.erase(3);
  model.erase(7);
  model[5] = 1000;
  model[12] = 1001;
  // Rows in memory.
  for (int id = 21; id <= 30; ++id) {
    model[id] = id;
    exec("INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(id) + ", 'm')");
  }
  exec("DELETE FROM t WHERE id = 22");
  exec("UPDATE t SET v = 2000 WHERE id = 25");
  exec("UPDATE t SET v = 1002 WHERE id = 5");  // the new version of a flushed row, again
  model.erase(22);
  model[25] = 2000;
  model[5] = 1002;
  // A deleted key inserted again is a new row.
  exec("INSERT INTO t VALUES (3, 33, 'again')");
  model[3] = 33;

  in_memory_and_flushed(check);
  // By now the rows inserted or updated in memory have been flushed, so this DELETE and the UPDATE
  // after it act on the column files again.
  exec("DELETE FROM t WHERE id = 25");
  exec("UPDATE t SET v = 3 WHERE id = 3");
  model.erase(25);
  model[3] = 3;
  in_memory_and_flushed(check);
  restart_engine();
  // The database is selected again before the first query on the restarted engine. The model is
  // unchanged, so whatever check finds now must have survived the restart.
  exec("USE d");
  SCOPED_TRACE("after a restart");
  check();
}

// A table spanning several scan blocks, with deletions and updates in some of them: the typed
// block scans, the runs of rows without deletions and the bounded heap agree with a model.
TEST_F(SelectTest, ScansAcrossManyBlocksSkipDeletedRows) {
  exec("CREATE TABLE big (id INT PRIMARY KEY, v INT, x DOUBLE)");
  std::map<int, int> model;  // id -> v, x is v + 0.5
  // The map is ordered by id, but a query without ORDER BY returns rows by position. The two agree
  // only until the first update, so this list records the positions separately.
  std::vector<int> order;    // ids in position order
  auto insert_range = [&](int from, int to) {
    for (int start = from; start < to; start += 1000) {
      std::string sql = "INSERT INTO big VALUES ";
      for (int id = start; id < std::min(to, start + 1000); ++id) {
        // The factor 7919 shares no factor with 10007 and the ids stay below 10007, so no two rows
        // get the same v. The ORDER BY checks therefore have no ties, and the expected slices are
        // unambiguous. For id 2 this gives 15838 % 10007 = 5831.
        const int v = static_cast<int>((static_cast<long long>(id) * 7919) % 10007);
        if (id != start) sql += ", ";
        sql += "(" + std::to_string(id) + ", " + std::to_string(v) + ", " + std::to_string(v) + ".5)";
        model[id] = v;
        order.push_back(id);
      }
      exec(sql);
    }
  };
  // The id must still be in the list: find would otherwise return end(), and erasing that is
  // undefined behaviour.
  auto erase = [&](int id) {
    model.erase(id);
    order.erase(std::find(order.begin(), order.end(), id));
  };
  insert_range(0, 9000);
  engine().flush_once();
  // These ids lie at both ends of the first 9000 rows and next to the multiples of 4096, where a
  // scan that works in blocks is most likely to miscount.
  for (int id : {0, 1, 4095, 4096, 4100, 8191, 8999}) {
    exec("DELETE FROM big WHERE id = " + std::to_string(id));
    erase(id);
  }
  exec("UPDATE big SET v = 20000, x = 20000.5 WHERE id = 4097");
  // An update writes a new version at the end, so in the model the id leaves its old place and is
  // added behind the others. This has to come before ids 9000 and up are inserted, to match the
  // order of the SQL.
  erase(4097);
  model[4097] = 20000;
  order.push_back(4097);
  insert_range(9000, 9500);
  exec("DELETE FROM big WHERE id = 9001");
  erase(9001);

  auto check = [&] {
    long long sum = 0;
    // The start values lie outside the data: no v is negative or near 1 << 30, so the first row
    // replaces both.
    int lo = 1 << 30, hi = -1;
    for (const auto& [id, v] : model) {
      sum += v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    EXPECT_EQ(single("SELECT COUNT(*) FROM big"), Value::from_int(static_cast<int>(model.size())));
    EXPECT_EQ(single("SELECT SUM(v) FROM big"), Value::from_double(static_cast<double>(sum)));
    EXPECT_EQ(single("SELECT MIN(v) FROM big"), Value::from_double(lo));
    EXPECT_EQ(single("SELECT MAX(x) FROM big"), Value::from_double(hi + 0.5));
    EXPECT_EQ(single("SELECT COUNT(x) FROM big"), Value::from_int(static_cast<int>(model.size())));
    struct Filtered {
      std::string where;
      std::function<bool(int)> keep;
    };
    // The predicates see only v. For x >= 9000 that is enough because x is v + 0.5 with a whole v:
    // 8999 gives 8999.5 and fails, 9000 gives 9000.5 and passes.
    const Filtered filters[] = {
        {"v > 5000", [](int v) { return v > 5000; }},
        {"v < 100", [](int v) { return v < 100; }},
        {"x >= 9000", [](int v) { return v >= 9000; }},
        {"v != 7", [](int v) { return v != 7; }},
        {"v > 10 AND v < 9990", [](int v) { return v > 10 && v < 9990; }},
    };
    for (const Filtered& f : filters) {
      SCOPED_TRACE(f.where);
      long long count = 0, fsum = 0;
      for (const auto& [id, v] : model) {
        if (f.keep(v)) {
          ++count;
          fsum += v;
        }
      }
      EXPECT_EQ(single("SELECT COUNT(*) FROM big WHERE " + f.where),
                Value::from_int(static_cast<int>(count)));
      EXPECT_EQ(single("SELECT SUM(v) FROM big WHERE " + f.where),
                Value::from_double(static_cast<double>(fsum)));
    }
    Rows rare;
    // Walks the positions and not the map, because the query has no ORDER BY. Id 4097, now with v
    // = 20000, is expected after 8998 and before 9000.
    for (int id : order) {
      if (model[id] > 9990 || model[id] < 3) rare.push_back({std::to_string(id)});
    }
    EXPECT_EQ(rows_of("SELECT id FROM big WHERE v > 9990 OR v < 3"), rare);
    Rows slice;
    // The slice is chosen to straddle the deletions. Ids 0 and 1 are gone, so position 4090 holds
    // id 4092. The expected ids are 4092 to 4094, 4098, 4099 and 4101 to 4105, so OFFSET and LIMIT
    // must count live rows only.
    for (std::size_t i = 4090; i < 4100; ++i) slice.push_back({std::to_string(order[i])});
    EXPECT_EQ(rows_of("SELECT id FROM big LIMIT 10 OFFSET 4090"), slice);
    std::vector<std::pair<int, int>> by_v;  // (v, id) in position order
    for (int id : order) by_v.emplace_back(model[id], id);
    std::stable_sort(by_v.begin(), by_v.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    Rows top;
    for (std::size_t i = 2; i < 7; ++i) top.push_back({std::to_string(by_v[i].second)});
    EXPECT_EQ(rows_of("SELECT id FROM big ORDER BY v DESC LIMIT 5 OFFSET 2"), top);
    std::stable_sort(by_v.begin(), by_v.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Rows bottom;
    for (std::size_t i = 0; i < 3; ++i) bottom.push_back({std::to_string(by_v[i].second)});
    // Sorting by x must give the order of v, since x is v plus a constant; this runs the same
    // comparison on a DOUBLE column.
    EXPECT_EQ(rows_of("SELECT id FROM big ORDER BY x LIMIT 3"), bottom);
  };
  in_memory_and_flushed(check);
}

// ---- ORDER BY, LIMIT, OFFSET -------------------------------------------------------------------

// Columns cached before a flush are extended with the flushed rows rather than re-read; what
// readers see must equal what the files give after a restart, for every column type, with
// Nulls, deleted rows and rows of several flushes.
TEST_F(SelectTest, CachedColumnsExtendedByFlushesEqualTheFiles) {
  exec("CREATE TABLE x (id INT PRIMARY KEY, i INT, f FLOAT, d DOUBLE, b BOOL, s TEXT, "
       "u UUID, t TIMESTAMP)");
  // The lowest f is 0.5 for id 0, so the condition holds for all rows and only makes the query
  // read through a filter.
  const std::string all = "SELECT id, i, f, d, b, s, u, t FROM x WHERE f > 0";
  Rows seen;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int base = round * 10;
    for (int k = base; k < base + 4; ++k) {
      const std::string n = std::to_string(k);
      // The remainders spread Nulls differently over the columns. For k = 12 the row is (12, NULL,
      // 12.5, NULL, true, 'text 12', a UUID ending in 2, '2024-01-04 10:00:00'). The result of k %
      // 10 keeps the UUID at its fixed length, and 1 + k % 9 gives a one-digit day from 1 to 9.
      exec("INSERT INTO x VALUES (" + n + ", " + (k % 3 == 0 ? "NULL" : n) + ", " + n +
           ".5, " + (k % 2 == 0 ? "NULL" : n + ".25") + ", " +
           (k % 2 == 0 ? "true" : "false") + ", " + (k % 4 == 1 ? "NULL" : "'text " + n + "'") +
           ", '550e8400-e29b-41d4-a716-44665544000" + std::to_string(k % 10) +
           "', '2024-01-0" + std::to_string(1 + k % 9) + " 10:00:00')");
    }
    // Done before the flush, so the flushed batch contains a deleted row and a replaced version.
    // One of the four new rows is lost per round, which leaves the 3 * (round + 1) rows expected
    // below.
    exec("DELETE FROM x WHERE id = " + std::to_string(base + 1));
    exec("UPDATE x SET s = 'changed' WHERE id = " + std::to_string(base + 2));
    (void)rows_of(all);  // loads every column into the cache
    // The query before this line must stay before it: the columns have to be in the cache already
    // when the flush adds rows to them.
    engine().flush_once();
    seen = by_id(rows_of(all));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(3 * (round + 1)));
    // The condition id >= 0 excludes nothing, so the sum without a filter and the one with a
    // filter have to agree, Nulls in i included.
    EXPECT_EQ(single("SELECT SUM(i) FROM x").to_string(),
              single("SELECT SUM(i) FROM x WHERE id >= 0").to_string());
  }
  restart_engine();
  exec("USE d");
  // After the restart nothing cached is left to answer from, so this result comes from the files
  // and is compared with the last one seen before.
  EXPECT_EQ(by_id(rows_of(all)), seen);
}

// By position the values are 5, 1, 4 in the column files and 2, 3 in memory. Cases without ORDER
// BY slice that sequence, and the others slice 1 to 5.
TEST_F(SelectTest, OrderLimitAndOffsetSliceSortedRows) {
  exec("CREATE TABLE o (id INT PRIMARY KEY, v INT)");
  exec("INSERT INTO o VALUES (1, 5), (2, 1), (3, 4)");
  engine().flush_once();
  exec("INSERT INTO o VALUES (4, 2), (5, 3)");
  struct Case {
    std::string tail;
    Rows want;
  };
  // OFFSET is applied before LIMIT: ORDER BY v DESC LIMIT 2 OFFSET 1 skips 5 and returns 4 and 3.
  // 18446744073709551615 is the largest unsigned 64-bit number, so adding an OFFSET of 1 to it
  // would wrap to 0; the case still expects the four rows after the first.
  const Case cases[] = {
      {"ORDER BY v LIMIT 2 OFFSET 1", {{"2"}, {"3"}}},
      {"ORDER BY v DESC LIMIT 2 OFFSET 1", {{"4"}, {"3"}}},
      {"ORDER BY v", {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}}},
      {"ORDER BY v ASC OFFSET 3", {{"4"}, {"5"}}},
      {"ORDER BY v DESC", {{"5"}, {"4"}, {"3"}, {"2"}, {"1"}}},
      {"ORDER BY v LIMIT 0", {}},
      {"ORDER BY v LIMIT 10", {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}}},
      {"ORDER BY v LIMIT 2 OFFSET 4", {{"5"}}},
      {"ORDER BY v OFFSET 5", {}},
      {"ORDER BY v LIMIT 3 OFFSET 9", {}},
      {"LIMIT 2", {{"5"}, {"1"}}},
      {"LIMIT 2 OFFSET 2", {{"4"}, {"2"}}},
      {"OFFSET 4", {{"3"}}},
      {"LIMIT 0", {}},
      {"OFFSET 99", {}},
      {"WHERE v > 1 ORDER BY v DESC LIMIT 1", {{"5"}}},
      {"LIMIT 18446744073709551615 OFFSET 1", {{"1"}, {"4"}, {"2"}, {"3"}}},
      {"ORDER BY v LIMIT 18446744073709551615 OFFSET 18446744073709551615", {}},
  };
  in_memory_and_flushed([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.tail);
      EXPECT_EQ(rows_of("SELECT v FROM o " + c.tail), c.want);
    }
    EXPECT_EQ(message_of("SELECT v FROM o ORDER BY nosuch LIMIT 2 OFFSET 1"),
              "Error: Column 'nosuch' not found in table 'o'.");
    // Aggregates ignore ORDER BY, LIMIT and OFFSET.
    EXPECT_EQ(single("SELECT COUNT(*) FROM o ORDER BY v LIMIT 0 OFFSET 3"), Value::from_int(5));
  });
}

// Guards the point where rows enter the set kept for LIMIT. If rows that satisfy only a = 1 were
// let in, the values 1 and 2 would take both places, and 10 and 20 would be lost.
TEST_F(SelectTest, LimitWithSeveralConditionsKeepsRowsSatisfyingAll) {
  exec("CREATE TABLE h (id INT PRIMARY KEY, a INT, b INT, v INT)");
  // Small v: only a = 1 holds. Larger v: both hold.
  int id = 0;
  for (int v = 1; v <= 6; ++v) {
    exec("INSERT INTO h VALUES (" + std::to_string(++id) + ", 1, 0, " + std::to_string(v) + ")");
  }
  engine().flush_once();
  // The flush after 10 leaves 40 and 10 in the column files and 30 and 20 in memory, so the two
  // smallest matches come from different places.
  for (int v : {40, 10, 30, 20}) {
    exec("INSERT INTO h VALUES (" + std::to_string(++id) + ", 1, 2, " + std::to_string(v) + ")");
    if (v == 10) engine().flush_once();
  }
  in_memory_and_flushed([&] {
    EXPECT_EQ(rows_of("SELECT v FROM h WHERE a = 1 AND b = 2 ORDER BY v LIMIT 2"),
              (Rows{{"10"}, {"20"}}));
    EXPECT_EQ(rows_of("SELECT v FROM h WHERE b = 2 AND a = 1 ORDER BY v DESC LIMIT 2 OFFSET 1"),
              (Rows{{"30"}, {"20"}}));
    EXPECT_EQ(rows_of("SELECT v FROM h WHERE a = 1 ORDER BY v LIMIT 2"), (Rows{{"1"}, {"2"}}));
    EXPECT_EQ(rows_of("SELECT v FROM h WHERE b = 2 OR v = 3 ORDER BY v LIMIT 3"),
              (Rows{{"3"}, {"10"}, {"20"}}));
  });
}

TEST_F(SelectTest, EqualSortKeysKeepInsertionOrderAndNullsGoFirstAscending) {
  exec("CREATE TABLE n (id INT PRIMARY KEY, v INT)");
  exec("INSERT INTO n VALUES (1, 2), (2, NULL), (3, 1), (4, 2)");
  engine().flush_once();
  exec("INSERT INTO n VALUES (5, NULL), (6, 1), (7, 2)");
  struct Case {
    std::string tail;
    Rows want;
  };
  // Descending order turns the keys around but not the rows within a key: the three rows with v =
  // 2 come as 1, 4, 7 both ways. DESC is therefore not the ascending list read backwards. A LIMIT
  // that cuts through equal keys keeps the rows inserted first, as LIMIT 2 OFFSET 4 does with 1
  // and 4.
  const Case cases[] = {
      {"ORDER BY v", {{"2"}, {"5"}, {"3"}, {"6"}, {"1"}, {"4"}, {"7"}}},
      {"ORDER BY v DESC", {{"1"}, {"4"}, {"7"}, {"3"}, {"6"}, {"2"}, {"5"}}},
      {"ORDER BY v LIMIT 4", {{"2"}, {"5"}, {"3"}, {"6"}}},
      {"ORDER BY v LIMIT 2 OFFSET 4", {{"1"}, {"4"}}},
      {"ORDER BY v DESC LIMIT 4", {{"1"}, {"4"}, {"7"}, {"3"}}},
      {"ORDER BY v DESC LIMIT 3 OFFSET 4", {{"6"}, {"2"}, {"5"}}},
      {"ORDER BY v LIMIT 1", {{"2"}}},
  };
  // Without Nulls the typed keys of the column files decide which rows enter the heap.
  exec("CREATE TABLE ties (id INT PRIMARY KEY, v DOUBLE)");
  exec("INSERT INTO ties VALUES (1, 2), (2, 1), (3, 2), (4, 1), (5, 1), (6, 2), (7, 0.5)");
  // In ascending order the ids are 7, 2, 4, 5, 1, 3, 6. With LIMIT 3, id 5 has the same key as id
  // 4 but came later, so it must not push id 4 out.
  const Case tie_cases[] = {
      {"ORDER BY v LIMIT 3", {{"7"}, {"2"}, {"4"}}},
      {"ORDER BY v DESC LIMIT 2", {{"1"}, {"3"}}},
      {"ORDER BY v LIMIT 2 OFFSET 3", {{"5"}, {"1"}}},
      {"ORDER BY v DESC LIMIT 3 OFFSET 2", {{"6"}, {"2"}, {"4"}}},
  };
  in_memory_and_flushed([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.tail);
      EXPECT_EQ(rows_of("SELECT id FROM n " + c.tail), c.want);
    }
    for (const Case& c : tie_cases) {
      SCOPED_TRACE(c.tail);
      EXPECT_EQ(rows_of("SELECT id FROM ties " + c.tail), c.want);
    }
  });
}

// The column values are set up so that neither order matches the ids: by time the rows are 2, 4,
// 1, 3, and by the last digit of the UUID 3, 1, 2, 4. A sort that fell back to insertion order
// would fail both.
TEST_F(SelectTest, OrderByTimestampIsChronologicalAndUuidByText) {
  exec("CREATE TABLE ev (id INT PRIMARY KEY, at TIMESTAMP, u UUID)");
  exec("INSERT INTO ev VALUES (1, '2024-03-01 00:00:00', '00000000-0000-0000-0000-00000000000b')");
  exec("INSERT INTO ev VALUES (2, '2023-12-31 23:59:59', '00000000-0000-0000-0000-00000000000c')");
  engine().flush_once();
  exec("INSERT INTO ev VALUES (3, '2024-03-01 00:00:00.5', '00000000-0000-0000-0000-00000000000a')");
  exec("INSERT INTO ev VALUES (4, '2024-01-15', '00000000-0000-0000-0000-00000000000d')");
  in_memory_and_flushed([&] {
    EXPECT_EQ(rows_of("SELECT id FROM ev ORDER BY at"), (Rows{{"2"}, {"4"}, {"1"}, {"3"}}));
    EXPECT_EQ(rows_of("SELECT id FROM ev ORDER BY at DESC LIMIT 2"), (Rows{{"3"}, {"1"}}));
    EXPECT_EQ(rows_of("SELECT id FROM ev ORDER BY u"), (Rows{{"3"}, {"1"}, {"2"}, {"4"}}));
    EXPECT_EQ(rows_of("SELECT id FROM ev ORDER BY u DESC LIMIT 1"), (Rows{{"4"}}));
    EXPECT_EQ(rows_of("SELECT id FROM ev WHERE at > '2024-01-01' ORDER BY at"),
              (Rows{{"4"}, {"1"}, {"3"}}));
    // Row 3 is half a second later than row 1, so the fraction must take part in the comparison;
    // without it both rows would match.
    EXPECT_EQ(rows_of("SELECT id FROM ev WHERE at = '2024-03-01 00:00:00'"), (Rows{{"1"}}));
  });
}

// ---- Aggregates --------------------------------------------------------------------------------

TEST_F(SelectTest, AggregatesFollowTheirRules) {
  exec("CREATE TABLE a (id INT PRIMARY KEY, v INT, x DOUBLE, t TEXT, b BOOL)");
  exec("INSERT INTO a VALUES (1, 1, 0.5, '7', TRUE), (2, 2, NULL, 'abc', NULL)");
  engine().flush_once();
  exec("INSERT INTO a VALUES (3, NULL, 2.5, '9', FALSE), (4, 6, 1, NULL, TRUE)");
  struct Case {
    std::string sql;
    Value want;
  };
  // Nulls are left out of COUNT(column) and of the divisor: AVG(v) is 9 / 3 and not 9 / 4. In the
  // text column 'abc' counts as a value, so COUNT(t) is 3, but it is no number, so SUM(t) is 7 + 9
  // = 16 and AVG(t) is 16 / 2 = 8. A BOOL column can be counted, while SUM and MAX give 0 for it
  // even with TRUE stored. MIN(v) for id = 3 meets only a Null and gives 0.
  const Case cases[] = {
      {"SELECT COUNT(*) FROM a", Value::from_int(4)},
      {"SELECT COUNT(*) FROM a WHERE v > 1", Value::from_int(2)},
      {"SELECT COUNT(v) FROM a", Value::from_int(3)},
      {"SELECT COUNT(id) FROM a", Value::from_int(4)},
      {"SELECT COUNT(t) FROM a", Value::from_int(3)},
      {"SELECT COUNT(b) FROM a", Value::from_int(3)},
      {"SELECT SUM(v) FROM a", Value::from_double(9)},
      {"SELECT AVG(v) FROM a", Value::from_double(3)},
      {"SELECT AVG(v) FROM a WHERE id <= 2", Value::from_double(1.5)},
      {"SELECT MIN(v) FROM a", Value::from_double(1)},
      {"SELECT MAX(v) FROM a", Value::from_double(6)},
      {"SELECT SUM(x) FROM a", Value::from_double(4)},
      {"SELECT MIN(x) FROM a", Value::from_double(0.5)},
      {"SELECT MAX(x) FROM a WHERE id < 4", Value::from_double(2.5)},
      {"SELECT SUM(t) FROM a", Value::from_double(16)},
      {"SELECT AVG(t) FROM a", Value::from_double(8)},
      {"SELECT MIN(t) FROM a", Value::from_double(7)},
      {"SELECT MAX(t) FROM a", Value::from_double(9)},
      {"SELECT SUM(b) FROM a", Value::from_double(0)},
      {"SELECT MAX(b) FROM a", Value::from_double(0)},
      {"SELECT sum(v) FROM a WHERE v > 100", Value::from_double(0)},
      {"SELECT MIN(v) FROM a WHERE id = 3", Value::from_double(0)},
      {"SELECT COUNT(*) FROM a WHERE id = 4", Value::from_int(1)},
      {"SELECT SUM(v) FROM a WHERE id = 4 OR id = 1", Value::from_double(7)},
  };
  in_memory_and_flushed([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      const TableResult t = table_of(c.sql);
      // ASSERT inside a lambda returns from the lambda alone, so a wrong shape skips the cases
      // left in this pass but not the rest of the test.
      ASSERT_EQ(t.headers.size(), 1u);
      ASSERT_EQ(t.rows.size(), 1u);
      EXPECT_EQ(t.rows[0], ResultRow{c.want});
    }
    EXPECT_EQ(table_of("SELECT COUNT(id) FROM a").headers, std::vector<std::string>{"COUNT(id)"});
  });
}

// MIN and MAX of texts that are not numbers, timestamps and UUIDs: the value itself, in its
// own order (they used to give 0).
TEST_F(SelectTest, MinAndMaxOfOrderedTypesGiveTheirValues) {
  exec("CREATE TABLE o (id INT PRIMARY KEY, name TEXT, at TIMESTAMP, u UUID)");
  exec("INSERT INTO o VALUES (1, 'pear', '2024-05-01 10:00:00', "
       "'00000000-0000-0000-0000-00000000000b'), (2, 'Apple', NULL, NULL), "
       "(3, NULL, '2023-01-01 00:00:00', '00000000-0000-0000-0000-00000000000a')");
  in_memory_and_flushed([&] {
    EXPECT_EQ(single("SELECT MIN(name) FROM o"), Value::from_text("Apple"));
    EXPECT_EQ(single("SELECT MAX(name) FROM o"), Value::from_text("pear"));
    // Row 3 has no name, so there is no value to return, and for a text column the answer is Null
    // and not the 0 that a numeric column gives.
    EXPECT_EQ(single("SELECT MAX(name) FROM o WHERE id = 3"), Value());
    // Timestamps and UUIDs are compared through their text form, which also fixes how such a
    // result is written out.
    EXPECT_EQ(single("SELECT MIN(at) FROM o").to_string(), "2023-01-01 00:00:00");
    EXPECT_EQ(single("SELECT MAX(at) FROM o").to_string(), "2024-05-01 10:00:00");
    EXPECT_EQ(single("SELECT MIN(u) FROM o").to_string(), "00000000-0000-0000-0000-00000000000a");
    EXPECT_EQ(single("SELECT MAX(u) FROM o WHERE id < 3").to_string(),
              "00000000-0000-0000-0000-00000000000b");
  });
}

// A running maximum that began at 0 would report 0 for the negative values and not -2.5. The text
// 'nan' must not take part, since comparisons with it are false and could spoil the result. With a
// lone 'inf' both MIN and MAX must be infinity, so infinity cannot double as the sign that no
// value was found.
TEST_F(SelectTest, MinAndMaxOfNegativeAndInfiniteValues) {
  exec("CREATE TABLE m (id INT PRIMARY KEY, t TEXT)");
  exec("INSERT INTO m VALUES (1, '-5'), (2, '-2.5'), (3, 'nan')");
  exec("CREATE TABLE only_inf (id INT PRIMARY KEY, t TEXT)");
  exec("INSERT INTO only_inf VALUES (1, 'inf')");
  in_memory_and_flushed([&] {
    EXPECT_EQ(single("SELECT MIN(t) FROM m"), Value::from_double(-5));
    EXPECT_EQ(single("SELECT MAX(t) FROM m"), Value::from_double(-2.5));
    EXPECT_EQ(single("SELECT MAX(t) FROM only_inf"),
              Value::from_double(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(single("SELECT MIN(t) FROM only_inf"),
              Value::from_double(std::numeric_limits<double>::infinity()));
  });
}

}  // namespace
}  // namespace vorndb::sql
