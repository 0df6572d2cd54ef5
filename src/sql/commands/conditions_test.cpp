/*
 * Checks the loose comparison rules behind WHERE and ORDER BY with tables of inputs and expected
 * outcomes. Operator texts, numeric texts and numeric views are tested first, because the
 * condition tests rest on them. One shared table of conditions then runs through three routes, a
 * direct evaluation, a prepared condition on a Value and a prepared condition on a column cell, so
 * the routes cannot drift apart unnoticed. The last tests cover the sort order, first pair by pair
 * and then inside a real sort in both directions.
 */
#include "sql/commands/conditions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/column_data.h"

namespace vorndb::sql {
namespace {

// NaN is unequal to itself, so an expected value of kNaN can never be checked with EXPECT_EQ; use
// std::isnan for that.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The result of from_fields is dereferenced unchecked, so pass only fields that form a valid date
// and time. The fraction is in nanoseconds: 250'000'000 is a quarter of a second.
Value ts(int year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
         unsigned second = 0, std::uint32_t nanos = 0) {
  return Value::from_timestamp(*Timestamp::from_fields(year, month, day, hour, minute, second, nanos));
}

// Puts the kind's number before the text, so that a failure trace tells Int 5 from Text "5", which
// would otherwise print alike.
std::string show(const Value& v) {
  return std::to_string(static_cast<int>(v.kind())) + ":" + v.to_string();
}

TEST(Conditions, OpFromStrReadsOperatorTexts) {
  struct Case {
    std::string_view text;
    // nullopt means that the text must be refused.
    std::optional<Op::Kind> want;
  };
  const Case cases[] = {
      {"=", Op::kEq},         {"!=", Op::kNotEq},     {"<>", Op::kNotEq},
      {"<", Op::kLt},         {">", Op::kGt},         {"<=", Op::kLtEq},
      {">=", Op::kGtEq},      {"IS", Op::kIs},        {"is", Op::kIs},
      {"iS", Op::kIs},        {"IS NOT", Op::kIsNot}, {"is not", Op::kIsNot},
      {"Is NoT", Op::kIsNot}, {"IS  NOT", std::nullopt}, {"==", std::nullopt},
      {"+", std::nullopt},    {"", std::nullopt},     {"ISNOT", std::nullopt},
      {" =", std::nullopt},   {"=<", std::nullopt},   {"NOT", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Op> op = Op::from_str(c.text);
    // ASSERT rather than EXPECT: on a mismatch the test must stop here, since the code below
    // dereferences c.want whenever op is present.
    ASSERT_EQ(op.has_value(), c.want.has_value());
    if (op) {
      EXPECT_EQ(static_cast<Op::Kind>(*op), *c.want);
    }
  }
}

TEST(Conditions, NumericTextGrammarIsWholeTextOnly) {
  struct Case {
    std::string_view text;
    std::optional<double> want;
  };
  // Magnitudes beyond a double's range still count as numbers: 1e999 reads as infinity and 1e-999
  // as 0. A lone sign, a lone point or an exponent without digits is refused, and so is a blank on
  // either side.
  const Case cases[] = {
      {"5", 5.0},        {"-5", -5.0},      {"+5", 5.0},        {"1.5", 1.5},
      {".5", 0.5},       {"5.", 5.0},       {"1e3", 1000.0},    {"1E-3", 0.001},
      {"+1.5e+2", 150.0}, {"007", 7.0},     {"inf", kInf},      {"-Infinity", -kInf},
      {"+INF", kInf},    {"1e999", kInf},   {"-1e999", -kInf},  {"1e-999", 0.0},
      {"", std::nullopt},  {"+", std::nullopt},   {".", std::nullopt},   {"e5", std::nullopt},
      {"1e", std::nullopt}, {"1e+", std::nullopt}, {" 5", std::nullopt},  {"5 ", std::nullopt},
      {"0x10", std::nullopt}, {"1.2.3", std::nullopt}, {"infin", std::nullopt},
      {"abc", std::nullopt}, {"1,5", std::nullopt}, {"--5", std::nullopt}, {"+-5", std::nullopt},
      {"nan(1)", std::nullopt}, {"5e2.5", std::nullopt}, {"\t1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const std::optional<double> got = parse_numeric_text(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      // Exact equality, without the tolerance of conditions: "1E-3" must give the same double as
      // the literal 0.001.
      EXPECT_EQ(*got, *c.want);
    }
  }
  // Kept out of the table above because its EXPECT_EQ would fail even for a correctly parsed NaN.
  for (std::string_view nan_text : {"nan", "NaN", "-nan", "+NAN"}) {
    SCOPED_TRACE(std::string(nan_text));
    const std::optional<double> got = parse_numeric_text(nan_text);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::isnan(*got));
  }
}

TEST(Conditions, NumericViewExistsForNumbersAndNumericText) {
  EXPECT_EQ(numeric_view(Value::from_int(-3)), -3.0);
  // 2.5 is exact in binary, so widening the float changes nothing. 0.1f would not do here, as it
  // widens to about 0.1000000015.
  EXPECT_EQ(numeric_view(Value::from_float(2.5f)), 2.5);
  EXPECT_EQ(numeric_view(Value::from_double(0.1)), 0.1);
  EXPECT_EQ(numeric_view(Value::from_text("10")), 10.0);
  EXPECT_EQ(numeric_view(Value::from_text("abc")), std::nullopt);
  EXPECT_EQ(numeric_view(Value()), std::nullopt);
  EXPECT_EQ(numeric_view(Value::from_bool(true)), std::nullopt);
  EXPECT_EQ(numeric_view(ts(2024, 1, 1)), std::nullopt);
  // The kind decides, not the content: the same "1" held as Text would have a numeric view.
  EXPECT_EQ(numeric_view(Value::from_uuid("1")), std::nullopt);
}

struct ConditionCase {
  Value value;
  // Kept as text rather than as an Op, so that the table can also hold texts such as "==" that
  // from_str refuses. Those rows stand for a condition without an operator.
  std::string_view op;
  Value target;
  bool want;
};

// Cases over every rule of a single condition; used for Values and for column cells alike.
std::vector<ConditionCase> condition_cases() {
  const Value i5 = Value::from_int(5);
  const Value null;
  const Value t1 = ts(2024, 1, 2, 3, 4, 5);
  // The same second as t1 plus 0.25 s, so only the fraction can tell the two apart.
  const Value t2 = ts(2024, 1, 2, 3, 4, 5, 250'000'000);
  const Value u = Value::from_uuid("123e4567-e89b-12d3-a456-426614174000");
  // The tolerance rows sit on both sides of 2^-52, about 2.2e-16. 0.1 + 0.2 misses 0.3 by about
  // 5.6e-17 and counts as equal, while 1.0 + 1e-15 is stored about 1.1e-15 above 1 and does not.
  // When adding a row, remember that its value is also stored in a column of its own kind by the
  // column test.
  return {
      // Numbers of different kinds and numeric text compare as numbers.
      {i5, "=", Value::from_double(5.0), true},
      {i5, "=", Value::from_text("5.0"), true},
      {Value::from_text("5.0"), "=", i5, true},
      {Value::from_float(10.0f), "=", Value::from_int(10), true},
      {Value::from_float(10.5f), "=", Value::from_double(10.5), true},
      {Value::from_float(0.1f), "=", Value::from_double(0.1), false},
      {Value::from_double(0.1 + 0.2), "=", Value::from_double(0.3), true},
      {Value::from_double(0.1 + 0.2), "!=", Value::from_double(0.3), false},
      {Value::from_double(1.0 + 1e-15), "=", Value::from_int(1), false},
      {Value::from_double(1.0 + 1e-15), "!=", Value::from_int(1), true},
      {Value::from_double(1e-17), "=", Value::from_int(0), true},  // the tolerance is absolute
      {Value::from_text("10"), ">", Value::from_int(9), true},
      {Value::from_text("10"), "<=", Value::from_int(9), false},
      {i5, "<", Value::from_int(6), true},
      {i5, "<=", Value::from_double(5.0), true},
      {i5, ">=", Value::from_text("5"), true},
      {i5, ">", Value::from_int(5), false},
      {i5, "<>", Value::from_int(6), true},
      // Text that is no number never equals or orders against a number.
      {Value::from_text("abc"), "=", Value::from_int(9), false},
      {Value::from_text("abc"), "<", Value::from_int(9), false},
      {Value::from_text("abc"), ">", Value::from_int(9), false},
      {Value::from_text("abc"), "!=", Value::from_int(9), true},
      {Value::from_int(9), ">=", Value::from_text("abc"), false},
      // Not-a-number fails every operator; equal infinities are equal.
      {Value::from_double(kNaN), "=", Value::from_double(kNaN), false},
      {Value::from_double(kNaN), "!=", Value::from_double(kNaN), false},
      {Value::from_double(kNaN), "<", Value::from_int(1), false},
      {Value::from_int(1), "!=", Value::from_text("nan"), false},
      {Value::from_double(kInf), "=", Value::from_text("inf"), true},
      {Value::from_double(kInf), "!=", Value::from_text("infinity"), false},
      {Value::from_double(kInf), ">", Value::from_double(1e308), true},
      {Value::from_double(-kInf), "!=", Value::from_double(kInf), true},
      // IS and IS NOT test against Null only.
      {null, "IS", null, true},
      {i5, "IS", null, false},
      {null, "IS", i5, false},
      {i5, "IS", i5, false},
      {null, "IS NOT", null, false},
      {i5, "IS NOT", null, true},
      {i5, "IS NOT", i5, false},
      {Value::from_text(""), "IS", null, false},
      // Null by the value's own equality: equal to Null, different from everything else.
      {null, "=", null, true},
      {null, "!=", null, false},
      {null, "=", i5, false},
      {null, "!=", i5, true},
      {i5, "!=", null, true},
      {null, "<", i5, false},
      {null, "<=", null, false},
      // Text orders bytewise.
      {Value::from_text("b"), ">", Value::from_text("a"), true},
      {Value::from_text("B"), "<", Value::from_text("a"), true},
      {Value::from_text("ab"), ">", Value::from_text("a"), true},
      {Value::from_text("a"), "<=", Value::from_text("a"), true},
      {Value::from_text("a"), "=", Value::from_text("a"), true},
      {Value::from_text("a"), "=", Value::from_text("A"), false},
      {Value::from_text("10"), "<", Value::from_text("9"), false},  // numbers, not text
      // Bool: equality only.
      {Value::from_bool(true), "=", Value::from_bool(true), true},
      {Value::from_bool(true), "!=", Value::from_bool(false), true},
      {Value::from_bool(false), "<", Value::from_bool(true), false},
      {Value::from_bool(true), "=", Value::from_int(1), false},
      // Timestamp: equality with the fraction, chronological order.
      {t1, "<", t2, true},
      {t2, ">", t1, true},
      {t1, "=", t2, false},
      {t1, "<=", t1, true},
      {t1, "=", Value::from_text("2024-01-02 03:04:05"), false},
      // UUID: equality with a UUID only, no order.
      {u, "=", u, true},
      {u, "!=", u, false},
      {u, "=", Value::from_text(u.as_uuid()), false},
      {u, "<=", u, false},
      // An operator the rules do not know is false for every value.
      {i5, "==", i5, false},
      {null, "+", null, false},
  };
}

TEST(Conditions, EvaluateConditionFollowsLooseRules) {
  for (const ConditionCase& c : condition_cases()) {
    SCOPED_TRACE(show(c.value) + " " + std::string(c.op) + " " + show(c.target));
    const std::optional<Op> op = Op::from_str(c.op);
    // evaluate_condition_optimized needs a real operator, so rows with an unknown one are checked
    // only through PreparedCondition, which accepts an absent operator and must then give false.
    if (op) {
      EXPECT_EQ(evaluate_condition_optimized(c.value, *op, c.target), c.want);
    }
    EXPECT_EQ(PreparedCondition(op, c.target).matches(c.value), c.want);
  }
}

// The column type that stores a value of this kind, if any.
std::optional<DataType> column_type_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return DataType::kInt;
    case Value::Kind::kFloat:
      return DataType::kFloat;
    case Value::Kind::kDouble:
      return DataType::kDouble;
    case Value::Kind::kBool:
      return DataType::kBool;
    case Value::Kind::kText:
      return DataType::kText;
    case Value::Kind::kTimestamp:
      return DataType::kTimestamp;
    case Value::Kind::kUuid:
      return DataType::kUuid;
    // A Null has no column type of its own, so the caller has to skip it.
    case Value::Kind::kNull:
      return std::nullopt;
  }
  // Reached only if no case above returned; without it, control could run off the end of a
  // function that must return a value.
  return std::nullopt;
}

