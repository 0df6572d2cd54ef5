// Binding and evaluation of the query forms' expressions, and the run of such a SELECT over one
// table: the rows that satisfy WHERE, then either one output row per row, or groups (GROUP BY,
// or aggregates alone making one group) filtered by HAVING; then DISTINCT, ORDER BY, OFFSET and
// LIMIT.
//
// Conditions of WHERE joined by AND that compare an INT column with an INT literal (=, <, <=,
// >, >=) select their rows through the same index and typed-array paths as the simple SELECT
// (matching_positions): for such conditions its rules and SQL's agree. Every other condition
// is evaluated on each of those rows.
#include "sql/commands/query_eval.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utf8proc.h>
#include <utility>

#include "sql/commands/coerce.h"
#include "sql/commands/commands.h"
#include "sql/commands/conditions.h"
#include "sql/parser/parser.h"

namespace vorndb::sql {

std::string_view sql_type_name(SqlType t) {
  switch (t) {
    case SqlType::kNull: return "NULL";
    case SqlType::kInt: return "INT";
    case SqlType::kDouble: return "DOUBLE";
    case SqlType::kBool: return "BOOL";
    case SqlType::kText: return "TEXT";
    case SqlType::kTimestamp: return "TIMESTAMP";
    case SqlType::kUuid: return "UUID";
  }
  return "?";
}

SqlType sql_type_of(DataType t) {
  switch (t) {
    case DataType::kSerial:
    case DataType::kInt:
      return SqlType::kInt;
    case DataType::kFloat:
    case DataType::kDouble:
      return SqlType::kDouble;
    case DataType::kBool:
      return SqlType::kBool;
    case DataType::kText:
      return SqlType::kText;
    case DataType::kTimestamp:
      return SqlType::kTimestamp;
    case DataType::kUuid:
      return SqlType::kUuid;
  }
  return SqlType::kNull;
}

namespace {

bool is_numeric(SqlType t) { return t == SqlType::kInt || t == SqlType::kDouble; }

Value::Kind kind_of(SqlType t) {
  switch (t) {
    case SqlType::kNull: return Value::Kind::kNull;
    case SqlType::kInt: return Value::Kind::kInt;
    case SqlType::kDouble: return Value::Kind::kDouble;
    case SqlType::kBool: return Value::Kind::kBool;
    case SqlType::kText: return Value::Kind::kText;
    case SqlType::kTimestamp: return Value::Kind::kTimestamp;
    case SqlType::kUuid: return Value::Kind::kUuid;
  }
  return Value::Kind::kNull;
}

SqlType type_of_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return SqlType::kNull;
    case Value::Kind::kInt: return SqlType::kInt;
    case Value::Kind::kFloat:
    case Value::Kind::kDouble: return SqlType::kDouble;
    case Value::Kind::kBool: return SqlType::kBool;
    case Value::Kind::kText: return SqlType::kText;
    case Value::Kind::kTimestamp: return SqlType::kTimestamp;
    case Value::Kind::kUuid: return SqlType::kUuid;
  }
  return SqlType::kNull;
}

double number_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt: return static_cast<double>(v.as_int());
    case Value::Kind::kFloat: return static_cast<double>(v.as_float());
    default: return v.as_double();
  }
}

bool is_arithmetic(BinaryOp op) {
  return op == BinaryOp::kAdd || op == BinaryOp::kSub || op == BinaryOp::kMul ||
         op == BinaryOp::kDiv || op == BinaryOp::kMod;
}
bool is_logical(BinaryOp op) { return op == BinaryOp::kAnd || op == BinaryOp::kOr; }

Node literal(Value v) {
  Node n;
  n.kind = NodeKind::kLiteral;
  n.type = type_of_value(v);
  n.value = std::move(v);
  return n;
}

// ---- Evaluation -------------------------------------------------------------------------------

Value fail(EvalContext& ctx, std::string text) {
  if (!ctx.error) ctx.error = std::move(text);
  return Value();
}

Value int_result(EvalContext& ctx, std::int64_t r) {
  if (r < std::numeric_limits<std::int32_t>::min() || r > std::numeric_limits<std::int32_t>::max()) {
    return fail(ctx, "Error: Value out of range: the result " + std::to_string(r) +
                         " does not fit in INT");
  }
  return Value::from_int(static_cast<std::int32_t>(r));
}

Value double_result(EvalContext& ctx, double r) {
  if (!std::isfinite(r)) return fail(ctx, "Error: Value out of range: the result does not fit in DOUBLE");
  return Value::from_double(r);
}

Value arithmetic(BinaryOp op, SqlType type, const Value& a, const Value& b, EvalContext& ctx) {
  if (type == SqlType::kInt) {
    const std::int64_t x = a.as_int();
    const std::int64_t y = b.as_int();
    switch (op) {
      case BinaryOp::kAdd: return int_result(ctx, x + y);
      case BinaryOp::kSub: return int_result(ctx, x - y);
      case BinaryOp::kMul: return int_result(ctx, x * y);
      case BinaryOp::kDiv:
        if (y == 0) return fail(ctx, "Error: Division by zero");
        return int_result(ctx, x / y);
      case BinaryOp::kMod:
        if (y == 0) return fail(ctx, "Error: Division by zero");
        return int_result(ctx, x % y);
      default: return Value();
    }
  }
  const double x = number_of(a);
  const double y = number_of(b);
  switch (op) {
    case BinaryOp::kAdd: return double_result(ctx, x + y);
    case BinaryOp::kSub: return double_result(ctx, x - y);
    case BinaryOp::kMul: return double_result(ctx, x * y);
    case BinaryOp::kDiv:
      if (y == 0) return fail(ctx, "Error: Division by zero");
      return double_result(ctx, x / y);
    case BinaryOp::kMod:
      if (y == 0) return fail(ctx, "Error: Division by zero");
      return double_result(ctx, std::fmod(x, y));
    default: return Value();
  }
}

// The order of two non-null values of comparable types.
std::weak_ordering order_of(const Value& a, const Value& b) {
  const Value::Kind ka = a.kind();
  const Value::Kind kb = b.kind();
  if (ka == Value::Kind::kInt && kb == Value::Kind::kInt) return a.as_int() <=> b.as_int();
  const bool na = ka == Value::Kind::kInt || ka == Value::Kind::kFloat || ka == Value::Kind::kDouble;
  const bool nb = kb == Value::Kind::kInt || kb == Value::Kind::kFloat || kb == Value::Kind::kDouble;
  if (na && nb) {
    const double x = number_of(a);
    const double y = number_of(b);
    if (x < y) return std::weak_ordering::less;
    if (x > y) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
  }
  switch (ka) {
    case Value::Kind::kBool: return a.as_bool() <=> b.as_bool();
    case Value::Kind::kText: {
      const int c = a.as_text().compare(b.as_text());
      return c < 0 ? std::weak_ordering::less
                   : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
    }
    case Value::Kind::kTimestamp: return a.as_timestamp() <=> b.as_timestamp();
    case Value::Kind::kUuid: {
      const int c = a.as_uuid().compare(b.as_uuid());
      return c < 0 ? std::weak_ordering::less
                   : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
    }
    default: return std::weak_ordering::equivalent;
  }
}

// ORDER BY's order of two values of one expression: NULL first, then by the type's own order
// (texts bytewise, as comparisons read them).
std::weak_ordering sort_order(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return b.is_null() <=> a.is_null();
  return order_of(a, b);
}

bool compare(BinaryOp op, const Value& a, const Value& b) {
  const std::weak_ordering c = order_of(a, b);
  switch (op) {
    case BinaryOp::kEq: return c == 0;
    case BinaryOp::kNotEq: return c != 0;
    case BinaryOp::kLt: return c < 0;
    case BinaryOp::kLtEq: return c <= 0;
    case BinaryOp::kGt: return c > 0;
    case BinaryOp::kGtEq: return c >= 0;
    default: return false;
  }
}

// Code points of valid UTF-8 text (stored texts always are).
std::vector<std::int32_t> code_points(const std::string& s) {
  std::vector<std::int32_t> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      out.push_back(cp);
      ++p;
      --left;
      continue;
    }
    out.push_back(cp);
    p += n;
    left -= n;
  }
  return out;
}

