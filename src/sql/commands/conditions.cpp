/*
 * Decides whether a stored value satisfies a comparison from a condition, and how two values rank
 * when rows are sorted. Both tasks try a numeric reading of each side first, texts included, and
 * fall back to the kinds only when either side has none. evaluate_condition_optimized holds the
 * general rules; PreparedCondition fixes the operator and target once, then applies the same rules
 * to whole values or directly to column cells, so a change to one path must be repeated in the
 * other. Comparisons give plain true or false, even when a Null is involved.
 */
#include "sql/commands/conditions.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

namespace vorndb::sql {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only A to Z; other bytes, such as those of accented letters, must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The outcome of an ordering operator for an ordering (equal counts for <= and >=).
bool ordering_satisfies(Op op, Ordering ord) {
  // Equality and IS operators end in the default branch and get false, so callers have to deal
  // with them before coming here.
  switch (op) {
    case Op::kLt:
      return ord == Ordering::kLess;
    case Op::kGt:
      return ord == Ordering::kGreater;
    case Op::kLtEq:
      return ord == Ordering::kLess || ord == Ordering::kEqual;
    case Op::kGtEq:
      return ord == Ordering::kGreater || ord == Ordering::kEqual;
    default:
      return false;
  }
}

// A text that is a prefix of another is the smaller one, and upper case precedes lower case: "Z" <
// "a", "ab" < "abc".
Ordering order_bytes(std::string_view a, std::string_view b) {
  // string_view compares as unsigned bytes (char_traits<char>::compare uses memcmp).
  const int c = a.compare(b);
  return c < 0 ? Ordering::kLess : (c > 0 ? Ordering::kGreater : Ordering::kEqual);
}

// string_view::compare promises only the sign of its result, not -1 or 1, so the sign alone is
// tested.
std::weak_ordering weak_of(int c) {
  return c < 0 ? std::weak_ordering::less
               : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

}  // namespace

// The text is matched whole, without trimming: "IS NOT" needs exactly one space between its words.
// An empty result given to PreparedCondition makes a condition that matches nothing.
std::optional<Op> Op::from_str(std::string_view text) {
  if (text == "=") return Op(kEq);
  if (text == "!=" || text == "<>") return Op(kNotEq);
  if (text == "<") return Op(kLt);
  if (text == ">") return Op(kGt);
  if (text == "<=") return Op(kLtEq);
  if (text == ">=") return Op(kGtEq);
  if (equals_ignoring_case(text, "IS")) return Op(kIs);
  if (equals_ignoring_case(text, "IS NOT")) return Op(kIsNot);
  return std::nullopt;
}

// Reads the whole text as a decimal number, or gives nothing. Blanks and hexadecimal forms are
// refused; "5.", ".5" and "-1.5e3" are accepted.
std::optional<double> parse_numeric_text(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::string_view body = text.substr(i);
  // The words are recognised here because the digit grammar below would turn them away.
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (equals_ignoring_case(body, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }

  // Mantissa: digits, an optional point, digits; at least one digit in all.
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) {
    ++i;
    ++digits;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) {
      ++i;
      ++digits;
    }
  }
  // Refuses the empty text, a lone sign, "." and "e5". A second sign, as in "+-5", also stops
  // here, since no digit follows the first.
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && is_digit(text[i])) {
      ++i;
      ++exp_digits;
    }
    // An exponent mark needs digits after it: "1e" and "1e+" are texts, not numbers.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over, as in "12abc" or "5 ", makes the whole text non-numeric.
  if (i != text.size()) return std::nullopt;

  // from_chars takes no "+"; the grammar above is a subset of what it reads.
  const std::size_t start = (!text.empty() && text[0] == '+') ? 1 : 0;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data() + start, text.data() + text.size(), value,
                      std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: strtod gives the infinity or the (denormal) zero side.
    const std::string copy(text);
    // strtod needs a terminating zero, which a string_view does not guarantee, hence the copy.
    // "1e400" becomes infinity and "-1e400" negative infinity.
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Bool, Timestamp, UUID and Null have no numeric view, so they are never compared as numbers.
std::optional<double> numeric_view(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kInt:
      return static_cast<double>(value.as_int());
    case Value::Kind::kFloat:
      return static_cast<double>(value.as_float());
    case Value::Kind::kDouble:
      return value.as_double();
    case Value::Kind::kText:
      return parse_numeric_text(value.as_text());
    default:
      return std::nullopt;
  }
}

bool compare_numbers(double a, Op op, double t) {
  // A NaN on either side fails every operator, != included.
  if (std::isnan(a) || std::isnan(t)) return false;
  switch (op) {
    // Equal infinities are equal (their difference is not a number); every finite pair follows
    // the absolute tolerance.
    case Op::kEq:
      return a == t || std::fabs(a - t) < kNumericTolerance;
    case Op::kNotEq:
      return a != t && std::fabs(a - t) > kNumericTolerance;
    // The orderings are exact, without the tolerance that = and != apply.
    case Op::kLt:
      return a < t;
    case Op::kGt:
      return a > t;
    case Op::kLtEq:
      return a <= t;
    case Op::kGtEq:
      return a >= t;
    case Op::kIs:
    case Op::kIsNot:
      return false;
  }
  return false;
}