TEST(Conditions, ColumnCellsMatchLikeTheirValues) {
  // Each case's value, stored in a column of its type beside a Null cell, must give the same
  // outcome as the value itself; the Null cell must give the outcome of a Null value.
  for (const ConditionCase& c : condition_cases()) {
    const std::optional<DataType> type = column_type_of(c.value);
    // Nothing is lost by skipping rows whose value is Null: the Null cells checked below cover
    // that outcome for each target.
    if (!type) continue;
    SCOPED_TRACE(show(c.value) + " " + std::string(c.op) + " " + show(c.target));
    // The value sits between two Nulls, so reading a neighbouring cell or the wrong bitmap bit
    // would show up as the Null outcome wherever the two outcomes differ.
    const Value cells[] = {Value(), c.value, Value()};
    const auto column = ColumnData::from_values(*type, cells);
    // The condition only borrows c.target, which stays alive because the loop holds the case table
    // until it ends.
    const PreparedCondition cond(Op::from_str(c.op), c.target);
    EXPECT_EQ(cond.matches_cell(*column, 1), c.want);
    EXPECT_EQ(cond.matches_cell(*column, 0), cond.matches(Value()));
    EXPECT_EQ(cond.matches_null(), cond.matches(Value()));
  }
  // Serial columns hold Ints.
  const Value serial_cells[] = {Value::from_int(7)};
  // column_type_of maps Int to kInt, so the loop above never builds a Serial column.
  const auto serial = ColumnData::from_values(DataType::kSerial, serial_cells);
  // The temporary target lives until the end of this full expression, which is long enough.
  // Keeping the PreparedCondition in a variable would leave it pointing at a destroyed Value.
  EXPECT_TRUE(PreparedCondition(Op::kEq, Value::from_double(7.0)).matches_cell(*serial, 0));
}

