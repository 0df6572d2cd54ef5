/*
 * Pins the exact text of the CSV and JSON writers and the way NULL is displayed. The first two
 * tests share one sample table whose rows hold the awkward values, and add small results for odd
 * column names, no rows and special numbers.
 */
#include "bin/cli/result_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vorndb::shell {
namespace {

using vornlink::Cell;
using vornlink::QueryResult;

Cell text(std::string s) { return Cell(Cell::Variant(std::move(s))); }

// The second row has a comma, quotation marks and a line break in one text, next to two NULLs. The
// third has the empty text and a very large number, and the fourth the word NULL as text beside a
// NaN.
QueryResult sample() {
  QueryResult r;
  r.kind = QueryResult::Kind::kTable;
  r.columns = {{"id", "INT"}, {"name", "TEXT"}, {"score", "DOUBLE"}, {"ok", "BOOL"}};
  r.rows = {
      {Cell(Cell::Variant(std::int64_t{1})), text("plain"), Cell(Cell::Variant(1.5)),
       Cell(Cell::Variant(true))},
      {Cell(Cell::Variant(std::int64_t{-2})), text("a,b \"q\"\r\nline"), Cell(), Cell()},
      {Cell(Cell::Variant(std::int64_t{3})), text(""), Cell(Cell::Variant(1e300)),
       Cell(Cell::Variant(false))},
      {Cell(Cell::Variant(std::int64_t{4})), text("NULL"),
       Cell(Cell::Variant(std::numeric_limits<double>::quiet_NaN())), Cell()},
  };
  return r;
}

TEST(ResultFormat, CsvQuotesOnlyWhatItMustAndKeepsNullApartFromEmpty) {
  // The large number is expected in whatever form to_string gives it, so this test fixes the
  // layout and not the way doubles are printed.
  EXPECT_EQ(format_csv(sample()),
            "id,name,score,ok\r\n"
            "1,plain,1.5,true\r\n"
            "-2,\"a,b \"\"q\"\"\r\nline\",,\r\n"
            "3,\"\"," + Cell(Cell::Variant(1e300)).to_string() + ",false\r\n"
            "4,NULL,NaN,\r\n");
  QueryResult odd_names;
  odd_names.kind = QueryResult::Kind::kTable;
  // The header line follows the same quoting rules as the rows, and with no rows it still appears.
  odd_names.columns = {{"a,b", "INT"}, {"", "INT"}};
  EXPECT_EQ(format_csv(odd_names), "\"a,b\",\"\"\r\n");
}

TEST(ResultFormat, JsonHasTypedValues) {
  EXPECT_EQ(format_json(sample()),
            "[{\"id\":1,\"name\":\"plain\",\"score\":1.5,\"ok\":true},"
            "{\"id\":-2,\"name\":\"a,b \\\"q\\\"\\r\\nline\",\"score\":null,\"ok\":null},"
            "{\"id\":3,\"name\":\"\",\"score\":1e+300,\"ok\":false},"
            "{\"id\":4,\"name\":\"NULL\",\"score\":\"NaN\",\"ok\":null}]\n");
  // Without rows the columns leave no trace in JSON: the array is simply empty.
  QueryResult empty;
  empty.kind = QueryResult::Kind::kTable;
  empty.columns = {{"x", "INT"}};
  EXPECT_EQ(format_json(empty), "[]\n");
  QueryResult inf;
  inf.kind = QueryResult::Kind::kTable;
  inf.columns = {{"v", "DOUBLE"}};
  // 0.1 has no exact binary form, so it shows that the shortest text that reads back the same is
  // written.
  inf.rows = {{Cell(Cell::Variant(-INFINITY))}, {Cell(Cell::Variant(0.1))}};
  EXPECT_EQ(format_json(inf), "[{\"v\":\"-Infinity\"},{\"v\":0.1}]\n");
}

TEST(ResultFormat, NullReadsApartFromEveryText) {
  EXPECT_EQ(cell_display_text(Cell()), kNullSymbol);
  // The text NULL and the empty text come out unchanged, so the symbol alone stands for a real
  // NULL.
  EXPECT_EQ(cell_display_text(text("NULL")), "NULL");
  EXPECT_EQ(cell_display_text(text("")), "");
}

}  // namespace
}  // namespace vorndb::shell
