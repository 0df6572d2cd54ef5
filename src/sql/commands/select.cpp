// SELECT: one table, a WHERE list, one aggregate or ORDER BY / LIMIT / OFFSET and a projection.
//
// Rows are visited by position through one TableView: the flushed positions through the typed
// arrays of the column cache, then the memory-table rows of the view's snapshot. Every visited
// row is checked for visibility in the statement's snapshot, so deleted rows and old versions of
// updated rows never appear. Positions are visited in increasing order, which is also the order
// rows are collected in (ORDER BY keeps it among equal keys).
//
// Work is kept proportional to what the result needs:
// - When every condition must hold (the list has no OR), a primary-key "=" condition is answered
//   through the primary index, otherwise the first condition is tested directly on the typed
//   array of its column and only matching positions are checked further.
// - Aggregates accumulate straight from the arrays; Values are built only for result rows and
//   for sort keys.
// - ORDER BY with LIMIT keeps the best limit + offset rows in a bounded heap; LIMIT without
//   ORDER BY stops the scan as soon as enough rows are found.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/commands/coerce.h"
#include "sql/commands/commands.h"
#include "sql/commands/conditions.h"
#include "sql/commands/query_eval.h"
#include "sql/engine/table_view.h"
#include "sql/parser/filters.h"
#include "sql/parser/lexer.h"

namespace vorndb::sql {
namespace {

constexpr std::string_view kExpressionTable = "_expr";
constexpr std::size_t kNoColumn = std::numeric_limits<std::size_t>::max();

std::size_t find_column(const TableSchema& schema, std::string_view name) {
  for (std::size_t i = 0; i < schema.columns.size(); ++i) {
    if (schema.columns[i].name == name) return i;
  }
  return kNoColumn;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const std::size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(kBlank);
  return s.substr(first, last - first + 1);
}

// ---- SELECT without a table -------------------------------------------------------------------

// A decimal 32-bit integer with an optional sign.
std::optional<std::int32_t> parse_int32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t magnitude = 0;
  for (char c : text) {
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > 2147483648LL) return std::nullopt;
  }
  const std::int64_t v = negative ? -magnitude : magnitude;
  if (v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

Value expression_value(const std::string& text) {
  if (!text.empty() && (text[0] == '\'' || text[0] == '"')) {
    return Value::from_text(text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string());
  }
  if (const auto i = parse_int32(text)) return Value::from_int(*i);
  if (const auto d = parse_numeric_text(text)) return Value::from_double(*d);
  const std::string upper = to_upper_full(text);
  if (upper == "TRUE") return Value::from_bool(true);
  if (upper == "FALSE") return Value::from_bool(false);
  if (upper == "NULL") return Value();
  return Value::from_text(text);
}

// An item of the SELECT list that is a literal rather than a name: a quoted text, a number, or
// NULL, TRUE or FALSE (the parser hands them over as text). Nothing for anything else.
std::optional<Value> list_literal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char first = text[0];
  if (first == '\'' || first == '"' || (first >= '0' && first <= '9') || first == '-') {
    return expression_value(text);
  }
  const std::string upper = to_upper_full(text);
  if (upper == "NULL" || upper == "TRUE" || upper == "FALSE") return expression_value(text);
  return std::nullopt;
}

ExecResult select_expression(const Select& select) {
  ResultRow row;
  row.reserve(select.columns.size());
  for (const std::string& text : select.columns) row.push_back(expression_value(text));
  TableResult table;
  table.headers = select.columns;
  table.rows.push_back(std::move(row));
  return table;
}

// ---- Aggregates -------------------------------------------------------------------------------

enum class AggregateFn { kCountAll, kCount, kSum, kAvg, kMin, kMax };

struct AggregateSpec {
  AggregateFn fn = AggregateFn::kCountAll;
  std::size_t column = kNoColumn;
};

// Parses the single output text of an aggregate; a message on failure.
Result<AggregateSpec> parse_aggregate(const std::string& text, const TableSchema& schema) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.find(')', open + 1);
  if (close == std::string::npos) return Error{ErrorCode::kInvalidArgument, "Invalid aggregate syntax"};
  const std::string function = to_upper_full(trim(std::string_view(text).substr(0, open)));
  const std::string_view argument = trim(std::string_view(text).substr(open + 1, close - open - 1));
  if (function == "COUNT" && argument == "*") return AggregateSpec{AggregateFn::kCountAll, kNoColumn};
  const std::size_t column = find_column(schema, argument);
  if (column == kNoColumn) {
    return Error{ErrorCode::kNotFound, "Column '" + std::string(argument) + "' not found"};
  }
  AggregateFn fn;
  if (function == "COUNT") {
    fn = AggregateFn::kCount;
  } else if (function == "SUM") {
    fn = AggregateFn::kSum;
  } else if (function == "AVG") {
    fn = AggregateFn::kAvg;
  } else if (function == "MIN") {
    fn = AggregateFn::kMin;
  } else if (function == "MAX") {
    fn = AggregateFn::kMax;
  } else {
    return Error{ErrorCode::kInvalidArgument, "Unsupported aggregate: " + function};
  }
  return AggregateSpec{fn, column};
}

// Running state of one aggregate. Int values are summed exactly in 64 bits (every partial sum
// of a double sequence would be exact too, below 2^53), other numeric views in a double, in
// collection order.
class Aggregator {
 public:
  explicit Aggregator(AggregateFn fn) : fn_(fn) {}

  void add_int(std::int32_t v) {
    ++count_;
    ++numbers_;
    int_sum_ += v;
    track(static_cast<double>(v));
  }
  void add_number(double v) {
    ++count_;
    ++numbers_;
    double_sum_ += v;
    track(v);
  }
  void add_other() { ++count_; }  // a non-null value without a numeric view