bool evaluate_condition_optimized(const Value& value, Op op, const Value& target) {
  // IS and IS NOT only test for Null; with any other target both are false.
  if (op == Op::kIs) return target.is_null() && value.is_null();
  if (op == Op::kIsNot) return target.is_null() && !value.is_null();
  const std::optional<double> a = numeric_view(value);
  if (a) {
    const std::optional<double> t = numeric_view(target);
    // Two texts that both read as numbers are compared by value: '010' equals '10', and '9' < '10'
    // although its bytes sort after.
    if (t) return compare_numbers(*a, op, *t);
  }
  switch (op) {
    case Op::kEq:
      return value == target;
    case Op::kNotEq:
      // Null != Null is false, settled before the two values are compared.
      if (value.is_null() && target.is_null()) return false;
      return !(value == target);
    default:
      return ordering_satisfies(op, value.compare(target));
  }
}

// ---- PreparedCondition ---------------------------------------------------------------------

PreparedCondition::PreparedCondition(std::optional<Op> op, const Value& target)
    : op_(op), target_(&target), target_number_(numeric_view(target)) {
  // Only the address of the target is kept, so that Value must outlive this condition.
  if (op_) {
    null_outcome_ = evaluate_condition_optimized(Value(), *op_, target);
    // With a target that has no numeric view, an Int stands for every value with a numeric
    // view: the outcome depends on the kinds alone (Eq false, NotEq true, orderings false).
    if (!target_number_) number_vs_other_ = evaluate_condition_optimized(Value::from_int(0), *op_, target);
  }
}

bool PreparedCondition::matches(const Value& value) const {
  return op_ && evaluate_condition_optimized(value, *op_, *target_);
}

// Gives what evaluate_condition_optimized gives for a Text value, without building one. The
// operator must be present, because it is read unchecked; matches_cell makes sure of that first.
bool PreparedCondition::matches_text(std::string_view text) const {
  const Op op = *op_;
  if (op == Op::kIs) return false;
  if (op == Op::kIsNot) return target_->is_null();
  if (target_number_) {
    if (const std::optional<double> a = parse_numeric_text(text)) {
      return compare_numbers(*a, op, *target_number_);
    }
  }
  // Reached when either side is not a number. For the text "abc" against Int 5, = is false, != is
  // true and the orderings are false.
  const bool target_text = target_->kind() == Value::Kind::kText;
  switch (op) {
    case Op::kEq:
      return target_text && text == target_->as_text();
    case Op::kNotEq:
      return !(target_text && text == target_->as_text());
    default:
      return target_text && ordering_satisfies(op, order_bytes(text, target_->as_text()));
  }
}

bool PreparedCondition::matches_uuid(std::string_view text) const {
  const Op op = *op_;
  if (op == Op::kIs) return false;
  if (op == Op::kIsNot) return target_->is_null();
  // The target must itself be a UUID, and the bytes must agree exactly, letter case included; a
  // Text with the same characters counts as different.
  const bool same = target_->kind() == Value::Kind::kUuid && text == target_->as_uuid();
  if (op == Op::kEq) return same;
  if (op == Op::kNotEq) return !same;
  return false;  // UUIDs have no ordering
}

bool PreparedCondition::matches_cell(const ColumnData& column, std::size_t i) const {
  if (!op_) return false;
  // Null is settled before any typed array is read, with the outcome worked out once in the
  // constructor.
  if (column.is_null(i)) return null_outcome_;
  switch (column.type()) {
    case DataType::kSerial:
    case DataType::kInt:
      // Widened to double just as numeric_view does, so a cell and a Value holding the same number
      // are judged alike.
      return matches_number(static_cast<double>(column.ints()[i]));
    case DataType::kFloat:
      return matches_number(static_cast<double>(column.floats()[i]));
    case DataType::kDouble:
      return matches_number(column.doubles()[i]);
    case DataType::kBool:
      return evaluate_condition_optimized(Value::from_bool(column.bools()[i] != 0), *op_,
                                          *target_);
    case DataType::kTimestamp:
      return evaluate_condition_optimized(Value::from_timestamp(column.timestamps()[i]), *op_,
                                          *target_);
    case DataType::kText:
      return matches_text(column.text_at(i));
    case DataType::kUuid:
      return matches_uuid(column.text_at(i));
  }
  return false;
}

// ---- Sort order ------------------------------------------------------------------------------

std::weak_ordering compare_values_for_sort(const Value& a, const Value& b) {
  const std::optional<double> x = numeric_view(a);
  if (x) {
    if (const std::optional<double> y = numeric_view(b)) {
      // A NaN ties with every number instead of ranking before or after it.
      if (std::isnan(*x) || std::isnan(*y)) return std::weak_ordering::equivalent;
      if (*x < *y) return std::weak_ordering::less;
      if (*x > *y) return std::weak_ordering::greater;
      return std::weak_ordering::equivalent;
    }
  }
  using Kind = Value::Kind;
  if (a.is_null()) return b.is_null() ? std::weak_ordering::equivalent : std::weak_ordering::less;
  if (a.kind() == Kind::kBool && b.kind() == Kind::kBool) {
    return weak_of(static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool()));
  }
  if (a.kind() == Kind::kText && b.kind() == Kind::kText) {
    return weak_of(std::string_view(a.as_text()).compare(b.as_text()));
  }
  if (a.kind() == Kind::kUuid && b.kind() == Kind::kUuid) {
    return weak_of(std::string_view(a.as_uuid()).compare(b.as_uuid()));
  }
  if (a.kind() == Kind::kTimestamp && b.kind() == Kind::kTimestamp) {
    const Timestamp& s = a.as_timestamp();
    const Timestamp& t = b.as_timestamp();
    return s < t ? std::weak_ordering::less
                 : (t < s ? std::weak_ordering::greater : std::weak_ordering::equivalent);
  }
  // Here a is not Null, so a Null b ranks below it. Kinds with no common order tie, such as Int 5
  // and the text "abc", or Bool and UUID.
  return b.is_null() ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

}  // namespace vorndb::sql
