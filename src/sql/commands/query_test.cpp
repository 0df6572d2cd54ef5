// The query forms (expressions, aliases, DISTINCT, several aggregates, GROUP BY / HAVING,
// ORDER BY several keys) through the engine: headers, values and the errors, on rows in the
// memory table and again once they are in the column files.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/engine/test_support.h"

namespace vorndb::sql {
namespace {

using testing::EngineFixture;
using Rows = std::vector<std::vector<std::string>>;

struct Case {
  std::string sql;
  std::vector<std::string> headers;
  Rows rows;  // in the order the statement gives them (every case orders its rows)
};

class QueryTest : public EngineFixture {
 protected:
  // Each statement's headers and rows (cells as text) are the case's.
  void expect_tables(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      EXPECT_EQ(table_of(c.sql).headers, c.headers);
      EXPECT_EQ(rows_of(c.sql), c.rows);
    }
  }

  QueryTest() {
    run("CREATE DATABASE d");
    run("USE d");
    run("CREATE TABLE t (id INT PRIMARY KEY, a INT, c DOUBLE, f FLOAT, name TEXT, ts TIMESTAMP, "
        "ok BOOL)");
    run("INSERT INTO t VALUES "
        "(1, 10, 1.5, 0.1, 'apple', '2024-01-02 00:00:00', TRUE), "
        "(2, 10, 2.5, 0.2, 'Banana', '2024-02-02 00:00:00', FALSE), "
        "(3, 20, NULL, NULL, NULL, NULL, NULL), "
        "(4, NULL, 4.0, 1.5, 'cherry', '2023-01-01 00:00:00', TRUE), "
        "(5, 20, -1.0, 2.5, 'it''s', '2025-06-01 12:00:00', FALSE)");
  }
};


TEST_F(QueryTest, FormsGiveTheirHeadersAndValues) {
  const std::vector<Case> cases = {
      // Expressions, aliases, literals.
      {"SELECT id, a * 2 AS dbl, c + 1, -a FROM t WHERE id <= 2 ORDER BY id",
       {"id", "dbl", "c + 1", "-a"},
       {{"1", "20", "2.5", "-10"}, {"2", "20", "3.5", "-10"}}},
      {"SELECT 7 / 2 AS q, 7 % 3 AS r, -7 / 2 AS nq, 7.0 / 2 AS d, 2 + 3 * 4 AS p, (2 + 3) * 4 AS g",
       {"q", "r", "nq", "d", "p", "g"},
       {{"3", "1", "-3", "3.5", "14", "20"}}},
      // Functions.
      {"SELECT UPPER(name) AS u, LOWER(name) AS l, LENGTH(name) AS n FROM t WHERE id IN (1, 2, 3) "
       "ORDER BY id",
       {"u", "l", "n"},
       {{"APPLE", "apple", "5"}, {"BANANA", "banana", "6"}, {"NULL", "NULL", "NULL"}}},
      {"SELECT ABS(-3) AS a1, ABS(-2.5) AS a2, ROUND(2.675, 2) AS r1, ROUND(-2.5) AS r2, "
       "COALESCE(NULL, NULL, 3) AS c1, COALESCE(name, 'none') AS c2 FROM t WHERE id = 3",
       {"a1", "a2", "r1", "r2", "c1", "c2"},
       {{"3", "2.5", "2.68", "-3", "3", "none"}}},
      // Conditions: NULL never satisfies a comparison, NOT of unknown is unknown.
      {"SELECT id AS i FROM t WHERE a <> 10 ORDER BY id", {"i"}, {{"3"}, {"5"}}},
      {"SELECT id FROM t WHERE NOT (a = 10) ORDER BY id", {"id"}, {{"3"}, {"5"}}},
      {"SELECT id FROM t WHERE a IS NULL OR c < 0 ORDER BY id", {"id"}, {{"4"}, {"5"}}},
      {"SELECT id FROM t WHERE a IN (20, NULL) ORDER BY id", {"id"}, {{"3"}, {"5"}}},
      {"SELECT id FROM t WHERE a NOT IN (20, NULL)", {"id"}, {}},
      {"SELECT id FROM t WHERE id BETWEEN 2 AND 4 AND NOT id = 3 ORDER BY id", {"id"}, {{"2"}, {"4"}}},
      {"SELECT id FROM t WHERE name LIKE '%an%' OR name LIKE '_t%' ORDER BY id", {"id"},
       {{"2"}, {"5"}}},
      {"SELECT id FROM t WHERE name NOT LIKE '%a%' ORDER BY id", {"id"}, {{"4"}, {"5"}}},
      {"SELECT id FROM t WHERE a > c AND ok ORDER BY id", {"id"}, {{"1"}}},
      {"SELECT id FROM t WHERE f = 0.1 OR f = '1.5' ORDER BY id", {"id"}, {{"1"}, {"4"}}},
      {"SELECT id FROM t WHERE ts > '2024-01-15' ORDER BY ts DESC", {"id"}, {{"5"}, {"2"}}},
      // Aggregates: several in one list, with plain columns under GROUP BY, over any ordered type.
      {"SELECT COUNT(*), COUNT(a), COUNT(DISTINCT a), SUM(a), AVG(c), MIN(name), MAX(name), "
       "MIN(ts), MAX(ok) FROM t",
       {"COUNT(*)", "COUNT(a)", "COUNT(DISTINCT a)", "SUM(a)", "AVG(c)", "MIN(name)", "MAX(name)",
        "MIN(ts)", "MAX(ok)"},
       {{"5", "4", "2", "60", "1.75", "Banana", "it's", "2023-01-01 00:00:00", "true"}}},
      {"SELECT a, COUNT(*) AS n, SUM(c) AS s FROM t GROUP BY a ORDER BY a",
       {"a", "n", "s"},
       {{"NULL", "1", "4"}, {"10", "2", "4"}, {"20", "2", "-1"}}},
      {"SELECT a, COUNT(*) FROM t GROUP BY a HAVING COUNT(*) > 1 ORDER BY COUNT(*) DESC, a DESC",
       {"a", "COUNT(*)"},
       {{"20", "2"}, {"10", "2"}}},
      {"SELECT a % 20 AS m, MAX(id) FROM t WHERE a IS NOT NULL GROUP BY a % 20 ORDER BY m",
       {"m", "MAX(id)"},
       {{"0", "5"}, {"10", "2"}}},
      {"SELECT SUM(a), MIN(a), COUNT(*) FROM t WHERE id > 100", {"SUM(a)", "MIN(a)", "COUNT(*)"},
       {{"NULL", "NULL", "0"}}},
      // DISTINCT, ORDER BY several keys, an alias, a position; LIMIT and OFFSET.
      {"SELECT DISTINCT a FROM t ORDER BY a DESC", {"a"}, {{"20"}, {"10"}, {"NULL"}}},
      {"SELECT a AS k, id FROM t ORDER BY k, id DESC LIMIT 3 OFFSET 1", {"k", "id"},
       {{"10", "2"}, {"10", "1"}, {"20", "5"}}},
      {"SELECT id, name FROM t ORDER BY 2 LIMIT 2", {"id", "name"}, {{"3", "NULL"}, {"2", "Banana"}}},
      {"SELECT x.id FROM t AS x WHERE x.a = 20 ORDER BY x.id", {"id"}, {{"3"}, {"5"}}},
      {"SELECT * FROM t WHERE a * 2 = 40 AND c IS NULL",
       {"id", "a", "c", "f", "name", "ts", "ok"},
       {{"3", "20", "NULL", "NULL", "NULL", "NULL", "NULL"}}},
  };
  in_memory_and_flushed([&] {
    expect_tables(cases);
  });
}

TEST_F(QueryTest, RefusesWhatCannotBeEvaluatedWithAClearError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT 2147483647 + 1 AS x", "Error: Value out of range: the result 2147483648 does not fit in INT"},
      {"SELECT -(-2147483647 - 1) AS x", "Error: Value out of range: the result 2147483648 does not fit in INT"},
      {"SELECT id / 0 FROM t", "Error: Division by zero"},
      {"SELECT c % 0 FROM t", "Error: Division by zero"},
      {"SELECT name + 1 FROM t", "Error: Type error: operator + needs numbers, not TEXT: name + 1"},
      {"SELECT id FROM t WHERE name = a", "Error: Type error: cannot compare TEXT with INT: name = a"},
      {"SELECT id AS i FROM t WHERE a = 'ten'",
       "Error: Type error: 'ten' is not a INT value: a = 'ten'"},
      {"SELECT id FROM t WHERE a", "Error: Type error: WHERE needs a condition, not INT"},
      {"SELECT id FROM t WHERE COUNT(*) > 1 AND id = 1",
       "Error: Aggregate functions are not allowed in WHERE"},
      {"SELECT a, name FROM t GROUP BY a",
       "Error: Column 'name' must appear in GROUP BY or be used in an aggregate function"},
      {"SELECT SUM(name) AS s FROM t", "Error: Type error: SUM needs numbers, not TEXT: SUM(name)"},
      {"SELECT SUM(COUNT(*)) AS s FROM t", "Error: Aggregate functions cannot be nested: SUM(COUNT(*))"},
      {"SELECT nope + 1 FROM t", "Error: Column 'nope' not found in table 't'."},
      {"SELECT y.id, a FROM t", "Error: Unknown table 'y' in y.id"},
      {"SELECT id, a FROM t ORDER BY 3", "Error: ORDER BY position 3 is not in the SELECT list"},
      {"SELECT DISTINCT a FROM t ORDER BY id",
       "Error: For SELECT DISTINCT, ORDER BY expressions must appear in the SELECT list"},
      {"SELECT *, COUNT(*) FROM t", "Syntax Err: Cannot have other columns with *"},
      {"SELECT * FROM t GROUP BY a", "Error: SELECT * cannot be used with GROUP BY or aggregates"},
      {"SELECT LOWER(a) AS x FROM t", "Error: Type error: LOWER needs a text, not INT: LOWER(a)"},
      {"SELECT name LIKE 1 AS x FROM t", "Error: Type error: LIKE needs texts, not INT: name LIKE 1"},
  };
  in_memory_and_flushed([&] {
    for (const auto& [sql, text] : cases) {
      SCOPED_TRACE(sql);
      EXPECT_EQ(message_of(sql), text);
    }
  });
}