  void add_value(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        return;
      case Value::Kind::kInt:
        return add_int(v.as_int());
      default:
        if (const auto d = numeric_view(v)) return add_number(*d);
        return add_other();
    }
  }

  // Cell `i` of a flushed column.
  void add_cell(const ColumnData& c, std::size_t i) {
    if (c.is_null(i)) return;
    switch (c.type()) {
      case DataType::kSerial:
      case DataType::kInt:
        return add_int(c.ints()[i]);
      case DataType::kFloat:
        return add_number(static_cast<double>(c.floats()[i]));
      case DataType::kDouble:
        return add_number(c.doubles()[i]);
      case DataType::kText:
        if (const auto d = parse_numeric_text(c.text_at(i))) return add_number(*d);
        return add_other();
      default:
        return add_other();
    }
  }

  // Cells [a, b) of a flushed column; only what the function needs is computed.
  void add_cells(const ColumnData& c, std::size_t a, std::size_t b) {
    if (a >= b) return;
    if (c.has_nulls() || c.type() == DataType::kText) {
      for (std::size_t i = a; i < b; ++i) add_cell(c, i);
      return;
    }
    const std::uint64_t n = b - a;
    count_ += n;
    if (fn_ == AggregateFn::kCount || fn_ == AggregateFn::kCountAll) return;
    switch (c.type()) {
      case DataType::kSerial:
      case DataType::kInt: {
        numbers_ += n;
        const std::int32_t* v = c.ints().data();
        if (fn_ == AggregateFn::kSum || fn_ == AggregateFn::kAvg) {
          std::int64_t sum = 0;
          for (std::size_t i = a; i < b; ++i) sum += v[i];
          int_sum_ += sum;
        } else {
          std::int32_t lo = v[a];
          std::int32_t hi = v[a];
          for (std::size_t i = a; i < b; ++i) {
            lo = std::min(lo, v[i]);
            hi = std::max(hi, v[i]);
          }
          track(static_cast<double>(lo));
          track(static_cast<double>(hi));
        }
        return;
      }
      case DataType::kFloat:
        numbers_ += n;
        return add_numbers(c.floats().data(), a, b);
      case DataType::kDouble:
        numbers_ += n;
        return add_numbers(c.doubles().data(), a, b);
      default:
        return;  // no numeric view
    }
  }

  Value result() const {
    switch (fn_) {
      case AggregateFn::kCountAll:
      case AggregateFn::kCount:
        return Value::from_int(static_cast<std::int32_t>(
            std::min<std::uint64_t>(count_, std::numeric_limits<std::int32_t>::max())));
      case AggregateFn::kSum:
        return Value::from_double(sum());
      case AggregateFn::kAvg:
        return Value::from_double(numbers_ == 0 ? 0.0 : sum() / static_cast<double>(numbers_));
      case AggregateFn::kMin:
        return Value::from_double(have_extreme_ ? min_ : 0.0);
      case AggregateFn::kMax:
        return Value::from_double(have_extreme_ ? max_ : 0.0);
    }
    return Value();
  }

 private:
  template <typename T>
  void add_numbers(const T* v, std::size_t a, std::size_t b) {
    if (fn_ == AggregateFn::kSum || fn_ == AggregateFn::kAvg) {
      double sum = double_sum_;
      for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(v[i]);
      double_sum_ = sum;
      return;
    }
    double lo = min_;
    double hi = max_;
    bool any = false;
    for (std::size_t i = a; i < b; ++i) {
      const double x = static_cast<double>(v[i]);
      lo = x < lo ? x : lo;  // a not-a-number never replaces an extreme
      hi = x > hi ? x : hi;
      any = any || !std::isnan(x);
    }
    min_ = lo;
    max_ = hi;
    have_extreme_ = have_extreme_ || any;
  }

  double sum() const { return static_cast<double>(int_sum_) + double_sum_; }
  // MIN and MAX are the least and greatest numeric views that are numbers (not-a-number is
  // never less or greater than anything, so it is skipped); 0 when there is none.
  void track(double v) {
    if (v < min_) min_ = v;
    if (v > max_) max_ = v;
    if (!std::isnan(v)) have_extreme_ = true;
  }

  AggregateFn fn_;
  std::uint64_t count_ = 0;    // non-null values
  std::uint64_t numbers_ = 0;  // values with a numeric view
  std::int64_t int_sum_ = 0;
  double double_sum_ = 0;
  bool have_extreme_ = false;
  double min_ = std::numeric_limits<double>::infinity();
  double max_ = -std::numeric_limits<double>::infinity();
};

// ---- Typed tests of one condition over a flushed column ---------------------------------------

constexpr std::size_t kBlockRows = 4096;

// Writes to `out` the offsets from `begin` of the cells in [begin, end) that satisfy the
// condition (`pred` for non-null cells, `null_outcome` for null ones); gives their number.
template <typename T, typename Pred>
std::size_t match_array(const T* values, std::span<const std::uint64_t> nulls, std::size_t begin,
                        std::size_t end, bool null_outcome, Pred pred, std::uint32_t* out) {
  std::size_t n = 0;
  if (nulls.empty()) {
    for (std::size_t i = begin; i < end; ++i) {
      out[n] = static_cast<std::uint32_t>(i - begin);
      n += pred(values[i]) ? 1 : 0;
    }
    return n;
  }
  for (std::size_t i = begin; i < end; ++i) {
    out[n] = static_cast<std::uint32_t>(i - begin);
    n += (bitmap_test(nulls, i) ? null_outcome : pred(values[i])) ? 1 : 0;
  }
  return n;
}

