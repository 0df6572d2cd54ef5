// End-to-end tests of the query forms over TLS against a real server: expressions, aliases,
// DISTINCT, aggregates with GROUP BY and HAVING, ORDER BY keys, joins, UPDATE and DELETE with
// conditions of any form, and the errors of each. Every answer is compared whole (headers and
// cells); statements are asked again after a stop and a start, when the rows come back from disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_process.h"

namespace vorndb::e2e {
namespace {

// Pairs of a statement and its expected answer are sent in list order to a server that the fixture
// starts and fills with two small tables, and each answer is compared as text. The single test
// first runs reads, which leave the data alone, then updates and deletes, then a restart and a
// last set of reads. Later expectations depend on what earlier statements changed, so the order of
// the lists matters.
struct Case {
  std::string sql;
  std::string want;  // the server's whole answer
};

// Both arguments are pasted in unescaped, so callers pass finished JSON pieces: quoted names for
// headers, and bracketed rows joined by commas for data. Headers "n" with data ["2"] give
// {"data":[["2"]],"headers":["n"],"type":"table"}. Cells are strings, numbers included, and an SQL
// NULL is expected as the text NULL.
std::string table(const std::string& headers, const std::string& data) {
  return "{\"data\":[" + data + "],\"headers\":[" + headers + "],\"type\":\"table\"}";
}

class QueryFormsE2E : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    // The gaps in the rows are deliberate inputs for the cases: cy has no pay or hire date, di has
    // no dept, and dept 30 has no employees.
    for (const std::string sql : {
             "CREATE DATABASE firm",
             "USE firm",
             "CREATE TABLE emp (id INT PRIMARY KEY, dept INT, name TEXT, pay DOUBLE, hired TIMESTAMP)",
             "INSERT INTO emp VALUES (1, 10, 'ann', 100.5, '2024-01-01 00:00:00'), "
             "(2, 10, 'bob', 80, '2023-06-01 00:00:00'), (3, 20, 'cy', NULL, NULL), "
             "(4, NULL, 'di', 50, '2025-02-01 00:00:00')",
             "CREATE TABLE dept (id INT PRIMARY KEY, title TEXT)",
             "INSERT INTO dept VALUES (10, 'eng'), (20, 'ops'), (30, 'hr')",
         }) {
      const std::string answer = answer_text(server_.query(sql));
      // A fatal failure here ends SetUp, and gtest then skips the test body, so no case runs
      // against half-loaded tables.
      ASSERT_TRUE(answer.starts_with("Query OK") || answer.starts_with("Inserted") ||
                  answer.starts_with("Database changed"))
          << sql << " -> " << answer;
    }
  }

  // Mismatches are not fatal, so the remaining cases still run; after a failed write, later
  // failures may only be its consequence.
  void expect_answers(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      EXPECT_EQ(answer_text(server_.query(c.sql)), c.want);
    }
  }

  // gtest builds a new fixture object for each TEST_F, so a test added here gets its own server
  // object.
  ServerProcess server_;
};