TEST_F(QueryTest, ParserRefusesMalformedForms) {
  const std::vector<std::string> cases = {
      "SELECT a AS FROM t",        "SELECT a + FROM t",        "SELECT FOO(a) AS x FROM t",
      "SELECT LOWER(a, b) AS x FROM t", "SELECT id FROM t WHERE a BETWEEN 1",
      "SELECT id FROM t WHERE a IN ()",  "SELECT id FROM t GROUP a",
      "SELECT id FROM t WHERE a = 1 = 2",
  };
  for (const std::string& sql : cases) {
    SCOPED_TRACE(sql);
    const std::string m = message_of(sql);
    EXPECT_TRUE(m.starts_with("Syntax Err")) << m;
  }
  // Nesting beyond the limit is refused, not a crash.
  std::string deep = "SELECT ";
  for (int i = 0; i < 5000; ++i) deep += "(";
  deep += "1";
  for (int i = 0; i < 5000; ++i) deep += ")";
  EXPECT_EQ(message_of(deep + " AS x"), "Syntax Err: Expression is nested too deeply");
  std::string nots = "SELECT id FROM t WHERE ";
  for (int i = 0; i < 5000; ++i) nots += "NOT ";
  EXPECT_EQ(message_of(nots + "id = 1 AND a = 1"), "Syntax Err: Expression is nested too deeply");
}