// Runs `run(pred)` with the comparison of an int32 cell against `t` for `op` (not Is/IsNot).
// On integers the numeric rule is exact comparison.
template <typename Run>
std::size_t with_int_predicate(Op op, std::int32_t t, Run&& run) {
  switch (op) {
    case Op::kEq:
      return run([t](std::int32_t a) { return a == t; });
    case Op::kNotEq:
      return run([t](std::int32_t a) { return a != t; });
    case Op::kLt:
      return run([t](std::int32_t a) { return a < t; });
    case Op::kGt:
      return run([t](std::int32_t a) { return a > t; });
    case Op::kLtEq:
      return run([t](std::int32_t a) { return a <= t; });
    case Op::kGtEq:
      return run([t](std::int32_t a) { return a >= t; });
    default:
      return run([](std::int32_t) { return false; });
  }
}

// The same for a number against `t` under the numeric rule (a not-a-number on either side never
// matches: every comparison below is false for it).
template <typename Run>
std::size_t with_double_predicate(Op op, double t, Run&& run) {
  switch (op) {
    case Op::kEq:
      return run([t](double a) { return a == t || std::fabs(a - t) < kNumericTolerance; });
    case Op::kNotEq:
      return run([t](double a) { return a != t && std::fabs(a - t) > kNumericTolerance; });
    case Op::kLt:
      return run([t](double a) { return a < t; });
    case Op::kGt:
      return run([t](double a) { return a > t; });
    case Op::kLtEq:
      return run([t](double a) { return a <= t; });
    case Op::kGtEq:
      return run([t](double a) { return a >= t; });
    default:
      return run([](double) { return false; });
  }
}

template <typename T>
std::size_t match_numbers(const T* values, const ColumnData& column, std::size_t begin,
                          std::size_t end, const PreparedCondition& cond, std::uint32_t* out) {
  return with_double_predicate(*cond.op(), *cond.target_number(), [&](auto pred) {
    return match_array(values, column.null_bitmap(), begin, end, cond.matches_null(),
                       [pred](T a) { return pred(static_cast<double>(a)); }, out);
  });
}

// match_array for a condition with an operator over cells [begin, end) of `column`.
std::size_t match_block(const ColumnData& column, const PreparedCondition& cond,
                        std::size_t begin, std::size_t end, std::uint32_t* out) {
  const Op op = *cond.op();
  if (op != Op::kIs && op != Op::kIsNot) {
    const Value& target = cond.target();
    switch (column.type()) {
      case DataType::kSerial:
      case DataType::kInt:
        if (target.kind() == Value::Kind::kInt) {
          return with_int_predicate(op, target.as_int(), [&](auto pred) {
            return match_array(column.ints().data(), column.null_bitmap(), begin, end,
                               cond.matches_null(), pred, out);
          });
        }
        if (cond.target_number()) {
          return match_numbers(column.ints().data(), column, begin, end, cond, out);
        }
        break;
      case DataType::kFloat:
        if (cond.target_number()) {
          return match_numbers(column.floats().data(), column, begin, end, cond, out);
        }
        break;
      case DataType::kDouble:
        if (cond.target_number()) {
          return match_numbers(column.doubles().data(), column, begin, end, cond, out);
        }
        break;
      default:
        break;
    }
  }
  std::size_t n = 0;
  for (std::size_t i = begin; i < end; ++i) {
    out[n] = static_cast<std::uint32_t>(i - begin);
    n += cond.matches_cell(column, i) ? 1 : 0;
  }
  return n;
}

bool is_numeric_column(DataType t) {
  return t == DataType::kSerial || t == DataType::kInt || t == DataType::kFloat ||
         t == DataType::kDouble;
}
// The numeric view of non-null cell `i` of a numeric column (Serial, Int, Float, Double).
double numeric_cell(const ColumnData& c, std::size_t i) {
  switch (c.type()) {
    case DataType::kFloat:
      return static_cast<double>(c.floats()[i]);
    case DataType::kDouble:
      return c.doubles()[i];
    default:
      return static_cast<double>(c.ints()[i]);
  }
}

// Whether the primary index may answer `column = target`: exactly when the rows satisfying it
// are the rows whose key text equals the target's text. That holds for Int keys against an Int,
// Text keys against a text that reads as no number, and Bool, Timestamp and UUID keys against a
// value of their own kind. (A Double key against 0.1 + 0.2, or a Text key "1.0" against '1',
// satisfies the loose rules without sharing the text; such conditions are scanned instead.)
bool index_answers(DataType column, const Value& target) {
  if (!key_kind_matches(column, target)) return false;
  return column != DataType::kText || !parse_numeric_text(target.as_text());
}

// A condition's literal as the column's values are compared with it: a number against a FLOAT
// column is first rounded to FLOAT, as INSERT and UPDATE store it, so that `price = 0.1` finds the
// row that `INSERT ... (0.1)` wrote; a text of a timestamp's or a UUID's form against such a
// column is that value. Everything else is compared as written.
Value condition_target(const Value& literal, DataType column) {
  // A text against a TIMESTAMP or UUID column is compared as one when it has that form (a
  // parameter stays a text until here; a quoted literal of that form is typed already).
  if (literal.kind() == Value::Kind::kText) {
    if (column == DataType::kTimestamp) {
      if (const auto ts = Timestamp::parse_literal(literal.as_text())) {
        return Value::from_timestamp(*ts);
      }
    } else if (column == DataType::kUuid && is_hyphenated_uuid(literal.as_text())) {
      return Value::from_uuid(literal.as_text());
    }
    return literal;
  }
  if (column != DataType::kFloat) return literal;
  double d = 0;
  if (literal.kind() == Value::Kind::kInt) {
    d = static_cast<double>(literal.as_int());
  } else if (literal.kind() == Value::Kind::kDouble) {
    d = literal.as_double();
  } else {
    return literal;
  }
  // Beyond FLOAT's finite range no stored value can equal it; compared as written.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return literal;
  return Value::from_float(static_cast<float>(d));
}