std::string map_case(const std::string& s, bool upper) {
  std::string out;
  out.reserve(s.size());
  for (std::int32_t cp : code_points(s)) {
    const std::int32_t m = upper ? utf8proc_toupper(cp) : utf8proc_tolower(cp);
    std::uint8_t buf[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(m, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

// LIKE: `%` any run of characters, `_` one character; everything else itself (case matters).
// Iterative with one backtrack point, so no pattern costs more than text × pattern steps.
bool like(const std::vector<std::int32_t>& text, const std::vector<std::int32_t>& pattern) {
  std::size_t t = 0;
  std::size_t p = 0;
  std::size_t star_p = std::string::npos;
  std::size_t star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '_' || (pattern[p] != '%' && pattern[p] == text[t]))) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '%') {
      star_p = p++;
      star_t = t;
    } else if (star_p != std::string::npos) {
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  return p == pattern.size();
}

Value convert(const Value& v, SqlType type) {
  if (type == SqlType::kDouble &&
      (v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kFloat)) {
    return Value::from_double(number_of(v));
  }
  return v;
}

Value call(const Node& node, EvalContext& ctx) {
  if (node.function == Function::kCoalesce) {
    for (const Node& arg : node.args) {
      Value v = evaluate(arg, ctx);
      if (!v.is_null()) return convert(v, node.type);
    }
    return Value();
  }
  const Value a = evaluate(node.args[0], ctx);
  if (a.is_null()) return Value();
  switch (node.function) {
    case Function::kLower: return Value::from_text(map_case(a.as_text(), false));
    case Function::kUpper: return Value::from_text(map_case(a.as_text(), true));
    case Function::kLength:
      return Value::from_int(static_cast<std::int32_t>(code_points(a.as_text()).size()));
    case Function::kAbs:
      if (a.kind() == Value::Kind::kInt) return int_result(ctx, std::abs(static_cast<std::int64_t>(a.as_int())));
      return Value::from_double(std::fabs(number_of(a)));
    case Function::kRound: {
      std::int32_t digits = 0;
      if (node.args.size() > 1) {
        const Value d = evaluate(node.args[1], ctx);
        if (d.is_null()) return Value();
        digits = d.as_int();
      }
      if (digits < -300 || digits > 300) {
        return fail(ctx, "Error: Value out of range: ROUND takes from -300 to 300 digits");
      }
      const double x = number_of(a);
      if (digits == 0) return Value::from_double(std::round(x));
      // Half away from zero on the decimal digits as written: the scaled value is rounded
      // after a nudge of a few units in the last place, so 2.675 (stored as 2.67499999...)
      // gives 2.68 as it reads.
      const double scale = std::pow(10.0, digits);
      const double scaled = x * scale;
      if (!std::isfinite(scaled) || scale == 0) return Value::from_double(x);
      const double nudged = scaled + std::copysign(std::fabs(scaled) * 4 * std::numeric_limits<double>::epsilon(), scaled);
      return double_result(ctx, std::round(nudged) / scale);
    }
    default: return Value();
  }
}

}  // namespace

void append_key(std::string& out, const Value& v) {
  // FLOAT and DOUBLE values are one kind of number here.
  out.push_back(static_cast<char>(v.kind() == Value::Kind::kFloat ? Value::Kind::kDouble : v.kind()));
  switch (v.kind()) {
    case Value::Kind::kNull: return;
    case Value::Kind::kInt: {
      const std::int32_t x = v.as_int();
      out.append(reinterpret_cast<const char*>(&x), sizeof x);
      return;
    }
    case Value::Kind::kFloat:
    case Value::Kind::kDouble: {
      double x = number_of(v);
      if (x == 0) x = 0;  // -0 groups with 0
      out.append(reinterpret_cast<const char*>(&x), sizeof x);
      return;
    }
    case Value::Kind::kBool: out.push_back(v.as_bool() ? 1 : 0); return;
    default: {
      const std::string text = v.kind() == Value::Kind::kText ? v.as_text() : v.to_string();
      const auto n = static_cast<std::uint32_t>(text.size());
      out.append(reinterpret_cast<const char*>(&n), sizeof n);
      out.append(text);
      return;
    }
  }
}

Value evaluate(const Node& node, EvalContext& ctx) {
  switch (node.kind) {
    case NodeKind::kLiteral: return node.value;
    case NodeKind::kColumn: {
      if (ctx.positions == nullptr) return Value();
      const std::uint64_t p = ctx.positions[node.table];
      if (p == kNoRow) return Value();
      return ctx.views[node.table]->value(p, node.index);
    }
    case NodeKind::kGroupKey: return (*ctx.keys)[node.index];
    case NodeKind::kAggregate: return (*ctx.aggregates)[node.index];
    case NodeKind::kOutput: return (*ctx.outputs)[node.index];
    case NodeKind::kNegate: {
      const Value a = evaluate(node.args[0], ctx);
      if (a.is_null()) return Value();
      if (a.kind() == Value::Kind::kInt) return int_result(ctx, -static_cast<std::int64_t>(a.as_int()));
      return Value::from_double(-number_of(a));
    }
    case NodeKind::kNot: {
      const Value a = evaluate(node.args[0], ctx);
      if (a.is_null()) return Value();
      return Value::from_bool(!a.as_bool());
    }
    case NodeKind::kBinary: {
      if (is_logical(node.op)) {
        // Kleene: one operand equal to `decisive` decides; else any NULL makes NULL.
        const bool decisive = node.op == BinaryOp::kOr;
        bool unknown = false;
        for (const Node& arg : node.args) {
          const Value v = evaluate(arg, ctx);
          if (v.is_null()) {
            unknown = true;
          } else if (v.as_bool() == decisive) {
            return Value::from_bool(decisive);
          }
        }
        if (unknown) return Value();
        return Value::from_bool(!decisive);
      }
      const Value a = evaluate(node.args[0], ctx);
      if (a.is_null()) return Value();
      const Value b = evaluate(node.args[1], ctx);
      if (b.is_null()) return Value();
      if (is_arithmetic(node.op)) return arithmetic(node.op, node.type, a, b, ctx);
      return Value::from_bool(compare(node.op, a, b));
    }
    case NodeKind::kIsNull: {
      const bool null = evaluate(node.args[0], ctx).is_null();
      return Value::from_bool(null != node.negated);
    }
    case NodeKind::kIn: {
      const Value a = evaluate(node.args[0], ctx);
      if (a.is_null()) return Value();
      bool saw_null = false;
      for (std::size_t i = 1; i < node.args.size(); ++i) {
        const Value b = evaluate(node.args[i], ctx);
        if (b.is_null()) {
          saw_null = true;
        } else if (compare(BinaryOp::kEq, a, b)) {
          return Value::from_bool(!node.negated);
        }
      }
      if (saw_null) return Value();
      return Value::from_bool(node.negated);
    }
    case NodeKind::kBetween: {
      const Value a = evaluate(node.args[0], ctx);
      const Value lo = evaluate(node.args[1], ctx);
      const Value hi = evaluate(node.args[2], ctx);
      if (a.is_null()) return Value();
      // a >= lo AND a <= hi, by three-valued AND.
      const std::optional<bool> ge = lo.is_null() ? std::nullopt : std::optional(compare(BinaryOp::kGtEq, a, lo));
      const std::optional<bool> le = hi.is_null() ? std::nullopt : std::optional(compare(BinaryOp::kLtEq, a, hi));
      if ((ge && !*ge) || (le && !*le)) return Value::from_bool(node.negated);
      if (!ge || !le) return Value();
      return Value::from_bool(!node.negated);
    }
    case NodeKind::kLike: {
      const Value a = evaluate(node.args[0], ctx);
      if (a.is_null()) return Value();
      const Value p = evaluate(node.args[1], ctx);
      if (p.is_null()) return Value();
      return Value::from_bool(like(code_points(a.as_text()), code_points(p.as_text())) != node.negated);
    }
    case NodeKind::kFunction: return call(node, ctx);
  }
  return Value();
}

namespace {

// ---- Binding ----------------------------------------------------------------------------------

Error bind_error(std::string text) { return Error{ErrorCode::kInvalidArgument, "Error: " + std::move(text)}; }

bool contains_aggregate(const Expr& e) {
  if (e.kind == ExprKind::kAggregate) return true;
  return std::any_of(e.args.begin(), e.args.end(), contains_aggregate);
}

// A text literal read as a value of `type`, when it has that form; nothing otherwise.
std::optional<Value> literal_as(const Value& text, SqlType type) {
  const std::string& s = text.as_text();
  switch (type) {
    case SqlType::kInt:
    case SqlType::kDouble: {
      const auto d = parse_numeric_text(s);
      if (!d || !std::isfinite(*d)) return std::nullopt;
      if (type == SqlType::kInt && *d == std::trunc(*d) && std::fabs(*d) <= 2147483647.0) {
        return Value::from_int(static_cast<std::int32_t>(*d));
      }
      return Value::from_double(*d);
    }
    case SqlType::kTimestamp:
      if (const auto ts = Timestamp::parse_literal(s)) return Value::from_timestamp(*ts);
      return std::nullopt;
    case SqlType::kUuid:
      if (is_hyphenated_uuid(s)) return Value::from_uuid(s);
      return std::nullopt;
    case SqlType::kBool:
      if (s == "true" || s == "TRUE" || s == "t") return Value::from_bool(true);
      if (s == "false" || s == "FALSE" || s == "f") return Value::from_bool(false);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool comparable(SqlType a, SqlType b) {
  if (a == SqlType::kNull || b == SqlType::kNull) return true;
  if (is_numeric(a) && is_numeric(b)) return true;
  return a == b;
}

struct ScopeTable {
  const TableSchema* schema = nullptr;
  std::string name;
  std::string alias;  // empty when none; with one, only the alias names the table
};

struct Scope {
  std::vector<ScopeTable> tables;  // the FROM list; empty for a SELECT without a table
  std::size_t visible = 0;         // how many of them names may refer to (ON sees those before)
  bool grouped = false;
  const std::vector<Node>* group_keys = nullptr;  // bound in row terms
  std::vector<AggregateCall>* aggregates = nullptr;
  const char* no_aggregate_here = nullptr;  // where an aggregate is refused ("WHERE", ...)
  Timestamp now{};
};

class Binder {
 public:
  explicit Binder(Scope& scope) : scope_(scope) {}

  Result<Node> bind(const Expr& e) { return bind(e, scope_.grouped); }

 private:
  Result<Node> bind(const Expr& e, bool grouped);
  Result<Node> bind_column(const Expr& e);
  Result<Node> bind_aggregate(const Expr& e);
  Result<Node> compose(const Expr& e, std::vector<Node> args);
  // Brings a text literal among `nodes` to the type of the others where it reads as one.
  Status meet(std::vector<Node*> nodes, const Expr& e);

  Scope& scope_;
};

Result<Node> Binder::bind_column(const Expr& e) {
  if (scope_.tables.empty()) {
    return bind_error("Column '" + e.name + "' not found: the SELECT has no table");
  }
  std::optional<std::size_t> named;  // the one table a qualifier names
  if (!e.qualifier.empty()) {
    for (std::size_t t = 0; t < scope_.visible && !named; ++t) {
      const ScopeTable& table = scope_.tables[t];
      if (table.alias.empty() ? e.qualifier == table.name : e.qualifier == table.alias) named = t;
    }
    if (!named) {
      return bind_error("Unknown table '" + e.qualifier + "' in " + e.qualifier + "." + e.name);
    }
  }
  Node n;
  n.kind = NodeKind::kColumn;
  bool found = false;
  for (std::size_t t = named.value_or(0); t < (named ? *named + 1 : scope_.visible); ++t) {
    const auto index = column_index(*scope_.tables[t].schema, e.name);
    if (!index) continue;
    if (found) return bind_error("Column reference '" + e.name + "' is ambiguous");
    found = true;
    n.table = t;
    n.index = *index;
    n.type = sql_type_of(scope_.tables[t].schema->columns[*index].data_type);
  }
  if (!found) {
    return bind_error(column_not_found(e.name, scope_.tables[named.value_or(0)].schema->name));
  }
  return n;
}

Result<Node> Binder::bind_aggregate(const Expr& e) {
  if (scope_.aggregates == nullptr || scope_.no_aggregate_here != nullptr) {
    return bind_error(std::string("Aggregate functions are not allowed in ") +
                      (scope_.no_aggregate_here != nullptr ? scope_.no_aggregate_here : "this place"));
  }
  AggregateCall agg;
  agg.distinct = e.distinct;
  if (e.args.empty()) {
    agg.kind = AggregateKind::kCountAll;
    agg.type = SqlType::kInt;
  } else {
    if (contains_aggregate(e.args[0])) {
      return bind_error("Aggregate functions cannot be nested: " + expression_text(e));
    }
    auto arg = bind(e.args[0], false);
    VORNDB_TRY(arg);
    agg.argument = std::move(*arg);
    const SqlType t = agg.argument.type;
    if (e.name == "COUNT") {
      agg.kind = AggregateKind::kCount;
      agg.type = SqlType::kInt;
    } else if (e.name == "SUM" || e.name == "AVG") {
      agg.kind = e.name == "SUM" ? AggregateKind::kSum : AggregateKind::kAvg;
      if (!is_numeric(t) && t != SqlType::kNull) {
        return bind_error("Type error: " + e.name + " needs numbers, not " +
                          std::string(sql_type_name(t)) + ": " + expression_text(e));
      }
      agg.type = SqlType::kDouble;
    } else {
      agg.kind = e.name == "MIN" ? AggregateKind::kMin : AggregateKind::kMax;
      agg.type = is_numeric(t) ? SqlType::kDouble : t;
    }
  }
  // The same call twice is computed once.
  std::vector<AggregateCall>& list = *scope_.aggregates;
  std::size_t slot = list.size();
  for (std::size_t i = 0; i < list.size() && i < 256; ++i) {  // the first ones: bounded work
    if (list[i] == agg) slot = i;
  }
  if (slot == list.size()) list.push_back(agg);
  Node n;
  n.kind = NodeKind::kAggregate;
  n.index = slot;
  n.type = agg.type;
  return n;
}

Result<Node> Binder::bind(const Expr& e, bool grouped) {
  if (e.kind == ExprKind::kAggregate) return bind_aggregate(e);
  if (grouped && !contains_aggregate(e)) {
    // A whole GROUP BY expression (or a part of one) stands for the group's value.
    auto row = bind(e, false);
    VORNDB_TRY(row);
    for (std::size_t k = 0; k < scope_.group_keys->size(); ++k) {
      if ((*scope_.group_keys)[k] == *row) {
        Node n;
        n.kind = NodeKind::kGroupKey;
        n.index = k;
        n.type = row->type;
        return n;
      }
    }
    if (e.kind == ExprKind::kColumn) {
      return bind_error("Column '" + e.name +
                        "' must appear in GROUP BY or be used in an aggregate function");
    }
    if (e.kind == ExprKind::kLiteral) return std::move(*row);
  }
  switch (e.kind) {
    case ExprKind::kLiteral: return literal(e.value);
    case ExprKind::kColumn: return bind_column(e);
    default: break;
  }
  if (e.kind == ExprKind::kFunction && e.name == "NOW") {
    return literal(Value::from_timestamp(scope_.now));
  }
  std::vector<Node> args;
  args.reserve(e.args.size());
  for (const Expr& a : e.args) {
    auto n = bind(a, grouped);
    VORNDB_TRY(n);
    args.push_back(std::move(*n));
  }
  return compose(e, std::move(args));
}

Status Binder::meet(std::vector<Node*> nodes, const Expr& e) {
  // The type the literals meet: the first operand that is not a text literal.
  SqlType target = SqlType::kNull;
  bool float_column = false;
  for (const Node* n : nodes) {
    const bool text_literal = n->kind == NodeKind::kLiteral && n->type == SqlType::kText;
    if (!text_literal && n->type != SqlType::kNull && target == SqlType::kNull) target = n->type;
    if (n->kind == NodeKind::kColumn &&
        scope_.tables[n->table].schema->columns[n->index].data_type == DataType::kFloat) {
      float_column = true;
    }
  }
  for (Node* n : nodes) {
    if (n->kind != NodeKind::kLiteral) continue;
    if (n->type == SqlType::kText && target != SqlType::kNull && target != SqlType::kText) {
      auto v = literal_as(n->value, target);
      if (!v) {
        return bind_error("Type error: '" + n->value.as_text() + "' is not a " +
                          std::string(sql_type_name(target)) + " value: " + expression_text(e));
      }
      *n = literal(std::move(*v));
    }
    // A number against a FLOAT column is what INSERT would store for it.
    if (float_column && is_numeric(n->type)) {
      const double d = number_of(n->value);
      if (std::isfinite(d) && std::fabs(d) <= std::numeric_limits<float>::max()) {
        n->value = Value::from_double(static_cast<double>(static_cast<float>(d)));
        n->type = SqlType::kDouble;
      }
    }
  }
  // Each operand against the first one of a type: comparability is one class per kind (the
  // numbers together), so this is every pair.
  const Node* first = nullptr;
  for (const Node* n : nodes) {
    if (n->type == SqlType::kNull) continue;
    if (first == nullptr) {
      first = n;
    } else if (!comparable(first->type, n->type)) {
      return bind_error("Type error: cannot compare " + std::string(sql_type_name(first->type)) +
                        " with " + std::string(sql_type_name(n->type)) + ": " + expression_text(e));
    }
  }
  return ok_status();
}

Result<Node> Binder::compose(const Expr& e, std::vector<Node> args) {
  Node n;
  n.args = std::move(args);
  n.negated = e.negated;
  auto need = [&](const Node& a, bool ok, const char* what) -> Status {
    if (ok || a.type == SqlType::kNull) return ok_status();
    return bind_error("Type error: " + std::string(what) + ", not " +
                      std::string(sql_type_name(a.type)) + ": " + expression_text(e));
  };
  auto numeric_literal = [&](Node& a) {
    // A text literal in arithmetic reads as the number it spells.
    if (a.kind == NodeKind::kLiteral && a.type == SqlType::kText) {
      if (auto v = literal_as(a.value, SqlType::kInt)) a = literal(std::move(*v));
    }
  };
  switch (e.kind) {
    case ExprKind::kNegate:
      n.kind = NodeKind::kNegate;
      numeric_literal(n.args[0]);
      VORNDB_TRY(need(n.args[0], is_numeric(n.args[0].type), "minus needs a number"));
      n.type = n.args[0].type == SqlType::kNull ? SqlType::kInt : n.args[0].type;
      return n;
    case ExprKind::kNot:
      n.kind = NodeKind::kNot;
      VORNDB_TRY(need(n.args[0], n.args[0].type == SqlType::kBool, "NOT needs a condition"));
      n.type = SqlType::kBool;
      return n;
    case ExprKind::kBinary:
      n.kind = NodeKind::kBinary;
      n.op = e.op;
      if (is_logical(e.op)) {
        for (const Node& a : n.args) {
          VORNDB_TRY(need(a, a.type == SqlType::kBool,
                          e.op == BinaryOp::kAnd ? "AND needs conditions" : "OR needs conditions"));
        }
        n.type = SqlType::kBool;
        return n;
      }
      if (is_arithmetic(e.op)) {
        for (Node& a : n.args) {
          numeric_literal(a);
          VORNDB_TRY(need(a, is_numeric(a.type),
                          ("operator " + std::string(binary_op_text(e.op)) + " needs numbers").c_str()));
        }
        n.type = n.args[0].type == SqlType::kDouble || n.args[1].type == SqlType::kDouble
                     ? SqlType::kDouble
                     : SqlType::kInt;
        return n;
      }
      VORNDB_TRY(meet({&n.args[0], &n.args[1]}, e));
      n.type = SqlType::kBool;
      return n;
    case ExprKind::kIsNull:
      n.kind = NodeKind::kIsNull;
      n.type = SqlType::kBool;
      return n;
    case ExprKind::kIn:
    case ExprKind::kBetween: {
      n.kind = e.kind == ExprKind::kIn ? NodeKind::kIn : NodeKind::kBetween;
      std::vector<Node*> all;
      for (Node& a : n.args) all.push_back(&a);
      VORNDB_TRY(meet(all, e));
      n.type = SqlType::kBool;
      return n;
    }
    case ExprKind::kLike:
      n.kind = NodeKind::kLike;
      for (const Node& a : n.args) {
        VORNDB_TRY(need(a, a.type == SqlType::kText, "LIKE needs texts"));
      }
      n.type = SqlType::kBool;
      return n;
    case ExprKind::kFunction: {
      n.kind = NodeKind::kFunction;
      const std::string& f = e.name;
      if (f == "LOWER" || f == "UPPER" || f == "LENGTH") {
        n.function = f == "LOWER" ? Function::kLower : f == "UPPER" ? Function::kUpper : Function::kLength;
        VORNDB_TRY(need(n.args[0], n.args[0].type == SqlType::kText, (f + " needs a text").c_str()));
        n.type = f == "LENGTH" ? SqlType::kInt : SqlType::kText;
        return n;
      }
      if (f == "ABS" || f == "ROUND") {
        n.function = f == "ABS" ? Function::kAbs : Function::kRound;
        numeric_literal(n.args[0]);
        VORNDB_TRY(need(n.args[0], is_numeric(n.args[0].type), (f + " needs a number").c_str()));
        if (n.args.size() > 1) {
          numeric_literal(n.args[1]);
          VORNDB_TRY(need(n.args[1], n.args[1].type == SqlType::kInt,
                          "the digits of ROUND must be an INT"));
        }
        n.type = f == "ABS" && n.args[0].type != SqlType::kNull ? n.args[0].type : SqlType::kDouble;
        return n;
      }
      if (f == "COALESCE") {
        n.function = Function::kCoalesce;
        std::vector<Node*> all;
        for (Node& a : n.args) all.push_back(&a);
        VORNDB_TRY(meet(all, e));
        n.type = SqlType::kNull;
        for (const Node& a : n.args) {
          if (a.type == SqlType::kNull) continue;
          if (n.type == SqlType::kNull || (is_numeric(a.type) && a.type == SqlType::kDouble)) n.type = a.type;
        }
        return n;
      }
      return bind_error("Unknown function: " + f);
    }
    default:
      break;
  }
  return bind_error("Cannot evaluate " + expression_text(e));
}

// ---- Aggregation ------------------------------------------------------------------------------

struct Accumulator {
  std::uint64_t count = 0;
  std::int64_t int_sum = 0;
  double double_sum = 0;
  bool int_overflow = false;
  Value best;  // MIN / MAX so far; Null before the first value
  std::unique_ptr<std::unordered_set<std::string>> seen;  // DISTINCT
};

void accumulate(const AggregateCall& call, Accumulator& acc, EvalContext& ctx) {
  if (call.kind == AggregateKind::kCountAll) {
    ++acc.count;
    return;
  }
  const Value v = evaluate(call.argument, ctx);
  if (v.is_null()) return;
  if (call.distinct && call.kind != AggregateKind::kMin && call.kind != AggregateKind::kMax) {
    if (!acc.seen) acc.seen = std::make_unique<std::unordered_set<std::string>>();
    std::string key;
    append_key(key, v);
    if (!acc.seen->insert(std::move(key)).second) return;
  }
  ++acc.count;
  switch (call.kind) {
    case AggregateKind::kSum:
    case AggregateKind::kAvg:
      if (v.kind() == Value::Kind::kInt && !acc.int_overflow) {
        std::int64_t next = 0;
        if (__builtin_add_overflow(acc.int_sum, static_cast<std::int64_t>(v.as_int()), &next)) {
          acc.int_overflow = true;
          acc.double_sum += static_cast<double>(acc.int_sum) + static_cast<double>(v.as_int());
          acc.int_sum = 0;
        } else {
          acc.int_sum = next;
        }
      } else {
        acc.double_sum += number_of(v);
      }
      return;
    case AggregateKind::kMin:
    case AggregateKind::kMax: {
      if (acc.best.is_null()) {
        acc.best = v;
        return;
      }
      const std::weak_ordering c = order_of(v, acc.best);
      if (call.kind == AggregateKind::kMin ? c < 0 : c > 0) acc.best = v;
      return;
    }
    default:
      return;
  }
}

// A COUNT as an INT, or an error when it does not fit.
Value count_result(std::uint64_t count, EvalContext& ctx) {
  if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail(ctx, "Error: Value out of range: the count " + std::to_string(count) +
                         " does not fit in INT");
  }
  return Value::from_int(static_cast<std::int32_t>(count));
}

// SUM and AVG: NULL over no values; a sum beyond DOUBLE's range is an error.
Value sum_result(AggregateKind kind, double sum, std::uint64_t count, EvalContext& ctx) {
  if (count == 0) return Value();
  return double_result(ctx, kind == AggregateKind::kSum ? sum : sum / static_cast<double>(count));
}

Value finish(const AggregateCall& call, const Accumulator& acc, EvalContext& ctx) {
  switch (call.kind) {
    case AggregateKind::kCountAll:
    case AggregateKind::kCount:
      return count_result(acc.count, ctx);
    case AggregateKind::kSum:
    case AggregateKind::kAvg:
      return sum_result(call.kind, static_cast<double>(acc.int_sum) + acc.double_sum, acc.count, ctx);
    case AggregateKind::kMin:
    case AggregateKind::kMax:
      return call.type == SqlType::kDouble && !acc.best.is_null()
                 ? Value::from_double(number_of(acc.best))
                 : acc.best;
  }
  return Value();
}

// ---- The run ----------------------------------------------------------------------------------

// An output row and its ORDER BY keys; rows stay in arrival order where the keys tie (the
// sort is stable).
struct OutputRow {
  ResultRow values;
  std::vector<Value> sort_keys;
};

// A condition of WHERE that matching_positions answers exactly as SQL would: an INT column
// against a non-null INT literal by = < <= > >= (no NULL cell satisfies it either way).
std::optional<Filter> pushable(const Node& n, const TableSchema& schema) {
  if (n.kind != NodeKind::kBinary || n.op == BinaryOp::kNotEq || is_arithmetic(n.op) ||
      is_logical(n.op)) {
    return std::nullopt;
  }
  const Node* column = &n.args[0];
  const Node* lit = &n.args[1];
  BinaryOp op = n.op;
  if (column->kind != NodeKind::kColumn) {
    std::swap(column, lit);
    switch (op) {  // 5 < a is a > 5
      case BinaryOp::kLt: op = BinaryOp::kGt; break;
      case BinaryOp::kLtEq: op = BinaryOp::kGtEq; break;
      case BinaryOp::kGt: op = BinaryOp::kLt; break;
      case BinaryOp::kGtEq: op = BinaryOp::kLtEq; break;
      default: break;
    }
  }
  if (column->kind != NodeKind::kColumn || lit->kind != NodeKind::kLiteral ||
      lit->value.kind() != Value::Kind::kInt) {
    return std::nullopt;
  }
  const DataType t = schema.columns[column->index].data_type;
  if (t != DataType::kInt && t != DataType::kSerial) return std::nullopt;
  Filter f;
  f.column = schema.columns[column->index].name;
  f.op = binary_op_text(op);
  f.value = lit->value;
  f.connector = LogicalOp::kAnd;
  return f;
}

// Splits a WHERE condition at its top-level ANDs.
void conjuncts(Node n, std::vector<Node>& out) {
  if (n.kind == NodeKind::kBinary && n.op == BinaryOp::kAnd) {
    for (Node& arg : n.args) conjuncts(std::move(arg), out);
    return;
  }
  out.push_back(std::move(n));
}

// The tables a bound expression reads, as a bit per table of the FROM list.
std::uint64_t tables_used(const Node& n) {
  std::uint64_t mask = n.kind == NodeKind::kColumn ? std::uint64_t{1} << n.table : 0;
  for (const Node& a : n.args) mask |= tables_used(a);
  return mask;
}

// The equality conditions of one JOIN's ON that a hash table answers: a key computed from the
// tables before the joined one against a key computed from the joined table alone.
struct EquiKey {
  Node left;
  Node right;
  bool as_double = false;  // INT against DOUBLE: both sides compared as numbers
};

// The most rows a join may give: beyond it the statement fails instead of taking the memory
// of the machine (a join without a selective condition squares the table).
constexpr std::uint64_t kMaxJoinedRows = 10'000'000;

std::string too_many_joined() {
  return "Error: The join gives more than " + std::to_string(kMaxJoinedRows) +
         " rows; add a condition that narrows it";
}

// One JOIN, bound.
struct BoundJoin {
  bool left = false;
  std::vector<EquiKey> keys;
  std::vector<Node> residual;  // other conditions of ON, on each pair of rows
};

// A group's key values and its aggregates' results.
struct GroupOut {
  std::vector<Value> keys;
  std::vector<Value> results;
};

// Arrays of the typed grouping kept by each thread between its statements: the allocator gives
// freed heap back to the system, and a statement of many groups would fault every page of its
// arrays in afresh, which costs more than the grouping itself. All threads together keep at
// most kKeptArrayBytes, in arrays of at least kKeptArrayMin bytes; a statement runs on one
// thread from its start to its end, so the arrays it takes are its own.
inline constexpr std::size_t kKeptArrayBytes = std::size_t{32} << 20;
inline constexpr std::size_t kKeptArrayMin = std::size_t{64} << 10;

// The capacities of every thread's kept arrays, in bytes.
std::atomic<std::size_t> kept_array_bytes{0};

struct KeptArrays {
  std::vector<std::vector<std::uint64_t>> u64;
  std::vector<std::vector<std::int64_t>> i64;
  std::vector<std::vector<double>> f64;
  std::vector<std::vector<std::int32_t>> i32;
  std::vector<std::vector<std::uint32_t>> u32;
  std::size_t bytes = 0;  // this thread's share of kept_array_bytes

  KeptArrays() = default;
  KeptArrays(const KeptArrays&) = delete;
  KeptArrays& operator=(const KeptArrays&) = delete;
  ~KeptArrays() { kept_array_bytes.fetch_sub(bytes); }

  template <typename T>
  std::vector<std::vector<T>>& of() {
    if constexpr (std::is_same_v<T, std::uint64_t>) return u64;
    else if constexpr (std::is_same_v<T, std::int64_t>) return i64;
    else if constexpr (std::is_same_v<T, double>) return f64;
    else if constexpr (std::is_same_v<T, std::int32_t>) return i32;
    else return u32;
  }
};

KeptArrays& kept_arrays() {
  thread_local KeptArrays kept;
  return kept;
}

// An empty array, with the room of a kept one when this thread has one.
template <typename T>
std::vector<T> take_array() {
  KeptArrays& kept = kept_arrays();
  std::vector<std::vector<T>>& spare = kept.of<T>();
  if (spare.empty()) return {};
  std::vector<T> v = std::move(spare.back());
  spare.pop_back();
  const std::size_t bytes = v.capacity() * sizeof(T);
  kept.bytes -= bytes;
  kept_array_bytes.fetch_sub(bytes);
  return v;
}

// Keeps `v`'s memory for this thread's next take_array when it is large and the bound allows;
// otherwise `v` keeps it and frees it as usual. Never throws (destructors call it).
template <typename T>
void give_array(std::vector<T>& v) noexcept {
  const std::size_t bytes = v.capacity() * sizeof(T);
  if (bytes < kKeptArrayMin) return;
  // Claim the room first, so that threads giving at once never pass the bound together.
  std::size_t held = kept_array_bytes.load();
  do {
    if (held + bytes > kKeptArrayBytes) return;
  } while (!kept_array_bytes.compare_exchange_weak(held, held + bytes));
  KeptArrays& kept = kept_arrays();
  try {
    kept.of<T>().push_back(std::move(v));
  } catch (const std::bad_alloc&) {
    kept_array_bytes.fetch_sub(bytes);  // not kept: `v` still holds it
    return;
  }
  kept.of<T>().back().clear();
  kept.bytes += bytes;
}

// Aggregation straight from the typed column arrays, for the common shape: one table, at most
// one GROUP BY key that is an INT column, and aggregates of numeric columns (or COUNT(*)), none
// DISTINCT. It receives the matching rows from the scan (runs of flushed rows as ranges); rows
// still in the memory table are read as values. The result is exactly the general path's:
// groups in order of first appearance, the same result types.
class TypedGrouping final : public MatchSink {
 public:
  // Whether the shape allows it.
  static bool applies(const std::vector<Node>& keys, const std::vector<AggregateCall>& aggregates,
                      const TableSchema& schema) {
    if (keys.size() > 1) return false;
    if (keys.size() == 1) {
      if (keys[0].kind != NodeKind::kColumn) return false;
      const DataType t = schema.columns[keys[0].index].data_type;
      if (t != DataType::kInt && t != DataType::kSerial) return false;
    }
    for (const AggregateCall& a : aggregates) {
      if (a.kind == AggregateKind::kCountAll) continue;
      if (a.distinct || a.argument.kind != NodeKind::kColumn) return false;
      const DataType t = schema.columns[a.argument.index].data_type;
      if (t != DataType::kInt && t != DataType::kSerial && t != DataType::kFloat && t != DataType::kDouble) {
        return false;
      }
    }
    return true;
  }

  TypedGrouping(TableView& view, const std::vector<Node>& keys,
                const std::vector<AggregateCall>& aggregates)
      : view_(view), flushed_(view.flushed_count()), keyed_(!keys.empty()),
        key_column_(keyed_ ? keys[0].index : 0), calls_(aggregates), states_(aggregates.size()),
        values_(aggregates.size(), nullptr) {
    keys_ = take_array<std::int32_t>();
    dense_ = take_array<std::uint32_t>();
    for (std::size_t a = 0; a < calls_.size(); ++a) {
      const AggregateKind k = calls_[a].kind;
      State& s = states_[a];
      s.sums = k == AggregateKind::kSum || k == AggregateKind::kAvg;
      s.extremes = k == AggregateKind::kMin || k == AggregateKind::kMax;
      s.count = take_array<std::uint64_t>();
      if (s.sums) {
        s.isum = take_array<std::int64_t>();
        s.dsum = take_array<double>();
      }
      if (s.extremes) {
        s.lo = take_array<double>();
        s.hi = take_array<double>();
      }
    }
    if (flushed_ > 0) {
      if (keyed_) {
        key_data_ = &view.column(key_column_);
        prepare_index(*key_data_);
      }
      for (std::size_t a = 0; a < calls_.size(); ++a) {
        if (calls_[a].kind != AggregateKind::kCountAll) values_[a] = &view.column(calls_[a].argument.index);
      }
    }
    if (!keyed_) new_group(0);  // one group, also of no rows
  }

  ~TypedGrouping() override {
    give_array(keys_);
    give_array(dense_);
    for (State& s : states_) {
      give_array(s.count);
      give_array(s.isum);
      give_array(s.dsum);
      give_array(s.lo);
      give_array(s.hi);
    }
  }
  TypedGrouping(const TypedGrouping&) = delete;
  TypedGrouping& operator=(const TypedGrouping&) = delete;

  void add(std::uint64_t p) override {
    if (p < flushed_) {
      const std::uint32_t g = key_data_ == nullptr ? 0 : group_of_cell(p);
      for (std::size_t a = 0; a < calls_.size(); ++a) add_cells(a, p, p + 1, &g);
      return;
    }
    const std::uint32_t g = keyed_ ? group_of_value(view_.value(p, key_column_)) : 0;
    for (std::size_t a = 0; a < calls_.size(); ++a) {
      State& s = states_[a];
      if (calls_[a].kind == AggregateKind::kCountAll) {
        ++s.count[g];
        continue;
      }
      const Value v = view_.value(p, calls_[a].argument.index);
      if (v.is_null()) continue;
      if (v.kind() == Value::Kind::kInt) {
        add_int(s, g, v.as_int());
      } else {
        add_double(s, g, number_of(v));
      }
    }
  }

  void add_range(std::uint64_t begin, std::uint64_t end) override {
    std::uint32_t gid[kBlock];
    for (std::uint64_t a = begin; a < end; a += kBlock) {
      const std::uint64_t b = std::min(end, a + kBlock);
      const std::size_t n = static_cast<std::size_t>(b - a);
      if (key_data_ == nullptr) {
        std::fill(gid, gid + n, 0u);
      } else if (!key_data_->has_nulls() && b <= key_data_->size() && !dense_.empty()) {
        const std::int32_t* keys = key_data_->ints().data();
        for (std::size_t i = 0; i < n; ++i) gid[i] = group_of_dense(keys[a + i]);
      } else {
        for (std::size_t i = 0; i < n; ++i) gid[i] = group_of_cell(a + i);
      }
      for (std::size_t k = 0; k < calls_.size(); ++k) add_cells(k, a, b, gid);
    }
  }

  std::size_t group_count() const { return keys_.size(); }
  // The kind of every non-null group key, and of every non-null result of `call`.
  static constexpr Value::Kind kKeyKind = Value::Kind::kInt;
  static Value::Kind result_kind(const AggregateCall& call) {
    const bool counts = call.kind == AggregateKind::kCountAll || call.kind == AggregateKind::kCount;
    return counts ? Value::Kind::kInt : Value::Kind::kDouble;
  }
  // Group g's key values and aggregate results, into `keys` and `results` (reused between
  // groups, so that no group costs an allocation of its own).
  void get(std::size_t g, std::vector<Value>& keys, std::vector<Value>& results,
           EvalContext& ctx) const {
    keys.clear();
    if (keyed_) keys.push_back(g == null_group_ ? Value() : Value::from_int(keys_[g]));
    results.clear();
    for (std::size_t a = 0; a < calls_.size(); ++a) results.push_back(result(a, g, ctx));
  }

 private:
  static constexpr std::size_t kBlock = 4096;
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  // One aggregate's values per group; only the arrays its function reads are kept (a COUNT
  // has its counts alone), so that many groups cost little memory.
  struct State {
    bool sums = false;
    bool extremes = false;
    std::vector<std::uint64_t> count;
    std::vector<std::int64_t> isum;
    std::vector<double> dsum;
    std::vector<double> lo;
    std::vector<double> hi;

    void grow() {
      count.push_back(0);
      if (sums) {
        isum.push_back(0);
        dsum.push_back(0);
      }
      if (extremes) {
        lo.push_back(std::numeric_limits<double>::infinity());
        hi.push_back(-std::numeric_limits<double>::infinity());
      }
    }
    void reserve(std::size_t n) {
      count.reserve(n);
      if (sums) {
        isum.reserve(n);
        dsum.reserve(n);
      }
      if (extremes) {
        lo.reserve(n);
        hi.reserve(n);
      }
    }
  };

  // Groups are numbered in order of first appearance; a group's key is an INT or NULL.
  std::uint32_t new_group(std::optional<std::int32_t> key) {
    const auto g = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(key.value_or(0));
    if (!key) null_group_ = g;
    for (State& s : states_) s.grow();
    return g;
  }

  // A dense table from key to group when the keys span a small range (a hash map otherwise),
  // and room for as many groups as the keys can make.
  void prepare_index(const ColumnData& keys) {
    const std::span<const std::int32_t> v = keys.ints();
    if (v.empty()) return;
    // A loop of min and max the compiler turns into vector instructions (minmax_element
    // branches on every element).
    std::int32_t lo = v[0];
    std::int32_t hi = v[0];
    for (const std::int32_t x : v) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    const std::uint64_t span = static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo) + 1;
    if (span > std::max<std::uint64_t>(std::uint64_t{1} << 20, 4 * v.size())) return;
    dense_base_ = lo;
    dense_.assign(static_cast<std::size_t>(span), kNone);
    const std::size_t expected = static_cast<std::size_t>(std::min<std::uint64_t>(span, v.size())) + 1;
    keys_.reserve(expected);
    for (State& s : states_) s.reserve(expected);
  }

  // A key inside the dense range (every key of the flushed column is).
  std::uint32_t group_of_dense(std::int32_t k) {
    std::uint32_t& g = dense_[static_cast<std::size_t>(static_cast<std::int64_t>(k) - dense_base_)];
    if (g == kNone) g = new_group(k);
    return g;
  }

  std::uint32_t group_of_int(std::int32_t k) {
    if (!dense_.empty()) {
      const auto at = static_cast<std::uint64_t>(static_cast<std::int64_t>(k) - dense_base_);
      if (at < dense_.size()) return group_of_dense(k);
    }
    const auto [it, inserted] = sparse_.try_emplace(k, 0);
    if (inserted) it->second = new_group(k);
    return it->second;
  }

  std::uint32_t group_of_null() {
    if (null_group_ == kNone) return new_group(std::nullopt);
    return null_group_;
  }

  // The group of flushed row p (a position past the column's values holds no value: NULL).
  std::uint32_t group_of_cell(std::uint64_t p) {
    if (p >= key_data_->size() || key_data_->is_null(static_cast<std::size_t>(p))) return group_of_null();
    return group_of_int(key_data_->ints()[static_cast<std::size_t>(p)]);
  }

  std::uint32_t group_of_value(const Value& v) {
    return v.is_null() ? group_of_null() : group_of_int(v.as_int());
  }

  static void add_int(State& s, std::uint32_t g, std::int32_t x) {
    ++s.count[g];
    if (s.sums) s.isum[g] += x;  // at most 2^31 per row: no overflow below 2^32 rows
    if (s.extremes) {
      const auto d = static_cast<double>(x);
      s.lo[g] = d < s.lo[g] ? d : s.lo[g];
      s.hi[g] = d > s.hi[g] ? d : s.hi[g];
    }
  }
  static void add_double(State& s, std::uint32_t g, double x) {
    ++s.count[g];
    if (s.sums) s.dsum[g] += x;
    if (s.extremes) {
      s.lo[g] = x < s.lo[g] ? x : s.lo[g];
      s.hi[g] = x > s.hi[g] ? x : s.hi[g];
    }
  }

  // Rows [a, b) (flushed) of values `v` into the groups `gid[0 .. b - a)`.
  template <typename T, typename Add>
  static void add_values(const ColumnData& c, std::span<const T> v, std::uint64_t a, std::uint64_t b,
                         const std::uint32_t* gid, Add add) {
    const std::uint64_t present = std::min<std::uint64_t>(b, v.size());
    if (!c.has_nulls()) {
      for (std::uint64_t p = a; p < present; ++p) add(gid[p - a], v[p]);
      return;
    }
    for (std::uint64_t p = a; p < present; ++p) {
      if (!c.is_null(static_cast<std::size_t>(p))) add(gid[p - a], v[p]);
    }
  }

  void add_cells(std::size_t k, std::uint64_t a, std::uint64_t b, const std::uint32_t* gid) {
    State& s = states_[k];
    const AggregateCall& call = calls_[k];
    if (call.kind == AggregateKind::kCountAll) {
      for (std::uint64_t p = a; p < b; ++p) ++s.count[gid[p - a]];
      return;
    }
    const ColumnData& c = *values_[k];
    const bool extremes = call.kind == AggregateKind::kMin || call.kind == AggregateKind::kMax;
    switch (c.type()) {
      case DataType::kInt:
      case DataType::kSerial:
        if (extremes) {
          add_values(c, c.ints(), a, b, gid, [&](std::uint32_t g, std::int32_t x) { add_int(s, g, x); });
        } else if (s.sums) {
          add_values(c, c.ints(), a, b, gid, [&](std::uint32_t g, std::int32_t x) {
            ++s.count[g];
            s.isum[g] += x;
          });
        } else {
          add_values(c, c.ints(), a, b, gid, [&](std::uint32_t g, std::int32_t) { ++s.count[g]; });
        }
        return;
      case DataType::kFloat:
        add_values(c, c.floats(), a, b, gid,
                   [&](std::uint32_t g, float x) { add_double(s, g, static_cast<double>(x)); });
        return;
      case DataType::kDouble:
        if (extremes) {
          add_values(c, c.doubles(), a, b, gid, [&](std::uint32_t g, double x) { add_double(s, g, x); });
        } else if (s.sums) {
          add_values(c, c.doubles(), a, b, gid, [&](std::uint32_t g, double x) {
            ++s.count[g];
            s.dsum[g] += x;
          });
        } else {
          add_values(c, c.doubles(), a, b, gid, [&](std::uint32_t g, double) { ++s.count[g]; });
        }
        return;
      default:
        return;  // an unreadable column reads as NULLs; the view reports the failure
    }
  }

  Value result(std::size_t a, std::size_t g, EvalContext& ctx) const {
    const State& s = states_[a];
    const std::uint64_t count = s.count[g];
    switch (calls_[a].kind) {
      case AggregateKind::kCountAll:
      case AggregateKind::kCount:
        return count_result(count, ctx);
      case AggregateKind::kSum:
      case AggregateKind::kAvg:
        return sum_result(calls_[a].kind, static_cast<double>(s.isum[g]) + s.dsum[g], count, ctx);
      case AggregateKind::kMin:
        return count == 0 ? Value() : Value::from_double(s.lo[g]);
      case AggregateKind::kMax:
        return count == 0 ? Value() : Value::from_double(s.hi[g]);
    }
    return Value();
  }

  TableView& view_;
  const std::uint64_t flushed_;
  const bool keyed_;
  const std::size_t key_column_;
  const std::vector<AggregateCall>& calls_;
  std::vector<State> states_;
  std::vector<const ColumnData*> values_;  // per aggregate: its column's flushed values
  const ColumnData* key_data_ = nullptr;
  std::vector<std::int32_t> keys_;  // per group (the NULL group's entry is unused)
  std::vector<std::uint32_t> dense_;
  std::int64_t dense_base_ = 0;
  std::unordered_map<std::int32_t, std::uint32_t> sparse_;
  std::uint32_t null_group_ = kNone;
};

// The first JOIN when its one equality compares an INT column of the FROM table with an INT
// column of the joined table: the joined table's rows are indexed by their key values, and the
// FROM table's keys are read from its typed array as the scan hands its rows over. The pairs
// come out in the general path's order (FROM rows in position order, then matches in position
// order), and a LEFT JOIN's unmatched rows get a NULL row.
class TypedJoin final : public MatchSink {
 public:
  static bool applies(const BoundJoin& join, const std::vector<ScopeTable>& tables) {
    if (join.keys.size() != 1 || join.keys[0].as_double) return false;
    const Node& l = join.keys[0].left;
    const Node& r = join.keys[0].right;
    if (l.kind != NodeKind::kColumn || r.kind != NodeKind::kColumn || l.table != 0 || r.table != 1) {
      return false;
    }
    const auto is_int = [&](const Node& n) {
      const DataType t = tables[n.table].schema->columns[n.index].data_type;
      return t == DataType::kInt || t == DataType::kSerial;
    };
    return is_int(l) && is_int(r);
  }

  TypedJoin(TableView* const* views, std::size_t width, const BoundJoin& join,
            std::vector<std::uint64_t>& out)
      : views_(views), width_(width), join_(join), out_(out), slots_(width, kNoRow),
        left_column_(join.keys[0].left.index), flushed_(views[0]->flushed_count()) {
    ctx_.views = views;
    ctx_.positions = slots_.data();
    if (flushed_ > 0) left_keys_ = &views[0]->column(left_column_);
  }

  // Indexes the joined table's rows (its own conditions already applied).
  void build(const std::vector<std::uint64_t>& right) {
    const std::size_t column = join_.keys[0].right.index;
    TableView& view = *views_[1];
    entries_.reserve(right.size());
    for (const std::uint64_t r : right) {
      const Value v = view.value(r, column);
      if (!v.is_null()) entries_.push_back({v.as_int(), r});
    }
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    if (entries_.empty()) return;
    const std::int64_t lo = entries_.front().key;
    const std::int64_t hi = entries_.back().key;
    const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
    if (span <= std::max<std::uint64_t>(std::uint64_t{1} << 16, 4 * entries_.size())) {
      base_ = lo;
      first_.assign(static_cast<std::size_t>(span) + 1, 0);
      for (const Entry& e : entries_) ++first_[static_cast<std::size_t>(e.key - lo) + 1];
      for (std::size_t i = 1; i < first_.size(); ++i) first_[i] += first_[i - 1];
    } else {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        auto [it, inserted] = ranges_.try_emplace(entries_[i].key, i, i);
        it->second.second = i + 1;
      }
    }
  }

  void add(std::uint64_t p) override {
    if (p < flushed_) {
      if (left_keys_ == nullptr || p >= left_keys_->size() || left_keys_->is_null(static_cast<std::size_t>(p))) {
        return probe_none(p);
      }
      return probe(p, left_keys_->ints()[static_cast<std::size_t>(p)]);
    }
    const Value v = views_[0]->value(p, left_column_);
    if (v.is_null()) return probe_none(p);
    probe(p, v.as_int());
  }

  void add_range(std::uint64_t a, std::uint64_t b) override {
    if (left_keys_ == nullptr || left_keys_->has_nulls() || b > left_keys_->size()) {
      for (std::uint64_t p = a; p < b; ++p) add(p);
      return;
    }
    const std::int32_t* keys = left_keys_->ints().data();
    for (std::uint64_t p = a; p < b; ++p) probe(p, keys[p]);
  }

  const std::optional<std::string>& error() const { return ctx_.error; }

 private:
  bool full() {
    if (out_.size() / width_ < kMaxJoinedRows) return false;
    if (!ctx_.error) ctx_.error = too_many_joined();
    return true;
  }

  struct Entry {
    std::int32_t key;
    std::uint64_t position;
  };

  void probe(std::uint64_t p, std::int32_t key) {
    std::size_t begin = 0;
    std::size_t end = 0;
    if (!first_.empty()) {
      // A key below the range wraps to a huge `at`, which the test refuses too.
      const auto at = static_cast<std::uint64_t>(static_cast<std::int64_t>(key) - base_);
      if (at < first_.size() - 1) {
        begin = first_[static_cast<std::size_t>(at)];
        end = first_[static_cast<std::size_t>(at) + 1];
      }
    } else if (!ranges_.empty()) {
      const auto found = ranges_.find(key);
      if (found != ranges_.end()) {
        begin = found->second.first;
        end = found->second.second;
      }
    }
    if (begin == end) return probe_none(p);
    if (full()) return;
    bool matched = false;
    slots_[0] = p;
    for (std::size_t i = begin; i < end; ++i) {
      slots_[1] = entries_[i].position;
      bool keep = true;
      for (const Node& cond : join_.residual) {
        if (!is_true(evaluate(cond, ctx_))) {
          keep = false;
          break;
        }
      }
      if (!keep) continue;
      matched = true;
      out_.insert(out_.end(), slots_.begin(), slots_.end());
    }
    if (!matched) probe_none(p);
  }

  void probe_none(std::uint64_t p) {
    if (!join_.left || full()) return;
    slots_[0] = p;
    slots_[1] = kNoRow;
    out_.insert(out_.end(), slots_.begin(), slots_.end());
  }

  TableView* const* views_;
  std::size_t width_;
  const BoundJoin& join_;
  std::vector<std::uint64_t>& out_;
  std::vector<std::uint64_t> slots_;
  EvalContext ctx_;
  std::size_t left_column_;
  std::uint64_t flushed_;
  const ColumnData* left_keys_ = nullptr;
  std::vector<Entry> entries_;            // the joined rows by key, in position order per key
  std::vector<std::size_t> first_;        // dense: entries of key base_ + i are [first_[i], first_[i + 1])
  std::int64_t base_ = 0;
  std::unordered_map<std::int32_t, std::pair<std::size_t, std::size_t>> ranges_;  // sparse keys
};

class QueryRun {
 public:
  QueryRun(const Select& select, const std::vector<TableView*>& views, const TxSnapshot& snapshot,
           bool result_columns)
      : select_(select), query_(*select.query.query), views_(views), snapshot_(snapshot),
        result_columns_(result_columns) {}

  ExecResult run();

 private:
  Status bind();
  Status bind_where(Binder& binder);
  Status bind_joins(Binder& binder);
  // The positions of the rows of table `t` that its own conditions keep.
  Result<std::vector<std::uint64_t>> table_rows(std::size_t t);
  // The joined rows: one position per table each (kNoRow for a NULL row of a LEFT JOIN), all
  // rows one after another.
  Result<std::vector<std::uint64_t>> rows();
  ExecResult finish_rows(std::vector<OutputRow> out);

  const Select& select_;
  const Query& query_;
  std::vector<TableView*> views_;
  const TxSnapshot& snapshot_;
  const bool result_columns_;

  Scope scope_;
  std::vector<std::vector<Filter>> pushed_;  // per table: conditions the scan answers
  std::vector<std::vector<Node>> local_;     // per table: other conditions on its rows alone
  std::vector<BoundJoin> joins_;             // joins_[j] joins table j + 1
  std::vector<Node> residual_;               // conditions evaluated on each joined row
  std::vector<Node> group_keys_;
  std::vector<AggregateCall> aggregates_;
  bool grouped_ = false;
  std::vector<Node> items_;  // one per output column (a * gives one per table column)
  TableResult table_;
  std::optional<Node> having_;
  std::vector<Node> order_;  // ORDER BY keys, over the group or the row, or kOutput
  std::vector<bool> ascending_;
};

Status QueryRun::bind_where(Binder& binder) {
  scope_.no_aggregate_here = "WHERE";
  auto where = binder.bind(*query_.where);
  VORNDB_TRY(where);
  if (where->type != SqlType::kBool && where->type != SqlType::kNull) {
    return bind_error("Type error: WHERE needs a condition, not " +
                      std::string(sql_type_name(where->type)));
  }
  std::vector<Node> parts;
  conjuncts(std::move(*where), parts);
  for (Node& part : parts) {
    const std::uint64_t used = tables_used(part);
    // A condition on one table is tested on that table's rows before any join, except on the
    // table of a LEFT JOIN: there it must see the NULL rows the join adds.
    if (std::has_single_bit(used)) {
      const auto t = static_cast<std::size_t>(std::countr_zero(used));
      if (t == 0 || !query_.joins[t - 1].left) {
        if (auto f = pushable(part, *scope_.tables[t].schema)) {
          pushed_[t].push_back(std::move(*f));
        } else {
          local_[t].push_back(std::move(part));
        }
        continue;
      }
    }
    residual_.push_back(std::move(part));
  }
  for (std::vector<Filter>& list : pushed_) {
    if (!list.empty()) list.back().connector.reset();
  }
  scope_.no_aggregate_here = nullptr;
  return ok_status();
}

Status QueryRun::bind_joins(Binder& binder) {
  scope_.no_aggregate_here = "ON";
  for (std::size_t j = 0; j < query_.joins.size(); ++j) {
    const std::size_t t = j + 1;
    scope_.visible = t + 1;  // ON names the tables joined so far
    auto on = binder.bind(query_.joins[j].on);
    VORNDB_TRY(on);
    if (on->type != SqlType::kBool && on->type != SqlType::kNull) {
      return bind_error("Type error: ON needs a condition, not " + std::string(sql_type_name(on->type)));
    }
    BoundJoin join;
    join.left = query_.joins[j].left;
    std::vector<Node> parts;
    conjuncts(std::move(*on), parts);
    const std::uint64_t self = std::uint64_t{1} << t;
    for (Node& part : parts) {
      const std::uint64_t used = tables_used(part);
      if (used == self) {
        // A row of the joined table that fails it matches no row at all: tested once per row.
        local_[t].push_back(std::move(part));
        continue;
      }
      if (part.kind == NodeKind::kBinary && part.op == BinaryOp::kEq) {
        const std::uint64_t a = tables_used(part.args[0]);
        const std::uint64_t b = tables_used(part.args[1]);
        const bool straight = a != 0 && a < self && b == self;
        const bool crossed = b != 0 && b < self && a == self;
        if (straight || crossed) {
          EquiKey key;
          key.left = std::move(part.args[straight ? 0 : 1]);
          key.right = std::move(part.args[straight ? 1 : 0]);
          key.as_double = key.left.type != key.right.type;
          join.keys.push_back(std::move(key));
          continue;
        }
      }
      join.residual.push_back(std::move(part));
    }
    joins_.push_back(std::move(join));
  }
  scope_.visible = scope_.tables.size();
  scope_.no_aggregate_here = nullptr;
  return ok_status();
}

Status QueryRun::bind() {
  if (!views_.empty()) {
    if (views_.size() > 64) return bind_error("A SELECT may join at most 64 tables");
    scope_.tables.push_back({&views_[0]->schema(), select_.table, query_.table_alias});
    for (std::size_t j = 0; j < query_.joins.size(); ++j) {
      scope_.tables.push_back({&views_[j + 1]->schema(), query_.joins[j].table, query_.joins[j].alias});
    }
    // Two tables under one name could not be told apart.
    for (std::size_t a = 0; a < scope_.tables.size(); ++a) {
      for (std::size_t b = a + 1; b < scope_.tables.size(); ++b) {
        const auto name = [](const ScopeTable& t) { return t.alias.empty() ? t.name : t.alias; };
        if (name(scope_.tables[a]) == name(scope_.tables[b])) {
          return bind_error("Table name '" + name(scope_.tables[a]) +
                            "' is given twice in FROM; give one an alias");
        }
      }
    }
  }
  scope_.visible = scope_.tables.size();
  pushed_.resize(scope_.tables.size());
  local_.resize(scope_.tables.size());
  scope_.now = Timestamp::now_utc();
  scope_.aggregates = &aggregates_;
  grouped_ = !query_.group_by.empty() || query_.having.has_value();
  for (const SelectItem& item : query_.items) {
    if (!item.star && contains_aggregate(item.expr)) grouped_ = true;
  }
  for (const OrderKey& key : query_.order_by) {
    if (contains_aggregate(key.expr)) grouped_ = true;
  }

  {
    Binder binder(scope_);
    VORNDB_TRY(bind_joins(binder));
    if (query_.where) VORNDB_TRY(bind_where(binder));
    scope_.no_aggregate_here = "GROUP BY";
    for (const Expr& key : query_.group_by) {
      auto n = binder.bind(key);
      VORNDB_TRY(n);
      group_keys_.push_back(std::move(*n));
    }
  }
  scope_.no_aggregate_here = nullptr;
  scope_.grouped = grouped_;
  scope_.group_keys = &group_keys_;
  Binder binder(scope_);
  for (const SelectItem& item : query_.items) {
    if (item.star) {
      if (scope_.tables.empty()) return bind_error("SELECT * needs a table");
      if (grouped_) return bind_error("SELECT * cannot be used with GROUP BY or aggregates");
      for (std::size_t t = 0; t < scope_.tables.size(); ++t) {
        const TableSchema& schema = *scope_.tables[t].schema;
        for (std::size_t c = 0; c < schema.columns.size(); ++c) {
          Node n;
          n.kind = NodeKind::kColumn;
          n.table = t;
          n.index = c;
          n.type = sql_type_of(schema.columns[c].data_type);
          items_.push_back(std::move(n));
          table_.headers.push_back(schema.columns[c].name);
          table_.kinds.push_back(value_kind_of(schema.columns[c].data_type));
        }
      }
      continue;
    }
    auto n = binder.bind(item.expr);
    VORNDB_TRY(n);
    table_.headers.push_back(item.header);
    const Node* column = n->kind == NodeKind::kColumn ? &*n
                         : n->kind == NodeKind::kGroupKey && group_keys_[n->index].kind == NodeKind::kColumn
                             ? &group_keys_[n->index]
                             : nullptr;
    if (column != nullptr) {
      table_.kinds.push_back(value_kind_of(scope_.tables[column->table].schema->columns[column->index].data_type));
    } else {
      table_.kinds.push_back(kind_of(n->type));
    }
    items_.push_back(std::move(*n));
  }
  if (query_.having) {
    auto n = binder.bind(*query_.having);
    VORNDB_TRY(n);
    if (n->type != SqlType::kBool && n->type != SqlType::kNull) {
      return bind_error("Type error: HAVING needs a condition, not " + std::string(sql_type_name(n->type)));
    }
    having_ = std::move(*n);
  }
  for (const OrderKey& key : query_.order_by) {
    ascending_.push_back(key.ascending);
    const Expr& e = key.expr;
    // A position in the SELECT list, or the name of one of its aliases.
    if (e.kind == ExprKind::kLiteral && e.value.kind() == Value::Kind::kInt) {
      const std::int32_t k = e.value.as_int();
      if (k < 1 || static_cast<std::size_t>(k) > items_.size()) {
        return bind_error("ORDER BY position " + std::to_string(k) + " is not in the SELECT list");
      }
      Node n;
      n.kind = NodeKind::kOutput;
      n.index = static_cast<std::size_t>(k - 1);
      order_.push_back(std::move(n));
      continue;
    }
    std::optional<std::size_t> alias;
    if (e.kind == ExprKind::kColumn && e.qualifier.empty()) {
      std::size_t out = 0;
      for (const SelectItem& item : query_.items) {
        if (item.star) {
          for (const ScopeTable& t : scope_.tables) out += t.schema->columns.size();
          continue;
        }
        if (item.aliased && item.header == e.name) {
          alias = out;
          break;
        }
        ++out;
      }
    }
    if (alias) {
      Node n;
      n.kind = NodeKind::kOutput;
      n.index = *alias;
      order_.push_back(std::move(n));
      continue;
    }
    auto n = binder.bind(e);
    VORNDB_TRY(n);
    if (query_.distinct) {
      // With DISTINCT a key must be one of the output columns, or rows would sort by values
      // that DISTINCT has merged away.
      const auto found = std::find(items_.begin(), items_.end(), *n);
      if (found == items_.end()) {
        return bind_error("For SELECT DISTINCT, ORDER BY expressions must appear in the SELECT list");
      }
      Node out;
      out.kind = NodeKind::kOutput;
      out.index = static_cast<std::size_t>(found - items_.begin());
      order_.push_back(std::move(out));
      continue;
    }
    order_.push_back(std::move(*n));
  }
  return ok_status();
}

Result<std::vector<std::uint64_t>> QueryRun::table_rows(std::size_t t) {
  auto rows = matching_positions(*views_[t], pushed_[t], snapshot_);
  if (!rows || local_[t].empty()) return rows;
  // The other tables' slots stay empty: these conditions read table t alone.
  std::vector<std::uint64_t> slots(views_.size(), kNoRow);
  EvalContext ctx;
  ctx.views = views_.data();
  ctx.positions = slots.data();
  std::vector<std::uint64_t> kept;
  for (const std::uint64_t p : *rows) {
    slots[t] = p;
    bool keep = true;
    for (const Node& cond : local_[t]) {
      if (!is_true(evaluate(cond, ctx))) {
        keep = false;
        break;
      }
    }
    if (ctx.error) return Error{ErrorCode::kInvalidArgument, *ctx.error};
    if (keep) kept.push_back(p);
  }
  return kept;
}

// The key of one side of a join's equalities for the row in `ctx`; nothing when a part is NULL
// (NULL equals nothing, so such a row matches no row).
std::optional<std::string> join_key(const std::vector<EquiKey>& keys, bool right, EvalContext& ctx) {
  std::string key;
  for (const EquiKey& k : keys) {
    Value v = evaluate(right ? k.right : k.left, ctx);
    if (v.is_null()) return std::nullopt;
    append_key(key, k.as_double ? convert(v, SqlType::kDouble) : v);
  }
  return key;
}

Result<std::vector<std::uint64_t>> QueryRun::rows() {
  if (views_.empty()) return std::vector<std::uint64_t>{};  // one row without columns
  const std::size_t width = views_.size();
  std::vector<std::uint64_t> joined;
  std::size_t next_join = 0;
  if (width > 1 && TypedJoin::applies(joins_[0], scope_.tables)) {
    auto right = table_rows(1);
    if (!right) return right;
    TypedJoin join(views_.data(), width, joins_[0], joined);
    join.build(*right);
    if (local_[0].empty()) {
      if (auto status = scan_matching(*views_[0], pushed_[0], snapshot_, join); !status) {
        return status.error();
      }
    } else {
      auto first = table_rows(0);
      if (!first) return first;
      for (const std::uint64_t p : *first) join.add(p);
    }
    if (join.error()) return Error{ErrorCode::kInvalidArgument, *join.error()};
    next_join = 1;
  } else {
    auto first = table_rows(0);
    if (!first || width == 1) return first;
    joined.reserve(first->size() * width);
    for (const std::uint64_t p : *first) {
      joined.push_back(p);
      joined.insert(joined.end(), width - 1, kNoRow);
    }
  }
  EvalContext ctx;
  ctx.views = views_.data();
  std::vector<std::uint64_t> slots(width, kNoRow);
  for (std::size_t j = next_join; j < joins_.size(); ++j) {
    const std::size_t t = j + 1;
    const BoundJoin& join = joins_[j];
    auto right = table_rows(t);
    if (!right) return right;
    // The joined table's rows by key; without equalities every row is a candidate.
    std::unordered_map<std::string, std::vector<std::uint64_t>> by_key;
    if (!join.keys.empty()) {
      std::fill(slots.begin(), slots.end(), kNoRow);
      ctx.positions = slots.data();
      for (const std::uint64_t r : *right) {
        slots[t] = r;
        if (auto key = join_key(join.keys, true, ctx)) by_key[*key].push_back(r);
      }
      if (ctx.error) return Error{ErrorCode::kInvalidArgument, *ctx.error};
    }
    std::vector<std::uint64_t> next;
    next.reserve(joined.size());
    for (std::size_t row = 0; row < joined.size(); row += width) {
      std::copy(joined.begin() + static_cast<std::ptrdiff_t>(row),
                joined.begin() + static_cast<std::ptrdiff_t>(row + width), slots.begin());
      ctx.positions = slots.data();
      const std::vector<std::uint64_t>* candidates = &*right;
      if (!join.keys.empty()) {
        const auto key = join_key(join.keys, false, ctx);
        const auto found = key ? by_key.find(*key) : by_key.end();
        if (found == by_key.end()) {
          candidates = nullptr;
        } else {
          candidates = &found->second;
        }
      }
      bool matched = false;
      if (candidates != nullptr) {
        for (const std::uint64_t r : *candidates) {
          slots[t] = r;
          bool keep = true;
          for (const Node& cond : join.residual) {
            if (!is_true(evaluate(cond, ctx))) {
              keep = false;
              break;
            }
          }
          if (!keep) continue;
          matched = true;
          next.insert(next.end(), slots.begin(), slots.end());
          if (next.size() / width >= kMaxJoinedRows) {
            return Error{ErrorCode::kInvalidArgument, too_many_joined()};
          }
        }
      }
      if (ctx.error) return Error{ErrorCode::kInvalidArgument, *ctx.error};
      if (!matched && join.left) {
        slots[t] = kNoRow;
        next.insert(next.end(), slots.begin(), slots.end());
      }
    }
    joined = std::move(next);
  }
  return joined;
}

ExecResult QueryRun::run() {
  if (auto status = bind(); !status) return message(status.error().message);
  // One table grouped by at most an INT column over numeric aggregates: straight from the scan.
  std::unique_ptr<TypedGrouping> typed_grouping;
  Result<std::vector<std::uint64_t>> joined = std::vector<std::uint64_t>{};
  if (grouped_ && views_.size() == 1 && residual_.empty() && local_[0].empty() &&
      TypedGrouping::applies(group_keys_, aggregates_, *scope_.tables[0].schema)) {
    typed_grouping = std::make_unique<TypedGrouping>(*views_[0], group_keys_, aggregates_);
    if (auto status = scan_matching(*views_[0], pushed_[0], snapshot_, *typed_grouping); !status) {
      return message(status.error().message);
    }
  } else {
    joined = rows();
    if (!joined) return message(joined.error().message);
  }
  // Every view's read failure is the statement's, whichever table it was.
  const auto read_failure = [&]() -> std::optional<std::string> {
    for (TableView* v : views_) {
      if (const auto& failure = v->failure()) return "Error: " + failure->message;
    }
    return std::nullopt;
  };
  if (auto failure = read_failure()) return message(*failure);

  const std::size_t width = views_.size();
  const std::size_t count = width == 0 ? 1 : joined->size() / width;
  EvalContext ctx;
  ctx.views = views_.data();
  auto at = [&](std::size_t i) { ctx.positions = width == 0 ? nullptr : joined->data() + i * width; };
  std::vector<OutputRow> out;
  // Without DISTINCT or ORDER BY a row goes straight to the result, OFFSET and LIMIT applied.
  const bool plain = order_.empty() && !query_.distinct;
  std::uint64_t to_skip = select_.offset.value_or(0);
  const std::uint64_t limit = select_.limit.value_or(std::numeric_limits<std::uint64_t>::max());
  auto emit = [&](OutputRow&& row) {
    if (!plain) {
      out.push_back(std::move(row));
    } else if (to_skip > 0) {
      --to_skip;
    } else if (table_.rows.size() < limit) {
      table_.rows.push_back(std::move(row.values));
    }
  };

  auto keep = [&]() {
    for (const Node& cond : residual_) {
      if (!is_true(evaluate(cond, ctx))) return false;
    }
    return true;
  };

  if (!grouped_) {
    // Without ORDER BY or DISTINCT the rows stop once OFFSET + LIMIT are found.
    const bool early = plain && select_.limit;
    for (std::size_t i = 0; i < count && !(early && table_.rows.size() >= limit); ++i) {
      at(i);
      if (!keep()) {
        if (ctx.error) return message(*ctx.error);
        continue;
      }
      OutputRow row;
      row.values.reserve(items_.size());
      for (const Node& item : items_) row.values.push_back(evaluate(item, ctx));
      ctx.outputs = &row.values;
      for (const Node& key : order_) row.sort_keys.push_back(evaluate(key, ctx));
      ctx.outputs = nullptr;
      if (ctx.error) return message(*ctx.error);
      emit(std::move(row));
    }
  } else {
    std::vector<GroupOut> groups;
    std::size_t group_count = 0;
    if (typed_grouping) {
      group_count = typed_grouping->group_count();
    } else {
      struct Group {
        std::vector<Value> keys;
        std::vector<Accumulator> accs;
      };
      std::vector<Group> found;
      std::unordered_map<std::string, std::size_t> index;
      std::string key;
      for (std::size_t i = 0; i < count; ++i) {
        at(i);
        if (!keep()) {
          if (ctx.error) return message(*ctx.error);
          continue;
        }
        std::vector<Value> keys;
        keys.reserve(group_keys_.size());
        key.clear();
        for (const Node& k : group_keys_) {
          keys.push_back(evaluate(k, ctx));
          append_key(key, keys.back());
        }
        auto [it, inserted] = index.try_emplace(key, found.size());
        if (inserted) found.push_back(Group{std::move(keys), std::vector<Accumulator>(aggregates_.size())});
        Group& g = found[it->second];
        for (std::size_t a = 0; a < aggregates_.size(); ++a) accumulate(aggregates_[a], g.accs[a], ctx);
        if (ctx.error) return message(*ctx.error);
      }
      // Aggregates without GROUP BY make one group, also of no rows.
      if (found.empty() && group_keys_.empty()) {
        found.push_back(Group{{}, std::vector<Accumulator>(aggregates_.size())});
      }
      groups.reserve(found.size());
      for (Group& g : found) {
        GroupOut done{std::move(g.keys), {}};
        done.results.reserve(aggregates_.size());
        for (std::size_t a = 0; a < aggregates_.size(); ++a) {
          done.results.push_back(finish(aggregates_[a], g.accs[a], ctx));
        }
        if (ctx.error) return message(*ctx.error);
        groups.push_back(std::move(done));
      }
    }
    if (!typed_grouping) group_count = groups.size();
    GroupOut scratch;
    const bool direct = typed_grouping && plain && !having_ &&
                        std::all_of(items_.begin(), items_.end(), [](const Node& item) {
                          return item.kind == NodeKind::kGroupKey || item.kind == NodeKind::kAggregate;
                        });
    if (direct) {
      // Every item is a group key or an aggregate: each row is copied from its group, with no
      // evaluation and no row of sort keys; into one typed column per item when the session
      // takes them. Every group's aggregates are computed, also those OFFSET and LIMIT leave
      // out: an error of any of them is the statement's, as on the general path.
      const std::uint64_t skip = std::min<std::uint64_t>(to_skip, group_count);
      const std::uint64_t end = skip + std::min<std::uint64_t>(group_count - skip, limit);
      std::vector<ResultColumn> columns;
      if (result_columns_) {
        for (const Node& item : items_) {
          columns.emplace_back(item.kind == NodeKind::kGroupKey
                                   ? TypedGrouping::kKeyKind
                                   : TypedGrouping::result_kind(aggregates_[item.index]));
          columns.back().reserve(static_cast<std::size_t>(end - skip));
        }
      } else {
        table_.rows.reserve(static_cast<std::size_t>(end - skip));
      }
      const auto cell = [&](const Node& item) -> const Value& {
        return item.kind == NodeKind::kGroupKey ? scratch.keys[item.index] : scratch.results[item.index];
      };
      for (std::uint64_t i = 0; i < group_count; ++i) {
        typed_grouping->get(static_cast<std::size_t>(i), scratch.keys, scratch.results, ctx);
        if (ctx.error) return message(*ctx.error);
        if (i < skip || i >= end) continue;
        bool held = !columns.empty();
        for (std::size_t c = 0; c < columns.size() && held; ++c) held = columns[c].holds(cell(items_[c]));
        if (held) {
          for (std::size_t c = 0; c < columns.size(); ++c) columns[c].push(cell(items_[c]));
          continue;
        }
        if (!columns.empty()) {
          // A value no column of its kind holds: the rows so far, and the rest, as rows.
          TableResult so_far;
          so_far.columns = std::move(columns);
          table_.rows = take_rows(std::move(so_far));
          columns.clear();
        }
        ResultRow& row = table_.rows.emplace_back();
        row.reserve(items_.size());
        for (const Node& item : items_) row.push_back(cell(item));
      }
      table_.columns = std::move(columns);
      group_count = 0;  // all placed
    } else if (plain) {
      table_.rows.reserve(std::min<std::uint64_t>(group_count, limit));
    } else {
      out.reserve(group_count);
    }
    for (std::size_t i = 0; i < group_count; ++i) {
      GroupOut* g = &scratch;
      if (typed_grouping) {
        typed_grouping->get(i, scratch.keys, scratch.results, ctx);
        if (ctx.error) return message(*ctx.error);
      } else {
        g = &groups[i];
      }
      EvalContext gctx;
      gctx.keys = &g->keys;
      gctx.aggregates = &g->results;
      if (having_ && !is_true(evaluate(*having_, gctx))) {
        if (gctx.error) return message(*gctx.error);
        continue;
      }
      OutputRow row;
      row.values.reserve(items_.size());
      for (const Node& item : items_) row.values.push_back(evaluate(item, gctx));
      gctx.outputs = &row.values;
      for (const Node& k : order_) row.sort_keys.push_back(evaluate(k, gctx));
      if (gctx.error) return message(*gctx.error);
      emit(std::move(row));
    }
  }
  if (auto failure = read_failure()) return message(*failure);
  return finish_rows(std::move(out));
}

ExecResult QueryRun::finish_rows(std::vector<OutputRow> out) {
  if (order_.empty() && !query_.distinct) return std::move(table_);  // rows already placed
  if (query_.distinct) {
    std::unordered_set<std::string> seen;
    std::vector<OutputRow> kept;
    std::string key;
    for (OutputRow& row : out) {
      key.clear();
      for (const Value& v : row.values) append_key(key, v);
      if (seen.insert(key).second) kept.push_back(std::move(row));
    }
    out = std::move(kept);
  }
  if (!order_.empty()) {
    std::stable_sort(out.begin(), out.end(), [&](const OutputRow& a, const OutputRow& b) {
      for (std::size_t k = 0; k < order_.size(); ++k) {
        const std::weak_ordering c = sort_order(a.sort_keys[k], b.sort_keys[k]);
        if (c != 0) return ascending_[k] ? c < 0 : c > 0;
      }
      return false;
    });
  }
  const std::uint64_t offset = select_.offset.value_or(0);
  const std::uint64_t limit = select_.limit.value_or(std::numeric_limits<std::uint64_t>::max());
  table_.rows.reserve(out.size());
  for (std::uint64_t i = offset; i < out.size() && i - offset < limit; ++i) {
    table_.rows.push_back(std::move(out[i].values));
  }
  return std::move(table_);
}

}  // namespace