// Statements of the first model keep their answers, also where SQL's would differ; the same
// condition inside a query form follows SQL.
TEST_F(QueryTest, SimpleStatementsKeepTheirAnswers) {
  in_memory_and_flushed([&] {
    EXPECT_EQ(rows_of("SELECT id FROM t WHERE a != 10"),
              (Rows{{"3"}, {"4"}, {"5"}}));  // NULL counts as a value here
    EXPECT_EQ(rows_of("SELECT id AS i FROM t WHERE a != 10"), (Rows{{"3"}, {"5"}}));
    EXPECT_EQ(rows_of("SELECT SUM(a) FROM t WHERE id > 100"), (Rows{{"0"}}));
    EXPECT_EQ(table_of("SELECT SUM(a) FROM t").headers, (std::vector<std::string>{"SUM(a)"}));
  });
}

TEST_F(QueryTest, JoinsMatchRowsByTheirConditions) {
  run("CREATE TABLE o (id INT PRIMARY KEY, cust INT, amount DOUBLE)");
  run("CREATE TABLE tag (cust DOUBLE, label TEXT)");
  run("INSERT INTO o VALUES (10, 1, 5.0), (11, 1, 7.5), (12, 2, 1.0), (13, 9, 3.0), (14, NULL, 2.0)");
  run("INSERT INTO tag VALUES (1.0, 'one'), (2.5, 'half'), (NULL, 'none'), (1, 'uno')");
  const std::vector<Case> cases = {
      {"SELECT t.id, o.amount FROM t JOIN o ON o.cust = t.id ORDER BY o.id", {"id", "amount"},
       {{"1", "5"}, {"1", "7.5"}, {"2", "1"}}},
      // LEFT JOIN keeps every row of the left side; a NULL key matches nothing.
      {"SELECT t.id, COUNT(o.id) AS n, SUM(o.amount) AS s FROM t LEFT JOIN o ON o.cust = t.id "
       "GROUP BY t.id ORDER BY t.id",
       {"id", "n", "s"},
       {{"1", "2", "12.5"}, {"2", "1", "1"}, {"3", "0", "NULL"}, {"4", "0", "NULL"}, {"5", "0", "NULL"}}},
      // A condition of ON on the joined table limits the matches, not the left rows.
      {"SELECT x.id, y.id FROM t x LEFT OUTER JOIN o y ON y.cust = x.id AND y.amount > 4 "
       "WHERE x.id <= 2 ORDER BY x.id, y.id",
       {"id", "id"},
       {{"1", "10"}, {"1", "11"}, {"2", "NULL"}}},
      // WHERE after a LEFT JOIN sees its NULL rows.
      {"SELECT t.id FROM t LEFT JOIN o ON o.cust = t.id WHERE o.id IS NULL ORDER BY t.id", {"id"},
       {{"3"}, {"4"}, {"5"}}},
      // INT against DOUBLE keys compare as numbers.
      {"SELECT o.id, tag.label FROM o JOIN tag ON tag.cust = o.cust ORDER BY o.id, tag.label",
       {"id", "label"},
       {{"10", "one"}, {"10", "uno"}, {"11", "one"}, {"11", "uno"}}},
      // Without an equality every pair is tested; three tables in a row.
      {"SELECT a.id, b.id FROM t a JOIN t b ON a.id < b.id AND b.id <= 3 ORDER BY 1, 2",
       {"id", "id"},
       {{"1", "2"}, {"1", "3"}, {"2", "3"}}},
      {"SELECT t.name, o.id, tag.label FROM t JOIN o ON o.cust = t.id JOIN tag ON tag.cust = t.id "
       "WHERE tag.label = 'one' ORDER BY o.id",
       {"name", "id", "label"},
       {{"apple", "10", "one"}, {"apple", "11", "one"}}},
      {"SELECT * FROM t JOIN o ON t.id = o.cust WHERE o.amount < 6 AND t.a = 10 ORDER BY o.id",
       {"id", "a", "c", "f", "name", "ts", "ok", "id", "cust", "amount"},
       {{"1", "10", "1.5", "0.1", "apple", "2024-01-02 00:00:00", "true", "10", "1", "5"},
        {"2", "10", "2.5", "0.2", "Banana", "2024-02-02 00:00:00", "false", "12", "2", "1"}}},
  };
  in_memory_and_flushed([&] {
    expect_tables(cases);
  });
  // Keys on the probing side below and above every key of the joined table match nothing
  // (and are never looked up outside the joined table's key range).
  run("CREATE TABLE k1 (v INT)");
  run("CREATE TABLE k2 (v INT)");
  run("INSERT INTO k1 VALUES (0), (-3), (5), (-2147483648), (2147483647), (NULL), (2)");
  run("INSERT INTO k2 VALUES (1), (2), (5), (5)");
  in_memory_and_flushed([&] {
    EXPECT_EQ(rows_of("SELECT k1.v, k2.v AS w FROM k1 JOIN k2 ON k2.v = k1.v ORDER BY 1"),
              (Rows{{"2", "2"}, {"5", "5"}, {"5", "5"}}));
    EXPECT_EQ(rows_of("SELECT k1.v, k2.v AS w FROM k1 LEFT JOIN k2 ON k2.v = k1.v WHERE k1.v < 1 "
                      "ORDER BY 1"),
              (Rows{{"-2147483648", "NULL"}, {"-3", "NULL"}, {"0", "NULL"}}));
  });
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"SELECT id FROM t JOIN o ON t.id = o.cust", "Error: Column reference 'id' is ambiguous"},
      {"SELECT t.id FROM t JOIN t ON t.id = t.id",
       "Error: Table name 't' is given twice in FROM; give one an alias"},
      {"SELECT t.id FROM t JOIN nope ON t.id = nope.id", "Error: Table 'nope' does not exist"},
      {"SELECT t.id FROM t JOIN o ON o.cust = z.id", "Error: Unknown table 'z' in z.id"},
      // ON sees only the tables joined so far.
      {"SELECT t.id FROM t JOIN o ON o.cust = tag.cust JOIN tag ON tag.cust = t.id",
       "Error: Unknown table 'tag' in tag.cust"},
      {"SELECT t.id FROM t JOIN o ON o.amount", "Error: Type error: ON needs a condition, not DOUBLE"},
      {"SELECT t.id FROM t JOIN o ON COUNT(*) > 1", "Error: Aggregate functions are not allowed in ON"},
      {"SELECT t.id FROM t JOIN o ON t.name = o.cust",
       "Error: Type error: cannot compare TEXT with INT: t.name = o.cust"},
  };
  for (const auto& [sql, text] : refused) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(message_of(sql), text);
  }
}