// ---- One SELECT over one table ----------------------------------------------------------------

struct BoundCondition {
  std::size_t column;
  PreparedCondition cond;
  const ColumnData* flushed = nullptr;  // the column's flushed values, when there are any
};

// Receivers of the matching rows of a scan, in increasing position order. Each has
//   bool add(p)            one matching, visible row; false stops the scan
//   bool add_range(a, b)   every row of [a, b), all flushed, visible and matching
// PerRow gives add_range to a receiver that only has add.
template <typename Receiver>
struct PerRow {
  Receiver& receiver;
  bool add(std::uint64_t p) { return receiver.add(p); }
  bool add_range(std::uint64_t a, std::uint64_t b) {
    for (std::uint64_t p = a; p < b; ++p) {
      if (!receiver.add(p)) return false;
    }
    return true;
  }
};

struct CountReceiver {
  std::uint64_t count = 0;
  bool add(std::uint64_t) {
    ++count;
    return true;
  }
  // `n` matches, all visible: only their number matters here, so a scan hands over a block's
  // matches at once instead of one position at a time.
  void add_count(std::uint64_t n) { count += n; }
  bool add_range(std::uint64_t a, std::uint64_t b) {
    count += b - a;
    return true;
  }
};

// Rows offset, offset + 1, ... of the matches, at most `limit` (> 0) of them.
struct SliceReceiver {
  std::uint64_t skip;
  std::uint64_t limit;
  std::vector<std::uint64_t>& out;
  bool add(std::uint64_t p) {
    if (skip > 0) {
      --skip;
      return true;
    }
    out.push_back(p);
    return out.size() < limit;
  }
  bool add_range(std::uint64_t a, std::uint64_t b) {
    if (skip >= b - a) {
      skip -= b - a;
      return true;
    }
    a += skip;
    skip = 0;
    while (a < b && out.size() < limit) out.push_back(a++);
    return out.size() < limit;
  }
};

// ORDER BY: by the sort value in the query's direction, equal values in position (collection)
// order.
struct SortOrder {
  bool ascending;
  bool operator()(const HeapItem& a, const HeapItem& b) const {
    const std::weak_ordering c = compare_values_for_sort(a.value, b.value);
    if (c != 0) return ascending ? c < 0 : c > 0;
    return a.position < b.position;
  }
};

// Keeps the best k rows by the sort order in a heap whose top is the worst of them. Once the
// heap is full, a numeric flushed key is compared with the top's number before any Value is
// built: a row that does not sort strictly before the top cannot enter (on equal keys the earlier
// row wins, and rows arrive in position order).
struct HeapReceiver {
  std::vector<HeapItem>& items;
  const SortOrder& order;
  std::uint64_t k;
  bool ascending;
  TableView& view;
  std::size_t column;
  const ColumnData* keys;  // the flushed sort column when it is numeric, else null
  std::uint64_t flushed_count;
  std::optional<double> top_number = std::nullopt;

  bool add(std::uint64_t p) {
    if (items.size() >= k && top_number && keys != nullptr && p < flushed_count &&
        p < keys->size() && !keys->is_null(static_cast<std::size_t>(p))) {
      const double x = numeric_cell(*keys, static_cast<std::size_t>(p));
      if (!(ascending ? x < *top_number : x > *top_number)) return true;
    }
    HeapItem item{view.value(p, column), p};
    if (items.size() < k) {
      items.push_back(std::move(item));
      std::push_heap(items.begin(), items.end(), order);
    } else if (order(item, items.front())) {
      std::pop_heap(items.begin(), items.end(), order);
      items.back() = std::move(item);
      std::push_heap(items.begin(), items.end(), order);
    } else {
      return true;
    }
    if (items.size() >= k) top_number = numeric_view(items.front().value);
    return true;
  }
  // A run of flushed rows: the typed keys are compared with the top in a tight loop.
  bool add_range(std::uint64_t a, std::uint64_t b) {
    if (keys == nullptr || keys->has_nulls() || b > keys->size()) {
      for (std::uint64_t p = a; p < b; ++p) (void)add(p);
      return true;
    }
    switch (keys->type()) {
      case DataType::kFloat:
        return add_keys(keys->floats().data(), a, b);
      case DataType::kDouble:
        return add_keys(keys->doubles().data(), a, b);
      default:
        return add_keys(keys->ints().data(), a, b);
    }
  }
  template <typename T>
  bool add_keys(const T* values, std::uint64_t a, std::uint64_t b) {
    for (std::uint64_t p = a; p < b; ++p) {
      if (items.size() >= k && top_number) {
        const double x = static_cast<double>(values[p]);
        if (!(ascending ? x < *top_number : x > *top_number)) continue;
      }
      (void)add(p);
    }
    return true;
  }
};

class SelectRun {
 public:
  // `view` is the statement's view of `select.table` (schema and rows).
  SelectRun(SQLEngine& engine, Database& db, TableView& view, const Select& select,
            const TxSnapshot& snapshot)
      : engine_(engine), db_(db), schema_(view.schema()), select_(select), snapshot_(snapshot),
        view_(view), flushed_(view_.flushed_count()), end_(view_.end()),
        stamps_(view_.memory().stamps.get()) {}

  ExecResult run();
  // The positions of every visible row that satisfies the WHERE list, in increasing order; or
  // the statement's error message.
  Result<std::vector<std::uint64_t>> matching_positions();
  // The same rows, handed to `sink`.
  Status scan_matching(MatchSink& sink);