TEST(Conditions, SortOrderFollowsKindRules) {
  using W = std::weak_ordering;
  const Value u1 = Value::from_uuid("00000000-0000-0000-0000-000000000001");
  const Value u2 = Value::from_uuid("00000000-0000-0000-0000-000000000002");
  struct Case {
    Value a;
    Value b;
    W want;
  };
  // Text "10" sorts after 9 because both read as numbers, though bytewise "1" comes before "9".
  // "B" sorts before "a" because its byte is 0x42 against 0x61. Pairs with no common rule, such as
  // "abc" and 9 or a UUID and its own text, are equivalent rather than ordered by kind.
  const Case cases[] = {
      {Value(), Value(), W::equivalent},
      {Value(), Value::from_int(1), W::less},
      {Value::from_int(1), Value(), W::greater},
      {Value::from_int(2), Value::from_text("1"), W::greater},
      {Value::from_text("10"), Value::from_int(9), W::greater},
      {Value::from_text("abc"), Value::from_int(9), W::equivalent},
      {Value::from_int(9), Value::from_text("abc"), W::equivalent},
      {Value::from_float(1.5f), Value::from_double(1.5), W::equivalent},
      {Value::from_double(kNaN), Value::from_int(1), W::equivalent},
      {Value::from_double(-kInf), Value::from_int(-5), W::less},
      {Value::from_bool(false), Value::from_bool(true), W::less},
      {Value::from_bool(true), Value::from_bool(true), W::equivalent},
      {Value::from_bool(true), Value(), W::greater},
      {Value::from_bool(true), Value::from_int(0), W::equivalent},
      {Value::from_text("B"), Value::from_text("a"), W::less},
      {Value::from_text("a"), Value::from_text("ab"), W::less},
      {Value::from_text("b"), Value(), W::greater},
      {ts(2023, 12, 31, 23, 59, 59), ts(2024, 1, 1), W::less},
      {ts(2024, 1, 1, 0, 0, 0, 500), ts(2024, 1, 1, 0, 0, 0, 250), W::greater},
      {ts(-5, 1, 1), ts(3, 1, 1), W::less},
      {ts(2024, 1, 1), ts(2024, 1, 1), W::equivalent},
      {ts(2024, 1, 1), Value(), W::greater},
      {ts(2024, 1, 1), Value::from_int(1), W::equivalent},
      {u1, u2, W::less},
      {u2, u1, W::greater},
      {u1, Value(), W::greater},
      {u1, Value::from_text("00000000-0000-0000-0000-000000000001"), W::equivalent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.a) + " vs " + show(c.b));
    EXPECT_EQ(compare_values_for_sort(c.a, c.b), c.want);
  }
}

TEST(Conditions, SortingMixedValuesPutsNullFirstAscendingAndLastDescending) {
  // The starting order is neither of the two expected ones, so a sort that moves nothing fails.
  // Text "1" must land beside Int 2 by its number.
  std::vector<Value> values = {Value::from_int(2), Value(), Value::from_text("1")};
  std::stable_sort(values.begin(), values.end(), [](const Value& a, const Value& b) {
    // Comparing with 0 turns the three-way result into the strict "less" that std::stable_sort
    // requires: false for equivalent values.
    return compare_values_for_sort(a, b) < 0;
  });
  EXPECT_EQ(values, (std::vector<Value>{Value(), Value::from_text("1"), Value::from_int(2)}));
  std::stable_sort(values.begin(), values.end(), [](const Value& a, const Value& b) {
    // Descending order tests for greater instead of negating the ascending test. A negation would
    // be true for equivalent values too, which breaks the strict ordering the sort relies on.
    return compare_values_for_sort(a, b) > 0;
  });
  // Null has no special case here; it comes last simply because the whole order is reversed.
  EXPECT_EQ(values, (std::vector<Value>{Value::from_int(2), Value::from_text("1"), Value()}));
}

}  // namespace
}  // namespace vorndb::sql