TEST_F(QueryTest, UpdateAndDeleteTakeExpressions) {
  // Every SET value is computed from the row as it was; WHERE follows SQL.
  EXPECT_EQ(message_of("UPDATE t SET a = a * 2 + id, c = COALESCE(c, 0) - 1 WHERE id IN (1, 3)"),
            "Query OK. 2 rows updated.");
  EXPECT_EQ(rows_of("SELECT id, a, c FROM t WHERE id <= 3 ORDER BY id"),
            (Rows{{"1", "21", "0.5"}, {"2", "10", "2.5"}, {"3", "43", "-1"}}));
  EXPECT_EQ(message_of("UPDATE t SET name = UPPER(name), a = id WHERE a <> 10 AND name IS NOT NULL"),
            "Query OK. 2 rows updated.");
  EXPECT_EQ(rows_of("SELECT id, a, name FROM t ORDER BY id"),
            (Rows{{"1", "1", "APPLE"}, {"2", "10", "Banana"}, {"3", "43", "NULL"},
                  {"4", "NULL", "cherry"}, {"5", "5", "IT'S"}}));
  // NULL a: `a <> 10` is not TRUE, so row 4 stayed; a simple condition keeps its own rule.
  EXPECT_EQ(message_of("UPDATE t SET ok = NOT ok WHERE ok IS NOT NULL AND id > 3"),
            "Query OK. 2 rows updated.");
  EXPECT_EQ(rows_of("SELECT id, ok FROM t WHERE id > 3 ORDER BY id"),
            (Rows{{"4", "false"}, {"5", "true"}}));
  // An error on any row changes no row: the values are all computed first.
  const Rows before = rows_of("SELECT * FROM t ORDER BY id");
  for (const auto& [sql, text] : std::vector<std::pair<std::string, std::string>>{
           {"UPDATE t SET a = 100 / (id - 3)", "Error: Division by zero"},
           {"UPDATE t SET a = a + 2147483647 WHERE a IS NOT NULL",
            "Error: Value out of range: the result 2147483657 does not fit in INT"},
           {"UPDATE t SET a = name", "Error: Type mismatch: column 'a' is INT but the value Banana is Text"},
           {"UPDATE t SET a = nope + 1", "Error: Column 'nope' not found in table 't'."},
           {"UPDATE t SET nope = a + 1", "Error: Column 'nope' not found in table 't'."},
           {"UPDATE t SET a = COUNT(*) + 1", "Error: Aggregate functions are not allowed in SET"},
           {"DELETE FROM t WHERE COUNT(*) > 1", "Error: Aggregate functions are not allowed in WHERE"},
           {"DELETE FROM t WHERE name + 1 > 0",
            "Error: Type error: operator + needs numbers, not TEXT: name + 1"},
           {"UPDATE t SET id = 1 WHERE id > 1 AND id < 3", "Duplicate PK: 1"},
       }) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(message_of(sql), text);
    EXPECT_EQ(rows_of("SELECT * FROM t ORDER BY id"), before);
  }
  engine().flush_once();
  EXPECT_EQ(message_of("DELETE FROM t WHERE a IS NULL OR name LIKE 'B%'"), "Query OK. 2 rows deleted.");
  EXPECT_EQ(message_of("DELETE FROM t WHERE NOT (id BETWEEN 2 AND 4)"), "Query OK. 2 rows deleted.");
  EXPECT_EQ(rows_of("SELECT id FROM t"), (Rows{{"3"}}));
}