 private:
  // Resolves the WHERE list; the statement's error message when a condition names no column of
  // the table or has an operator that is not a comparison.
  std::optional<std::string> bind_conditions();
  bool flushed_visible(std::uint64_t p) const {
    const std::uint64_t stamp = stamps_ == nullptr ? 0 : stamps_->get(p);
    return stamp == 0 || snapshot_.is_visible(0, stamp);
  }
  bool visible(std::uint64_t p) const {
    return p < flushed_ ? flushed_visible(p) : view_.visible(p, snapshot_);
  }
  // The first position in [a, b) that carries a deletion stamp, or b.
  std::uint64_t first_stamped(std::uint64_t a, std::uint64_t b) const {
    return stamps_ == nullptr ? b : stamps_->first_stamped(a, b);
  }
  // Condition k on the row at p (`row` is its memory row, null for a flushed row).
  bool holds(std::size_t k, std::uint64_t p, const Row* row) const;
  // The whole list on the row at p, skipping the first `from` conditions of an AND-only list.
  bool all_hold(std::uint64_t p, const Row* row, std::size_t from = 0) const;

  // Hands every visible row that satisfies the conditions to `receiver`, in increasing position
  // order, until the receiver stops the scan.
  template <typename Receiver>
  void for_each_match(Receiver& receiver);
  template <typename Receiver>
  bool scan_flushed(Receiver& receiver);
  template <typename Receiver>
  bool scan_first_condition(Receiver& receiver);
  template <typename Receiver>
  bool scan_memory(Receiver& receiver);
  // Every visible flushed position of [a, b); runs without deletion stamps go as ranges.
  template <typename Receiver>
  bool add_visible(std::uint64_t a, std::uint64_t b, Receiver& receiver);
  // The primary-key lookup: true when it decided the result (having handed it over), false when
  // the table must be scanned.
  template <typename Receiver>
  bool lookup_primary_key(Receiver& receiver);

  ExecResult run_aggregate(const AggregateSpec& aggregate_spec);
  // The rows of a plain SELECT: `projection` holds each item's column (kNoColumn for a literal,
  // whose value is in `constants`); `table` has the headers.
  ExecResult run_rows(bool select_all, const std::vector<std::size_t>& projection,
                      const std::vector<Value>& constants, TableResult table);
  std::vector<std::uint64_t> collect_rows();
  std::vector<std::uint64_t> collect_sorted(std::size_t order_col);

  SQLEngine& engine_;
  Database& db_;
  const TableSchema& schema_;
  const Select& select_;
  const TxSnapshot& snapshot_;
  TableView& view_;
  const std::uint64_t flushed_;  // positions below it are read from the column files
  const std::uint64_t end_;
  const DeletionStamps* stamps_;  // the table's deletion stamps; null when it has none yet

  std::vector<Value> targets_;              // per filter: its literal in the column's terms
  std::vector<BoundCondition> conditions_;  // one per filter, same order; borrow targets_
  bool and_only_ = true;                    // no OR in the list: every condition must hold
};

std::optional<std::string> SelectRun::bind_conditions() {
  // Targets first, so that the conditions can borrow them from a vector that no longer grows.
  targets_.reserve(select_.filters.size());
  for (const Filter& f : select_.filters) {
    const std::size_t column = find_column(schema_, f.column);
    if (column == kNoColumn) return "Error: " + column_not_found(f.column, schema_.name);
    if (!Op::from_str(f.op)) return "Error: Operator '" + f.op + "' is not a comparison.";
    targets_.push_back(condition_target(f.value, schema_.columns[column].data_type));
  }
  conditions_.reserve(select_.filters.size());
  for (std::size_t i = 0; i < select_.filters.size(); ++i) {
    const Filter& f = select_.filters[i];
    if (f.connector == LogicalOp::kOr) and_only_ = false;
    conditions_.push_back(BoundCondition{find_column(schema_, f.column),
                                         PreparedCondition(Op::from_str(f.op), targets_[i])});
  }
  // The last condition's connector is ignored; a missing one before the end reads as OR.
  for (std::size_t i = 0; i + 1 < select_.filters.size(); ++i) {
    if (!select_.filters[i].connector) and_only_ = false;
  }
  if (flushed_ > 0) {
    for (BoundCondition& b : conditions_) b.flushed = &view_.column(b.column);
  }
  return std::nullopt;
}

bool SelectRun::holds(std::size_t k, std::uint64_t p, const Row* row) const {
  const BoundCondition& b = conditions_[k];
  if (row != nullptr) {
    if (b.column >= row->values.size()) return b.cond.matches_null();
    return b.cond.matches(row->values[b.column]);
  }
  if (p >= b.flushed->size()) return b.cond.matches_null();
  return b.cond.matches_cell(*b.flushed, static_cast<std::size_t>(p));
}

bool SelectRun::all_hold(std::uint64_t p, const Row* row, std::size_t from) const {
  if (and_only_) {
    for (std::size_t k = from; k < conditions_.size(); ++k) {
      if (!holds(k, p, row)) return false;
    }
    return true;
  }
  const Filter* first = select_.filters.data();
  return evaluate_filters(select_.filters, [&](const Filter& f) {
    return holds(static_cast<std::size_t>(&f - first), p, row);
  });
}

