// The shell's output forms of a result table, besides the box table of table_renderer.h.
//
// CSV (RFC 4180): a header line of the column names, then one line per row, every line ended by
// CR LF. A field is quoted when it holds a comma, a quotation mark, CR or LF, or is the empty
// text; a quotation mark inside is doubled. NULL is an empty field without quotes, so that it
// stays apart from the empty text (""). Numbers, booleans, timestamps and UUIDs are written as
// the table shows them.
//
// JSON: one array per result, on one line, of one object per row whose members are the columns
// in order, named as the columns are (a name given twice is written twice). INT cells are JSON
// integers, FLOAT and DOUBLE cells numbers in their shortest round-trip form (NaN and the
// infinities as the strings "NaN", "Infinity" and "-Infinity", as on the wire), BOOL cells
// true/false, TEXT, TIMESTAMP and UUID cells strings, NULL null.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vornlink/vornlink.h"

namespace vorndb::shell {

enum class OutputFormat { kTable, kCsv, kJson };

// How NULL reads in box tables and expanded records: never like any text a value could be
// mistaken for at a glance, "NULL" included.
inline constexpr std::string_view kNullSymbol = "∅";

// A cell as the box table shows it.
std::string cell_display_text(const vornlink::Cell& cell);

std::string format_csv(const vornlink::QueryResult& result);
// The array and a line feed.
std::string format_json(const vornlink::QueryResult& result);

}  // namespace vorndb::shell
