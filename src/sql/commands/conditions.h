// The rules by which SELECT decides whether a value satisfies one WHERE condition, and by which
// it orders two values for ORDER BY.
//
// The rules are loose about types: Int, Float, Double and Text that reads as a number all have a
// numeric view (a double) and compare as numbers, with an absolute tolerance of 2^-52 for
// equality. Everything else falls back to the value's own equality and ordering. UPDATE and
// DELETE use their own, strict matching and not these rules.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "storage/column_data.h"
#include "types/value.h"

namespace vorndb::sql {

// A comparison operator of a WHERE condition.
class Op {
 public:
  enum Kind : std::uint8_t { kEq, kNotEq, kLt, kGt, kLtEq, kGtEq, kIs, kIsNot };

  constexpr Op(Kind kind) : kind_(kind) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Kind() const { return kind_; }  // NOLINT(google-explicit-constructor)

  // "=", "!=", "<>", "<", ">", "<=", ">=", "IS" and "IS NOT" (the words in any letter case, one
  // blank between them); nothing for any other text.
  static std::optional<Op> from_str(std::string_view text);

 private:
  Kind kind_;
};

// Absolute tolerance of numeric equality: 2^-52.
inline constexpr double kNumericTolerance = 2.220446049250313e-16;

// The number a whole text reads as: an optional sign, then digits with an optional decimal
// point (at least one digit in all) and an optional exponent (e or E, optional sign, digits), or
// after the optional sign one of the words inf, infinity, nan in any letter case. Nothing for
// any other text (blanks included). Too large magnitudes read as infinities, too small as zero.
std::optional<double> parse_numeric_text(std::string_view text);

// The numeric view of a value: Int, Float and Double as numbers, Text when it reads as one
// (parse_numeric_text); nothing for Null, Bool, Timestamp and UUID.
std::optional<double> numeric_view(const Value& value);

// Whether the numbers `a` (a row's) and `t` (the condition's) satisfy `op` under the numeric
// rule. Any not-a-number gives false; Is and IsNot give false.
bool compare_numbers(double a, Op op, double t);

// Whether `value` satisfies the condition `value op target`:
//   Is / IsNot: target Null and value Null / not Null; false for any other target.
//   both with a numeric view: compare_numbers.
//   otherwise: Eq by value equality (Null equals Null), NotEq its negation except that Null
//   against Null is false, and the ordering operators by Value::compare, false when the pair is
//   not comparable.
bool evaluate_condition_optimized(const Value& value, Op op, const Value& target);

// One condition's operator and target, prepared once for many rows: the target's numeric view is
// computed here, and cells of a ColumnData are tested without building Values. A condition
// without an operator (`op` absent) is false for every value. Borrows `target`: it must outlive
// this object.
class PreparedCondition {
 public:
  PreparedCondition(std::optional<Op> op, const Value& target);

  const std::optional<Op>& op() const { return op_; }
  const Value& target() const { return *target_; }
  // The target's numeric view, if any.
  const std::optional<double>& target_number() const { return target_number_; }

  // evaluate_condition_optimized(value, op, target); false without an operator.
  bool matches(const Value& value) const;
  // The outcome for a Null value.
  bool matches_null() const { return null_outcome_; }
  // The outcome for a non-null value with numeric view `a` (Int, Float, Double, numeric Text).
  bool matches_number(double a) const {
    if (target_number_) return op_ && compare_numbers(a, *op_, *target_number_);
    return number_vs_other_;
  }
  // The outcome for cell `i` of `column` (Null when the bitmap says so). No allocation.
  bool matches_cell(const ColumnData& column, std::size_t i) const;

 private:
  bool matches_text(std::string_view text) const;  // a non-null Text cell
  bool matches_uuid(std::string_view text) const;  // a non-null UUID cell

  std::optional<Op> op_;
  const Value* target_;
  std::optional<double> target_number_;
  bool null_outcome_ = false;
  // Outcome for a value with a numeric view when the target has none (it then depends on
  // neither number).
  bool number_vs_other_ = false;
};

// Order of two values for ORDER BY, ascending (callers reverse it for descending order):
//   both with a numeric view: by number, equal when either is not-a-number;
//   otherwise by the kind of `a`: Null first (equal to Null); Bool with Bool false first; Text
//   with Text, and UUID with UUID, bytewise; Timestamp with Timestamp chronologically; every
//   other pair greater when `b` is Null, else equal.
std::weak_ordering compare_values_for_sort(const Value& a, const Value& b);

// An element of the bounded heap of ORDER BY with LIMIT: a row's sort value and its position.
// Items are ordered by value alone (compare_values_for_sort); callers that need a stable order
// break ties by position themselves.
struct HeapItem {
  Value value;
  std::uint64_t position = 0;
};

}  // namespace vorndb::sql