template <typename Receiver>
bool SelectRun::lookup_primary_key(Receiver& receiver) {
  if (!and_only_) return false;
  std::size_t pk = kNoColumn;
  for (std::size_t i = 0; i < schema_.columns.size(); ++i) {
    if (schema_.columns[i].is_primary) {
      pk = i;
      break;
    }
  }
  if (pk == kNoColumn) return false;
  const Value* key = nullptr;
  for (std::size_t i = 0; i < select_.filters.size(); ++i) {
    const Filter& f = select_.filters[i];
    if (f.column == schema_.columns[pk].name && f.op == "=") {
      key = &targets_[i];
      break;
    }
  }
  if (key == nullptr || !index_answers(schema_.columns[pk].data_type, *key)) return false;
  const auto handle = db_.primary_index(schema_.name);
  if (!handle) return false;
  const std::optional<std::uint64_t> row_id = handle->index.lookup(key->to_string());
  if (!row_id) return true;  // no row holds the key
  const std::uint64_t p = *row_id;
  // A key naming a version this snapshot does not see (a newer version, a row inserted after
  // the snapshot) says nothing about the version it does see: scan for it.
  if (p >= end_ || !visible(p)) return false;
  const Row* row = p < flushed_ ? nullptr : view_.memory_row(p);
  if (p >= flushed_ && row == nullptr) return false;
  if (all_hold(p, row)) (void)receiver.add(p);
  return true;
}

template <typename Receiver>
bool SelectRun::add_visible(std::uint64_t a, std::uint64_t b, Receiver& receiver) {
  while (a < b) {
    // Stamps are searched one block at a time, so a receiver that stops early (LIMIT) does
    // not pay for the whole table.
    const std::uint64_t block_end = std::min(b, a + kBlockRows);
    const std::uint64_t s = first_stamped(a, block_end);
    if (s > a && !receiver.add_range(a, s)) return false;
    if (s == block_end) {
      a = block_end;
      continue;
    }
    if (flushed_visible(s) && !receiver.add(s)) return false;
    a = s + 1;
  }
  return true;
}

template <typename Receiver>
bool SelectRun::scan_first_condition(Receiver& receiver) {
  const BoundCondition& first = conditions_.front();
  if (!first.cond.op()) return true;  // matches nothing
  const ColumnData& column = *first.flushed;
  const bool alone = conditions_.size() == 1;
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(flushed_, column.size()));
  std::vector<std::uint32_t> hits(std::min(n, kBlockRows));
  for (std::size_t begin = 0; begin < n; begin += kBlockRows) {
    const std::size_t end = std::min(n, begin + kBlockRows);
    const std::size_t count = match_block(column, first.cond, begin, end, hits.data());
    if (count == 0) continue;
    if (alone && count == end - begin) {
      if (!add_visible(begin, end, receiver)) return false;
      continue;
    }
    // Few matches: look up each one's stamp; many: look for any stamp in the block once.
    const bool check_each = count * 4 < end - begin || first_stamped(begin, end) < end;
    if constexpr (requires { receiver.add_count(count); }) {
      if (alone && !check_each) {
        receiver.add_count(count);
        continue;
      }
    }
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint64_t p = begin + hits[j];
      if (check_each && !flushed_visible(p)) continue;
      if (!alone && !all_hold(p, nullptr, 1)) continue;
      if (!receiver.add(p)) return false;
    }
  }
  // Positions past the column's values hold no value there: they read as Null.
  if (first.cond.matches_null()) {
    for (std::uint64_t p = n; p < flushed_; ++p) {
      if (flushed_visible(p) && all_hold(p, nullptr, 1) && !receiver.add(p)) return false;
    }
  }
  return true;
}

template <typename Receiver>
bool SelectRun::scan_flushed(Receiver& receiver) {
  if (flushed_ == 0) return true;
  if (conditions_.empty()) return add_visible(0, flushed_, receiver);
  if (and_only_) return scan_first_condition(receiver);
  for (std::uint64_t p = 0; p < flushed_; ++p) {
    if (flushed_visible(p) && all_hold(p, nullptr) && !receiver.add(p)) return false;
  }
  return true;
}

template <typename Receiver>
bool SelectRun::scan_memory(Receiver& receiver) {
  for (std::uint64_t p = flushed_; p < end_; ++p) {
    const Row* row = view_.memory_row(p);
    if (row == nullptr || !view_.visible(p, snapshot_)) continue;
    if (!all_hold(p, row)) continue;
    if (!receiver.add(p)) return false;
  }
  return true;
}

template <typename Receiver>
void SelectRun::for_each_match(Receiver& receiver) {
  if (lookup_primary_key(receiver)) return;
  if (!scan_flushed(receiver)) return;
  (void)scan_memory(receiver);
}