// ORDER BY orders each expression by its type's own order (texts bytewise, also when they read
// as numbers, as comparisons do); sums beyond DOUBLE are errors; COALESCE of a FLOAT column
// gives DOUBLE values, as its type says.
TEST_F(QueryTest, OrdersByTypeAndRefusesResultsBeyondDouble) {
  run("CREATE TABLE v (id INT PRIMARY KEY, s TEXT, d DOUBLE)");
  run("INSERT INTO v VALUES (1, '9', 1e308), (2, '10', 1e308), (3, '5a', 1), (4, NULL, 2)");
  in_memory_and_flushed([&] {
    EXPECT_EQ(rows_of("SELECT s AS x FROM v ORDER BY s"),
              (Rows{{"NULL"}, {"10"}, {"5a"}, {"9"}}));
    EXPECT_EQ(rows_of("SELECT id AS i FROM v WHERE s < '9' ORDER BY s DESC"), (Rows{{"3"}, {"2"}}));
    EXPECT_EQ(message_of("SELECT SUM(d) AS s FROM v"),
              "Error: Value out of range: the result does not fit in DOUBLE");
    EXPECT_EQ(message_of("SELECT AVG(d) AS s, COUNT(*) FROM v"),
              "Error: Value out of range: the result does not fit in DOUBLE");
    EXPECT_EQ(rows_of("SELECT id, SUM(d) / 1e300 AS s FROM v WHERE id < 3 GROUP BY id ORDER BY id"),
              (Rows{{"1", "100000000"}, {"2", "100000000"}}));  // each alone fits
    EXPECT_EQ(message_of("SELECT ROUND(1.5, 301) AS r"),
              "Error: Value out of range: ROUND takes from -300 to 300 digits");
    const TableResult t = table_of("SELECT COALESCE(f, 0) AS x FROM t WHERE id = 1");
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0][0].kind(), Value::Kind::kDouble);
    EXPECT_EQ(t.kinds, (std::vector<Value::Kind>{Value::Kind::kDouble}));
  });
}