TEST_F(QueryFormsE2E, EachFormAnswersAndRefusesAsSqlDoes) {
  // NULL decides several answers. It sorts first ascending and last descending. NOT (pay > 60)
  // leaves out cy, whose comparison is unknown. SUM over dept 20 has only a NULL and yields NULL,
  // while dept 10 gives 100.5 + 80 = 180.5. COUNT(e.id) is 0 for hr because its unmatched join row
  // has a NULL id.
  const std::vector<Case> reads = {
      {"SELECT name, pay * 2 AS double_pay FROM emp WHERE pay > 60 ORDER BY id",
       table(R"("name","double_pay")", R"(["ann","201"],["bob","160"])")},
      {"SELECT id, dept + 1, -id AS neg FROM emp WHERE id BETWEEN 2 AND 3 ORDER BY id DESC",
       table(R"("id","dept + 1","neg")", R"(["3","21","-3"],["2","11","-2"])")},
      {"SELECT dept, COUNT(*) AS n, SUM(pay) AS total FROM emp GROUP BY dept ORDER BY dept",
       table(R"("dept","n","total")", R"(["NULL","1","50"],["10","2","180.5"],["20","1","NULL"])")},
      {"SELECT dept FROM emp GROUP BY dept HAVING COUNT(*) > 1",
       table(R"("dept")", R"(["10"])")},
      {"SELECT e.name, d.title FROM emp e LEFT JOIN dept d ON d.id = e.dept ORDER BY e.id",
       table(R"("name","title")", R"(["ann","eng"],["bob","eng"],["cy","ops"],["di","NULL"])")},
      {"SELECT d.title, COUNT(e.id) AS staff FROM dept d LEFT JOIN emp e ON e.dept = d.id "
       "GROUP BY d.title ORDER BY staff DESC, d.title",
       table(R"("title","staff")", R"(["eng","2"],["ops","1"],["hr","0"])")},
      {"SELECT DISTINCT dept FROM emp ORDER BY 1 DESC",
       table(R"("dept")", R"(["20"],["10"],["NULL"])")},
      {"SELECT name FROM emp WHERE name LIKE '_o%' OR dept IN (20) ORDER BY name",
       table(R"("name")", R"(["bob"],["cy"])")},
      {"SELECT name FROM emp WHERE NOT (pay > 60) ORDER BY name", table(R"("name")", R"(["di"])")},
      {"SELECT name FROM emp WHERE pay IS NULL OR hired < '2024-01-01'",
       table(R"("name")", R"(["bob"],["cy"])")},
      {"SELECT MIN(hired) AS first, MAX(name) AS last, COUNT(DISTINCT dept) AS depts FROM emp",
       table(R"("first","last","depts")", R"(["2023-06-01 00:00:00","di","2"])")},
      {"SELECT UPPER(name) AS u, LENGTH(name) AS len, COALESCE(pay, 0) AS p FROM emp WHERE id = 3",
       table(R"("u","len","p")", R"(["CY","2","0"])")},
      {"SELECT 7 / 2 AS q, 7 % 2 AS r, ROUND(2.5) AS half, ABS(-4) AS a",
       table(R"("q","r","half","a")", R"(["3","1","3","4"])")},
      {"SELECT 2147483647 + 1 AS x",
       "Error: Value out of range: the result 2147483648 does not fit in INT"},
      {"SELECT pay / 0 AS x FROM emp", "Error: Division by zero"},
      {"SELECT name + 1 AS x FROM emp", "Error: Type error: operator + needs numbers, not TEXT: name + 1"},
      {"SELECT name, COUNT(*) FROM emp",
       "Error: Column 'name' must appear in GROUP BY or be used in an aggregate function"},
      {"SELECT id FROM emp JOIN dept ON dept.id = emp.dept", "Error: Column reference 'id' is ambiguous"},
      {"SELECT nope(id) AS x FROM emp", "Syntax Err: Unknown function: nope"},
  };
  expect_answers(reads);
  // The first update reaches only bob, since ann's 100.5 is not below 100. The second divides by
  // zero only at id 4, and the SELECT after it shows that ids 1 and 2 kept their pay. The DELETE
  // takes di by the NULL dept and cy by the pattern.
  expect_answers({
      {"UPDATE emp SET pay = pay + 1, name = UPPER(name) WHERE dept = 10 AND pay < 100",
       "Query OK. 1 rows updated."},
      {"UPDATE emp SET pay = pay / (id - 4)", "Error: Division by zero"},
      {"SELECT id, name, pay FROM emp WHERE dept = 10 ORDER BY id",
       table(R"("id","name","pay")", R"(["1","ann","100.5"],["2","BOB","81"])")},
      {"DELETE FROM emp WHERE dept IS NULL OR name LIKE 'c%'", "Query OK. 2 rows deleted."},
      {"SELECT COUNT(*) AS n FROM emp", table(R"("n")", R"(["2"])")},
  });
  // A clean stop writes every acknowledged row out; the rows then come back from disk.
  EXPECT_EQ(server_.stop(), 0);
  ASSERT_TRUE(server_.start());
  (void)server_.query("USE firm");
  // The total is now 100.5 + 81 = 181.5, and the groups for NULL and 20 are gone with their
  // deleted rows.
  expect_answers({
      {"SELECT e.name, d.title FROM emp e JOIN dept d ON d.id = e.dept ORDER BY e.id",
       table(R"("name","title")", R"(["ann","eng"],["BOB","eng"])")},
      {"SELECT dept, COUNT(*) AS n, SUM(pay) AS total FROM emp GROUP BY dept ORDER BY dept",
       table(R"("dept","n","total")", R"(["10","2","181.5"])")},
  });
}

}  // namespace
}  // namespace vorndb::e2e
