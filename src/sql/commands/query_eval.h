// Expressions of the query forms, bound to one table and evaluated on its rows.
//
// Binding resolves every column to its position in the table, gives every expression a static
// type, and refuses what cannot be evaluated before any row is read: an unknown column or
// function, an operator over types it does not take (`name + 1` with a TEXT name), an aggregate
// where none may stand. A quoted literal meets the other side's type: '5' against a number reads
// as 5, a timestamp's or a UUID's text as that value; a number against a FLOAT column is first
// rounded to FLOAT, as INSERT stores it.
//
// Evaluation follows SQL: NULL in any operand of an operator or a function gives NULL (COALESCE
// excepted), and conditions have three values (TRUE, FALSE, NULL) with AND/OR/NOT by Kleene's
// rules; a row is kept only where its condition is TRUE. Integer arithmetic is exact and a
// result beyond INT's range is an error, as is any division by zero; a DOUBLE result that is not
// finite from finite operands is an error too. Every expression yields values of its static type
// (an INT operand of a DOUBLE expression is converted), or NULL. The first error of a statement
// stops it; no partial result is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "sql/ast.h"
#include "sql/engine/table_view.h"
#include "types/result.h"
#include "types/value.h"

namespace vorndb::sql {

// The static type of an expression. kNull is the type of the NULL literal, which meets any.
enum class SqlType : std::uint8_t { kNull, kInt, kDouble, kBool, kText, kTimestamp, kUuid };

std::string_view sql_type_name(SqlType t);
SqlType sql_type_of(DataType t);

enum class NodeKind : std::uint8_t {
  kLiteral,    // value
  kColumn,     // index: the table column
  kGroupKey,   // index: the GROUP BY expression whose value this is
  kAggregate,  // index: the aggregate of the query whose result this is
  kOutput,     // index: an item of the SELECT list (ORDER BY by alias or position)
  kNegate,
  kNot,
  kBinary,
  kIsNull,
  kIn,
  kBetween,
  kLike,
  kFunction,
};

enum class Function : std::uint8_t { kLower, kUpper, kLength, kAbs, kRound, kCoalesce };

// A bound expression.
struct Node {
  NodeKind kind = NodeKind::kLiteral;
  SqlType type = SqlType::kNull;
  BinaryOp op = BinaryOp::kAdd;
  Function function = Function::kLower;
  bool negated = false;
  std::size_t table = 0;  // kColumn: the table's number in the FROM list (0 the first)
  std::size_t index = 0;
  Value value;
  std::vector<Node> args;

  friend bool operator==(const Node&, const Node&) = default;
};

enum class AggregateKind : std::uint8_t { kCountAll, kCount, kSum, kAvg, kMin, kMax };

// One aggregate of a query: its function, whether over distinct values, its argument (bound in
// row terms; unused for COUNT(*)) and its result type.
struct AggregateCall {
  AggregateKind kind = AggregateKind::kCountAll;
  bool distinct = false;
  Node argument;
  SqlType type = SqlType::kInt;
  friend bool operator==(const AggregateCall&, const AggregateCall&) = default;
};

// The position of a table's row in a joined row where LEFT JOIN found none: its columns are NULL.
inline constexpr std::uint64_t kNoRow = ~std::uint64_t{0};

// Where an expression's values come from while it is evaluated: a row of each table of the FROM
// list (`views[t]` at `positions[t]`; none for a SELECT without a table), or a group (its key
// values and aggregate results), or an output row. The first error of an evaluation is kept in
// `error`.
struct EvalContext {
  TableView* const* views = nullptr;
  const std::uint64_t* positions = nullptr;
  const std::vector<Value>* keys = nullptr;
  const std::vector<Value>* aggregates = nullptr;
  const std::vector<Value>* outputs = nullptr;
  std::optional<std::string> error;
};

Value evaluate(const Node& node, EvalContext& ctx);

// A condition's outcome: TRUE only (NULL and FALSE both drop the row).
inline bool is_true(const Value& v) { return v.kind() == Value::Kind::kBool && v.as_bool(); }

// The bytes that identify a list of values for grouping and DISTINCT: equal lists give equal
// bytes, and NULLs equal each other here (as SQL groups them).
void append_key(std::string& out, const Value& v);

// The rows of `view` that `where` selects, by the rules of the query forms (conditions the scan
// answers go through it), in increasing position order; or the statement's error message.
// UPDATE and DELETE with such a WHERE select their rows here.
Result<std::vector<std::uint64_t>> rows_where(TableView& view, const Expr& where,
                                              const TxSnapshot& snapshot);

// The computed values of an UPDATE's SET, bound to one table.
class RowValues {
 public:
  // Fails with the statement's error message (an unknown column, a type error, an aggregate).
  static Result<RowValues> bind(const TableSchema& schema, const std::vector<Expr>& exprs);
  // Each expression's value on the row at `position` (as it was before the statement), or the
  // first evaluation error's message.
  Result<std::vector<Value>> evaluate(TableView& view, std::uint64_t position) const;

 private:
  std::vector<Node> nodes_;
};

// Runs a SELECT that carries a Query. `views` holds the statement's view of each table of its
// FROM list in order (the FROM table, then each JOIN's); empty for a SELECT without a table.
// With `result_columns`, a grouped result may come as TableResult::columns.
ExecResult run_query(const Select& select, const std::vector<TableView*>& views,
                     const TxSnapshot& snapshot, bool result_columns = false);

}  // namespace vorndb::sql