// Rows of a query form reach INSERT ... SELECT.
TEST_F(QueryTest, InsertSelectTakesComputedRows) {
  run("CREATE TABLE g (a INT, n INT)");
  EXPECT_EQ(message_of("INSERT INTO g SELECT a, COUNT(*) FROM t WHERE a IS NOT NULL GROUP BY a"),
            "Inserted 2 rows");
  EXPECT_EQ(rows_of("SELECT a, n FROM g ORDER BY a"), (Rows{{"10", "2"}, {"20", "2"}}));
}

// A session that takes typed columns gets, for every grouped statement, the rows a session
// without them gets (the same cells in the same order, headers and kinds), on rows in the
// memory table and in the column files; what the columns cannot hold comes as rows. INSERT ...
// SELECT in such a session inserts every row.
TEST_F(QueryTest, GroupedResultsAsColumnsHoldTheRows) {
  run("CREATE TABLE w (id INT PRIMARY KEY, k INT, x DOUBLE, n INT)");
  std::string insert = "INSERT INTO w VALUES ";
  for (int i = 0; i < 300; ++i) {
    if (i > 0) insert += ", ";
    const std::string k = i % 17 == 0 ? "NULL" : std::to_string(i % 23 - 11);
    const std::string x = i % 5 == 0 ? "NULL" : std::to_string(i) + ".25";
    insert += "(" + std::to_string(i) + ", " + k + ", " + x + ", " + std::to_string(i * 1000) + ")";
  }
  run(insert);
  Session columns = admin();
  columns.result_columns = true;
  struct Shape {
    std::string sql;
    bool as_columns;  // whether the typed columns can hold this result
  };
  const std::vector<Shape> shapes = {
      {"SELECT k, COUNT(*), SUM(x) FROM w GROUP BY k", true},
      {"SELECT SUM(n), k, k, AVG(x), MIN(x), MAX(n), COUNT(x) FROM w GROUP BY k", true},
      {"SELECT k, COUNT(*) FROM w GROUP BY k LIMIT 5 OFFSET 3", true},
      {"SELECT k, COUNT(*) FROM w GROUP BY k LIMIT 0", true},
      {"SELECT k, COUNT(*) FROM w GROUP BY k OFFSET 1000", true},
      {"SELECT COUNT(*), SUM(x), MIN(n) FROM w", true},
      {"SELECT COUNT(*), SUM(x) FROM w WHERE id < 0", true},
      {"SELECT k, SUM(x) FROM w WHERE id >= 100 GROUP BY k", true},
      // Forms the columns do not take: rows as before.
      {"SELECT k, COUNT(*) FROM w WHERE x IS NULL GROUP BY k", false},
      {"SELECT k, COUNT(*) FROM w GROUP BY k ORDER BY k", false},
      {"SELECT k, COUNT(*) AS c FROM w GROUP BY k HAVING COUNT(*) > 12", false},
      {"SELECT k + 1, COUNT(*) FROM w GROUP BY k", false},
      {"SELECT k FROM w WHERE id < 5", false},
  };
  in_memory_and_flushed([&] {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(shape.sql);
      const TableResult rows = table_of(shape.sql);
      EXPECT_TRUE(rows.columns.empty());
      TableResult typed = table_of(shape.sql, columns);
      EXPECT_EQ(typed.headers, rows.headers);
      EXPECT_EQ(typed.kinds, rows.kinds);
      if (shape.as_columns) {
        EXPECT_TRUE(typed.rows.empty());
        EXPECT_EQ(typed.columns.size(), rows.headers.size());
      } else {
        EXPECT_TRUE(typed.columns.empty());
      }
      EXPECT_EQ(take_rows(std::move(typed)), rows.rows);
    }
  });
  run("CREATE TABLE e (id INT PRIMARY KEY, k INT, d DOUBLE)");
  run("INSERT INTO e VALUES (1, 1, 1e308), (2, 1, 1e308), (3, 2, 1)");
  // An aggregate's error is the statement's, also in a group OFFSET or LIMIT leaves out.
  for (const std::string sql : {"SELECT k, SUM(d) FROM e GROUP BY k",
                                "SELECT k, SUM(d) FROM e GROUP BY k OFFSET 1",
                                "SELECT k, SUM(d) FROM e GROUP BY k LIMIT 0"}) {
    SCOPED_TRACE(sql);
    for (Session* session : {&admin(), &columns}) {
      EXPECT_EQ(message_of(sql, *session),
                "Error: Value out of range: the result does not fit in DOUBLE");
    }
  }
  run("CREATE TABLE copy (k INT, c INT, s DOUBLE)");
  EXPECT_EQ(message_of("INSERT INTO copy SELECT k, COUNT(*), SUM(x) FROM w GROUP BY k", columns),
            "Inserted 24 rows");
  EXPECT_EQ(rows_of("SELECT k, c, s FROM copy ORDER BY k"),
            rows_of("SELECT k, COUNT(*), SUM(x) FROM w GROUP BY k ORDER BY k"));
}