ExecResult SelectRun::run_aggregate(const AggregateSpec& aggregate_spec) {
  Value result;
  const DataType column_type =
      aggregate_spec.column == kNoColumn ? DataType::kInt : schema_.columns[aggregate_spec.column].data_type;
  if ((aggregate_spec.fn == AggregateFn::kMin || aggregate_spec.fn == AggregateFn::kMax) &&
      (column_type == DataType::kText || column_type == DataType::kTimestamp ||
       column_type == DataType::kUuid)) {
    // MIN and MAX of a column of timestamps or UUIDs: its least or greatest value in its own
    // order (UUIDs bytewise), NULL when it holds none. Of texts: the same (bytewise), except
    // that a column where some text reads as a number keeps its answer by numbers.
    struct Extreme {
      TableView& view;
      std::size_t column;
      bool least;
      Value best;
      Aggregator numbers;
      bool any_number = false;
      bool add(std::uint64_t p) {
        Value v = view.value(p, column);
        if (v.is_null()) return true;
        if (v.kind() == Value::Kind::kText && parse_numeric_text(v.as_text())) any_number = true;
        numbers.add_value(v);
        if (best.is_null() || (least ? before(v, best) : before(best, v))) best = std::move(v);
        return true;
      }
      static bool before(const Value& a, const Value& b) {
        switch (a.kind()) {
          case Value::Kind::kText: return a.as_text() < b.as_text();
          case Value::Kind::kUuid: return a.as_uuid() < b.as_uuid();
          case Value::Kind::kTimestamp: return a.as_timestamp() < b.as_timestamp();
          default: return false;
        }
      }
    };
    Extreme extreme{view_, aggregate_spec.column, aggregate_spec.fn == AggregateFn::kMin, Value(),
                    Aggregator(aggregate_spec.fn)};
    PerRow<Extreme> receiver{extreme};
    for_each_match(receiver);
    TableResult table;
    table.headers = select_.columns;
    table.rows.push_back(
        ResultRow{extreme.any_number ? extreme.numbers.result() : std::move(extreme.best)});
    return table;
  }
  if (aggregate_spec.fn == AggregateFn::kCountAll) {
    CountReceiver counter;
    for_each_match(counter);
    result = Value::from_int(static_cast<std::int32_t>(
        std::min<std::uint64_t>(counter.count, std::numeric_limits<std::int32_t>::max())));
  } else {
    struct AggregateReceiver {
      Aggregator agg;
      const ColumnData* flushed;
      std::uint64_t flushed_count;
      const TableView& view;
      std::size_t column;
      bool add(std::uint64_t p) {
        if (p < flushed_count) {
          if (p < flushed->size()) agg.add_cell(*flushed, static_cast<std::size_t>(p));
        } else if (const Row* row = view.memory_row(p);
                   row != nullptr && column < row->values.size()) {
          agg.add_value(row->values[column]);
        }
        return true;
      }
      bool add_range(std::uint64_t a, std::uint64_t b) {
        b = std::min<std::uint64_t>(b, flushed->size());
        if (a < b) agg.add_cells(*flushed, static_cast<std::size_t>(a), static_cast<std::size_t>(b));
        return true;
      }
    };
    AggregateReceiver receiver{Aggregator(aggregate_spec.fn),
                               flushed_ > 0 ? &view_.column(aggregate_spec.column) : nullptr, flushed_,
                               view_, aggregate_spec.column};
    for_each_match(receiver);
    result = receiver.agg.result();
  }
  TableResult table;
  table.headers = select_.columns;
  table.rows.push_back(ResultRow{std::move(result)});
  return table;
}

// The positions of the rows sorted by column `order_col` (ties in collection order) and sliced.
std::vector<std::uint64_t> SelectRun::collect_sorted(std::size_t order_col) {
  const std::uint64_t offset = select_.offset.value_or(0);
  const std::uint64_t limit = select_.limit.value_or(std::numeric_limits<std::uint64_t>::max());
  const bool ascending = select_.ascending;
  const SortOrder before{ascending};
  std::vector<HeapItem> items;
  if (select_.limit) {
    // Bounded heap of the best k = limit + offset rows.
    const ColumnData* keys = nullptr;
    if (flushed_ > 0 && is_numeric_column(schema_.columns[order_col].data_type)) {
      keys = &view_.column(order_col);
      if (!is_numeric_column(keys->type())) keys = nullptr;
    }
    HeapReceiver heap{items, before, saturating_add(limit, offset), ascending, view_, order_col,
                      keys, flushed_};
    for_each_match(heap);
  } else {
    struct AllReceiver {
      std::vector<HeapItem>& items;
      TableView& view;
      std::size_t column;
      bool add(std::uint64_t p) {
        items.push_back(HeapItem{view.value(p, column), p});
        return true;
      }
    };
    AllReceiver all{items, view_, order_col};
    PerRow<AllReceiver> receiver{all};
    for_each_match(receiver);
  }
  std::stable_sort(items.begin(), items.end(), before);
  std::vector<std::uint64_t> out;
  if (offset >= items.size()) return out;
  const std::size_t first = static_cast<std::size_t>(offset);
  const std::size_t last = static_cast<std::size_t>(
      std::min<std::uint64_t>(items.size(), saturating_add(offset, limit)));
  out.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) out.push_back(items[i].position);
  return out;
}

// The positions of the result rows, sorted and sliced.
std::vector<std::uint64_t> SelectRun::collect_rows() {
  std::vector<std::uint64_t> out;
  if (select_.limit && *select_.limit == 0) return out;
  if (select_.order_by) return collect_sorted(find_column(schema_, *select_.order_by));
  SliceReceiver receiver{select_.offset.value_or(0),
                         select_.limit.value_or(std::numeric_limits<std::uint64_t>::max()), out};
  for_each_match(receiver);
  return out;
}

Result<std::vector<std::uint64_t>> SelectRun::matching_positions() {
  if (auto refusal = bind_conditions()) return Error{ErrorCode::kInvalidArgument, *refusal};
  std::vector<std::uint64_t> out;
  struct All {
    std::vector<std::uint64_t>& out;
    bool add(std::uint64_t p) {
      out.push_back(p);
      return true;
    }
  };
  All all{out};
  PerRow<All> receiver{all};
  for_each_match(receiver);
  if (const auto& failure = view_.failure()) {
    return Error{failure->code, "Error: " + failure->message};
  }
  return out;
}

Status SelectRun::scan_matching(MatchSink& sink) {
  if (auto refusal = bind_conditions()) return Error{ErrorCode::kInvalidArgument, *refusal};
  struct Forward {
    MatchSink& sink;
    bool add(std::uint64_t p) {
      sink.add(p);
      return true;
    }
    bool add_range(std::uint64_t a, std::uint64_t b) {
      sink.add_range(a, b);
      return true;
    }
  };
  Forward forward{sink};
  for_each_match(forward);
  if (const auto& failure = view_.failure()) {
    return Error{failure->code, "Error: " + failure->message};
  }
  return ok_status();
}