Result<std::vector<std::uint64_t>> rows_where(TableView& view, const Expr& where,
                                              const TxSnapshot& snapshot) {
  Scope scope;
  scope.tables.push_back({&view.schema(), view.schema().name, ""});
  scope.visible = 1;
  scope.now = Timestamp::now_utc();
  scope.no_aggregate_here = "WHERE";
  Binder binder(scope);
  auto bound = binder.bind(where);
  VORNDB_TRY(bound);
  if (bound->type != SqlType::kBool && bound->type != SqlType::kNull) {
    return bind_error("Type error: WHERE needs a condition, not " +
                      std::string(sql_type_name(bound->type)));
  }
  std::vector<Node> parts;
  conjuncts(std::move(*bound), parts);
  std::vector<Filter> pushed;
  std::vector<Node> rest;
  for (Node& part : parts) {
    if (auto f = pushable(part, view.schema())) {
      pushed.push_back(std::move(*f));
    } else {
      rest.push_back(std::move(part));
    }
  }
  if (!pushed.empty()) pushed.back().connector.reset();
  auto rows = matching_positions(view, pushed, snapshot);
  if (!rows || rest.empty()) return rows;
  TableView* views[] = {&view};
  std::uint64_t position = 0;
  EvalContext ctx;
  ctx.views = views;
  ctx.positions = &position;
  std::vector<std::uint64_t> kept;
  for (const std::uint64_t p : *rows) {
    position = p;
    bool keep = true;
    for (const Node& cond : rest) {
      if (!is_true(evaluate(cond, ctx))) {
        keep = false;
        break;
      }
    }
    if (ctx.error) return Error{ErrorCode::kInvalidArgument, *ctx.error};
    if (keep) kept.push_back(p);
  }
  if (const auto& failure = view.failure()) return Error{failure->code, "Error: " + failure->message};
  return kept;
}

Result<RowValues> RowValues::bind(const TableSchema& schema, const std::vector<Expr>& exprs) {
  Scope scope;
  scope.tables.push_back({&schema, schema.name, ""});
  scope.visible = 1;
  scope.now = Timestamp::now_utc();
  scope.no_aggregate_here = "SET";
  Binder binder(scope);
  RowValues out;
  for (const Expr& e : exprs) {
    auto n = binder.bind(e);
    VORNDB_TRY(n);
    out.nodes_.push_back(std::move(*n));
  }
  return out;
}

Result<std::vector<Value>> RowValues::evaluate(TableView& view, std::uint64_t position) const {
  TableView* views[] = {&view};
  EvalContext ctx;
  ctx.views = views;
  ctx.positions = &position;
  std::vector<Value> values;
  values.reserve(nodes_.size());
  for (const Node& n : nodes_) values.push_back(sql::evaluate(n, ctx));
  if (ctx.error) return Error{ErrorCode::kInvalidArgument, *ctx.error};
  return values;
}

ExecResult run_query(const Select& select, const std::vector<TableView*>& views,
                     const TxSnapshot& snapshot, bool result_columns) {
  QueryRun run(select, views, snapshot, result_columns);
  return run.run();
}

}  // namespace vorndb::sql