// Grouped statements of many groups, one after another on one thread, each with arrays the one
// before used: every answer is the general path's (an expression key goes that way).
TEST_F(QueryTest, ManyGroupsAnswerAlikeWhateverRanBefore) {
  run("CREATE TABLE big (id INT PRIMARY KEY, k INT, j INT, x DOUBLE)");
  std::string insert = "INSERT INTO big VALUES ";
  for (int i = 0; i < 30000; ++i) {
    if (i > 0) insert += ", ";
    insert += "(" + std::to_string(i) + ", " + std::to_string((i * 7919) % 12000) + ", " +
              std::to_string(i % 9001) + ", " + (i % 11 == 0 ? "NULL" : std::to_string(i % 97) + ".5") + ")";
  }
  run(insert);
  Session columns = admin();
  columns.result_columns = true;
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"SELECT k, COUNT(*), SUM(x), MIN(x) FROM big GROUP BY k",
       "SELECT k + 0, COUNT(*), SUM(x), MIN(x) FROM big GROUP BY k + 0"},
      {"SELECT j, MAX(x), AVG(x), COUNT(x) FROM big WHERE id > 100 GROUP BY j",
       "SELECT j + 0, MAX(x), AVG(x), COUNT(x) FROM big WHERE id > 100 GROUP BY j + 0"},
      {"SELECT COUNT(*), SUM(k) FROM big", "SELECT COUNT(*), SUM(k + 0) FROM big"},
  };
  in_memory_and_flushed([&] {
    for (int round = 0; round < 2; ++round) {
      for (const auto& [typed, general] : pairs) {
        SCOPED_TRACE(typed);
        const std::vector<ResultRow> want = table_of(general).rows;
        EXPECT_EQ(table_of(typed).rows, want);
        EXPECT_EQ(take_rows(table_of(typed, columns)), want);
      }
    }
  });
}

}  // namespace
}  // namespace vorndb::sql
