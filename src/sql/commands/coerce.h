// Values into columns, and the strict row matching of UPDATE and DELETE.
//
// Every stored value has its column's kind (or is Null): Serial and Int hold Int, Float holds
// Float, Double holds Double, Bool holds Bool, Text holds Text, Timestamp holds Timestamp and
// UUID holds UUID. The column files rely on it: a value of another kind would be written with
// the wrong width. coerce_to_column is the one place where INSERT and UPDATE turn a literal into
// that kind.
//
// Strict matching compares a row's value with a condition's literal without any numeric
// widening: Int 10 does not equal Float 10. SELECT's looser rules live elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "sql/ast.h"
#include "sql/engine/table_view.h"
#include "storage/column_data.h"
#include "transaction/transaction_manager.h"
#include "types/result.h"
#include "types/value.h"

namespace vorndb::sql {

// The column type as listings show it: "SERIAL", "INT", ..., "UUID".
std::string upper_type_name(DataType type);

// Converts `v` in place to the kind stored in a column named `column` of type `type`.
// Accepted: Null into any column; Int into Serial/Int; Int, Float and Double into Float (a
// Double outside Float's finite range is refused) and into Double; Bool into Bool; Text into
// Text; UUID into UUID and into Text (its text as written); Timestamp into Timestamp and into
// Text (its column text form); Text into Timestamp becomes `now_utc` (the text is not read).
// Everything else is refused with
//   "Type mismatch: column '{column}' is {TYPE} but the value {text} is {Kind}"
// (or, for a Double too large for Float, "... but the value {text} is out of its range").
Status coerce_to_column(Value& v, std::string_view column, DataType type,
                        const Timestamp& now_utc);

// Whether `c` has the kind a key of a `column` column is stored in, among the key types whose
// text names exactly one value: Int for Serial and Int, and Text, Bool, Timestamp and UUID for
// their own type. Only then can a primary-key lookup by c's text stand for comparing values;
// Float and Double keys never qualify.
bool key_kind_matches(DataType column, const Value& c);

// The operators of strict matching; any operator text other than these never matches.
enum class StrictOp : std::uint8_t { kEq, kNe, kLt, kGt, kLe, kGe, kNever };
StrictOp strict_op(std::string_view op);

// Whether a row value `v` satisfies `v op c` under the strict rules:
//   "="          same kind and same payload (Null equals Null; floats by bit pattern)
//   "!=", "<>"   not equal in that sense
//   "<" ">" "<=" ">="  by Value::compare; a pair it cannot compare never matches
//   anything else (IS and IS NOT included)  never
bool strict_match(const Value& v, std::string_view op, const Value& c);
bool strict_match(const Value& v, StrictOp op, const Value& c);

// strict_match of one condition, prepared once and applied to many rows: to Values, or to the
// typed arrays of a column's flushed values without building a Value per row.
class StrictMatcher {
 public:
  StrictMatcher(std::string_view op, Value c);

  bool matches(const Value& v) const { return strict_match(v, op_, c_); }
  // Row i of `data`; a row beyond data.size() holds no value and does not match.
  bool matches(const ColumnData& data, std::size_t i) const;

 private:
  StrictOp op_;
  Value c_;
  bool null_result_;      // outcome for a Null row value
  bool mismatch_result_;  // outcome for a non-Null row value of another kind than c_
};

// The positions of the rows of `view` that `snapshot` sees and that satisfy `filter` under the
// strict rules, in position order (flushed rows first, then the memory list). Without a filter
// every visible row is selected; a filter naming no column of the table selects nothing.
std::vector<std::uint64_t> select_strict(TableView& view, const TxSnapshot& snapshot,
                                         const std::optional<Filter>& filter);

// The position of the first column named exactly `name`, if any.
std::optional<std::size_t> column_index(const TableSchema& schema, std::string_view name);

}  // namespace vorndb::sql
