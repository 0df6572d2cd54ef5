// Values into columns.
//
// Every stored value has its column's kind (or is Null): Serial and Int hold Int, Float holds
// Float, Double holds Double, Bool holds Bool, Text holds Text, Timestamp holds Timestamp and
// UUID holds UUID. The column files rely on it: a value of another kind would be written with
// the wrong width. coerce_to_column is the one place where INSERT and UPDATE turn a literal into
// that kind.
//
// Which rows a WHERE condition selects is decided in one place for SELECT, UPDATE and DELETE
// (matching_positions, commands.h), so a change never reaches rows that SELECT would not show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "sql/ast.h"
#include "storage/column_data.h"
#include "types/result.h"
#include "types/value.h"

namespace vorndb::sql {

// The column type as listings show it: "SERIAL", "INT", ..., "UUID".
std::string upper_type_name(DataType type);

// Converts `v` in place to the kind stored in a column named `column` of type `type`.
// Accepted: Null into any column; Int into Serial/Int; Int, Float and Double into Float (a
// Double outside Float's finite range is refused) and into Double; Bool into Bool; Text into
// Text; UUID into UUID and into Text (its text as written); Timestamp into Timestamp and into
// Text (its column text form); the Text "now" (any letter case) into Timestamp becomes `now_utc`.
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

// The position of the first column named exactly `name`, if any.
std::optional<std::size_t> column_index(const TableSchema& schema, std::string_view name);

// "Column '{column}' not found in table '{table}'.": what every statement says of a column its
// table does not have (after its own "Error: " prefix, where it uses one).
std::string column_not_found(std::string_view column, std::string_view table);

}  // namespace vorndb::sql