ExecResult SelectRun::run() {
  const std::vector<std::string>& columns = select_.columns;
  std::optional<AggregateSpec> aggregate;
  // The parser hands an aggregate over as "FN(arg)". A lone item holding "(" is read as one
  // (a quoted text too, which then fails as an aggregate); among several items only an
  // unquoted one is, and it is refused there.
  const bool has_aggregate = columns.size() == 1 && columns[0].find('(') != std::string::npos;
  if (columns.size() > 1 &&
      std::any_of(columns.begin(), columns.end(), [](const std::string& c) {
        return !c.empty() && c[0] != '\'' && c[0] != '"' && c.find('(') != std::string::npos;
      })) {
    return message("Error: An aggregate must be the only item of the SELECT list.");
  }
  if (has_aggregate) {
    Result<AggregateSpec> aggregate_spec = parse_aggregate(columns[0], schema_);
    if (!aggregate_spec) return message(aggregate_spec.error().message);
    aggregate = *aggregate_spec;
  }

  // Every name must be a column of the table; a literal of the list gives its value on each row.
  const bool select_all = columns.size() == 1 && columns[0] == "*";
  TableResult table;
  std::vector<std::size_t> projection;
  std::vector<Value> constants;
  if (select_all) {
    for (const auto& c : schema_.columns) {
      table.headers.push_back(c.name);
      table.kinds.push_back(value_kind_of(c.data_type));
    }
  } else if (!aggregate) {
    table.headers = columns;
    constants.resize(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const std::size_t c = find_column(schema_, columns[i]);
      if (c == kNoColumn) {
        auto literal = list_literal(columns[i]);
        if (!literal) return message("Error: " + column_not_found(columns[i], schema_.name));
        constants[i] = std::move(*literal);
        table.kinds.push_back(constants[i].kind());
      } else {
        table.kinds.push_back(value_kind_of(schema_.columns[c].data_type));
      }
      projection.push_back(c);
    }
  }
  if (select_.order_by && find_column(schema_, *select_.order_by) == kNoColumn) {
    return message("Error: " + column_not_found(*select_.order_by, schema_.name));
  }
  if (auto refusal = bind_conditions()) return message(std::move(*refusal));
  ExecResult result = aggregate ? run_aggregate(*aggregate)
                                : run_rows(select_all, projection, constants, std::move(table));
  // Anything read from column files that could not be read is a failure of the statement, never
  // a result holding Nulls in place of the values.
  if (const auto& failure = view_.failure()) return message("Error: " + failure->message);
  return result;
}

ExecResult SelectRun::run_rows(bool select_all, const std::vector<std::size_t>& projection,
                               const std::vector<Value>& constants, TableResult table) {
  const std::vector<std::uint64_t> positions = collect_rows();
  table.rows.reserve(positions.size());
  for (const std::uint64_t p : positions) {
    if (select_all) {
      table.rows.push_back(view_.row_values(p));
      continue;
    }
    ResultRow row;
    row.reserve(projection.size());
    for (std::size_t i = 0; i < projection.size(); ++i) {
      row.push_back(projection[i] == kNoColumn ? constants[i] : view_.value(p, projection[i]));
    }
    table.rows.push_back(std::move(row));
  }
  return table;
}

}  // namespace

ExecResult handle_select_locked(SQLEngine& engine, const SQLEngine::SharedDatabases& databases,
                                Session& session, const Select& select,
                                const TxSnapshot& snapshot) {
  if (select.table == kExpressionTable) {
    return select.query ? run_query(select, {}, snapshot) : select_expression(select);
  }
  if (!session.current_db) return message("Error: No database selected.");
  Database* db = databases.find(*session.current_db);
  if (db == nullptr) return message("Error: Database not loaded");
  const TableSchema* found = db->catalog().get_table(select.table);
  if (found == nullptr) return message("Error: Table '" + select.table + "' does not exist");
  const TableSchema schema = *found;
  TableView view(engine, *db, schema);
  if (select.query) {
    // One view per table of the FROM list, each with its own copy of the schema.
    const std::vector<JoinClause>& joins = select.query.query->joins;
    std::vector<TableSchema> schemas;
    schemas.reserve(joins.size());  // the views borrow these: no reallocation after this
    std::vector<std::unique_ptr<TableView>> joined;
    std::vector<TableView*> views{&view};
    for (const JoinClause& join : joins) {
      const TableSchema* other = db->catalog().get_table(join.table);
      if (other == nullptr) return message("Error: Table '" + join.table + "' does not exist");
      schemas.push_back(*other);
      joined.push_back(std::make_unique<TableView>(engine, *db, schemas.back()));
      views.push_back(joined.back().get());
    }
    return run_query(select, views, snapshot, session.result_columns);
  }
  SelectRun run(engine, *db, view, select, snapshot);
  return run.run();
}

Result<std::vector<std::uint64_t>> matching_positions(TableView& view,
                                                      const std::vector<Filter>& filters,
                                                      const TxSnapshot& snapshot) {
  Select select;
  select.columns.emplace_back("*");
  select.table = view.schema().name;
  select.filters = filters;
  SelectRun run(view.engine(), view.database(), view, select, snapshot);
  return run.matching_positions();
}

Status scan_matching(TableView& view, const std::vector<Filter>& filters,
                     const TxSnapshot& snapshot, MatchSink& sink) {
  Select select;
  select.columns.emplace_back("*");
  select.table = view.schema().name;
  select.filters = filters;
  SelectRun run(view.engine(), view.database(), view, select, snapshot);
  return run.scan_matching(sink);
}

ExecResult handle_select(SQLEngine& engine, Session& session, const Select& select,
                         const TxSnapshot& snapshot) {
  if (select.table == kExpressionTable) {
    return select.query ? run_query(select, {}, snapshot) : select_expression(select);
  }
  if (!session.current_db) return message("Error: No database selected.");
  const auto databases = engine.databases_shared();
  return handle_select_locked(engine, databases, session, select, snapshot);
}

}  // namespace vorndb::sql
