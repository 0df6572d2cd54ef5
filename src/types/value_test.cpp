/*
 * Pins down the text, byte, equality and ordering rules of Value, along with the names of column
 * types and the copy and deletion behaviour of Row. Most tests walk a local table of inputs and
 * expected results, with a trace label that tells which entry failed. Equality and ordering are
 * tested apart because they disagree on purpose: 0.0 and -0.0 are unequal as payloads yet equal in
 * order, while a NaN equals its own bits yet cannot be ordered. The tests share constants and a
 * timestamp helper but no mutable state, so they can run in any order.
 */
#include "types/value.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vorndb {
namespace {

// A NaN is unequal to itself under the built-in ==, so the tests check it through its text,
// through Value equality or through compare().
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();

// The fields must form a date and time that exist: from_fields gives nullopt otherwise, and the
// result is dereferenced without a test. Leaving out `ns` gives a whole second.
Value ts_value(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
               std::uint32_t ns = 0) {
  return Value::from_timestamp(*Timestamp::from_fields(y, mo, d, h, mi, s, ns));
}

TEST(DataType, NamesMatchTheDisplayNames) {
  const std::vector<std::pair<DataType, std::string_view>> cases = {
      {DataType::kSerial, "Serial"},       {DataType::kInt, "Int"},   {DataType::kFloat, "Float"},
      {DataType::kDouble, "Double"},       {DataType::kBool, "Bool"}, {DataType::kText, "Text"},
      {DataType::kTimestamp, "Timestamp"}, {DataType::kUuid, "UUID"},
  };
  // Ties the table to the constant: raising kDataTypeCount without adding a row here stops the
  // test before any name is compared.
  ASSERT_EQ(cases.size(), kDataTypeCount);
  for (const auto& [type, name] : cases) {
    EXPECT_EQ(data_type_name(type), name);
  }
}

TEST(Value, TextFormOfEveryKind) {
  struct Case {
    Value value;
    std::string want;
  };
  // Floats are expected as the shortest digits that read back. 0.1 + 0.2 therefore needs all of
  // 0.30000000000000004, while 0.1f gives "0.1" and not the longer digits of the same number
  // widened to double. 1e21 is written out as 22 digits. The sign of a NaN is dropped but the sign
  // of a zero is kept, and the timestamp's 250 ms do not appear.
  const Case cases[] = {
      {Value::null(), "NULL"},
      {Value::from_int(0), "0"},
      {Value::from_int(-42), "-42"},
      {Value::from_int(std::numeric_limits<std::int32_t>::min()), "-2147483648"},
      {Value::from_int(std::numeric_limits<std::int32_t>::max()), "2147483647"},
      {Value::from_double(2.5), "2.5"},
      {Value::from_double(2.0), "2"},
      {Value::from_double(-3.0), "-3"},
      {Value::from_double(0.1), "0.1"},
      {Value::from_double(0.3), "0.3"},
      {Value::from_double(0.1 + 0.2), "0.30000000000000004"},
      {Value::from_double(1e-7), "0.0000001"},
      {Value::from_double(1e21), "1000000000000000000000"},
      {Value::from_double(123456.789), "123456.789"},
      {Value::from_double(0.0), "0"},
      {Value::from_double(-0.0), "-0"},
      {Value::from_double(kNan), "NaN"},
      {Value::from_double(-kNan), "NaN"},
      {Value::from_double(kInf), "inf"},
      {Value::from_double(-kInf), "-inf"},
      {Value::from_float(0.1f), "0.1"},
      {Value::from_float(3.0f), "3"},
      {Value::from_float(-0.0f), "-0"},
      {Value::from_float(1.5e-5f), "0.000015"},
      {Value::from_float(16777216.0f), "16777216"},
      {Value::from_float(kNanF), "NaN"},
      {Value::from_float(-std::numeric_limits<float>::infinity()), "-inf"},
      {Value::from_bool(true), "true"},
      {Value::from_bool(false), "false"},
      {Value::from_text(""), ""},
      {Value::from_text("it's \"x\"\n"), "it's \"x\"\n"},
      {Value::from_uuid("550E8400-E29B-41D4-A716-446655440000"),
       "550E8400-E29B-41D4-A716-446655440000"},
      {ts_value(2024, 1, 2, 3, 4, 5, 250'000'000), "2024-01-02 03:04:05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A non-fatal check, so one wrong form does not hide the results of the entries after it.
    EXPECT_EQ(c.value.to_string(), c.want);
  }
}

// The text of a float must read back as the same bits and never use exponent notation,
// including at the extremes of the range.
TEST(Value, FloatTextReadsBackExactlyWithoutExponent) {
  // Covers the largest, smallest normal and subnormal magnitudes, where plain notation needs
  // hundreds of digits. 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal
  // rounds to 9007199254740992, and that is the value that must survive the trip.
  std::vector<double> doubles = {std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::lowest(),
                                 std::numeric_limits<double>::min(),
                                 std::numeric_limits<double>::denorm_min(),
                                 1e300,
                                 -1e-300,
                                 5e-324,
                                 9007199254740993.0,
                                 0.1,
                                 1.0 / 3};
  // Floats need their own list because their shortest text is worked out at float precision.
  // 1e-38f lies just below the smallest normal float, so it is subnormal.
  std::vector<float> floats = {std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::denorm_min(),
                               std::numeric_limits<float>::min(),
                               1e38f,
                               1e-38f,
                               1.0f / 3};
  // Deterministic spread of finite bit patterns.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 2000; ++i) {
    // One step of a linear congruential generator. The unsigned product wraps modulo 2^64, which
    // is well defined, and the fixed start value makes a failure repeatable.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Reinterpreting the bits spreads the samples over the exponents; converting the integer by
    // value would give large whole numbers only.
    const double d = std::bit_cast<double>(state);
    // Takes bits 17 to 48 of the state, because the lowest bits of such a generator repeat after
    // short periods.
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(state >> 17));
    // Patterns with all exponent bits set are infinities or NaNs. They are skipped because the
    // text "NaN" does not carry the payload bits that the check below compares.
    if (std::isfinite(d)) {
      doubles.push_back(d);
    }
    if (std::isfinite(f)) {
      floats.push_back(f);
    }
  }
  for (double d : doubles) {
    const std::string text = format_double(d);
    SCOPED_TRACE(text);
    // Fatal checks end the test at the first bad value instead of reporting thousands of them.
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos);
    double back = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc());
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // pointer shows that the whole text was a number.
    ASSERT_EQ(res.ptr, text.data() + text.size());
    // Compared as bits because == would accept 0 for -0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d));
  }
  for (float f : floats) {
    const std::string text = format_float(f);
    SCOPED_TRACE(text);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos);
    // Parsed straight into a float: going through double and then narrowing would round twice and
    // could hide or cause a difference in the last bit.
    float back = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc());
    ASSERT_EQ(res.ptr, text.data() + text.size());
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(f));
  }
}

TEST(Value, ToBytesGivesBigEndianUntaggedBytes) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Value value;
    Bytes want;
  };
  // Worked example: -2.5 is -1.25 x 2^1, so the sign and the biased exponent 1024 give 0xC00 and
  // the fraction .25 gives 4, hence C0 04 and zeros. Null and empty text both give no bytes, so a
  // reader cannot tell them apart from the bytes alone. The UUID entry shows that its text is
  // written as it stands, without a check of its form.
  const Case cases[] = {
      {"null", Value::null(), {}},
      {"int 1", Value::from_int(1), {0x00, 0x00, 0x00, 0x01}},
      {"int -1", Value::from_int(-1), {0xFF, 0xFF, 0xFF, 0xFF}},
      {"int 0x01020304", Value::from_int(0x01020304), {0x01, 0x02, 0x03, 0x04}},
      {"float 1", Value::from_float(1.0f), {0x3F, 0x80, 0x00, 0x00}},
      {"float -0", Value::from_float(-0.0f), {0x80, 0x00, 0x00, 0x00}},
      {"double 1", Value::from_double(1.0), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"double -2.5", Value::from_double(-2.5), {0xC0, 0x04, 0, 0, 0, 0, 0, 0}},
      {"bool true", Value::from_bool(true), {0x01}},
      {"bool false", Value::from_bool(false), {0x00}},
      {"empty text", Value::from_text(""), {}},
      {"text", Value::from_text("h\xC3\xA9"), {'h', 0xC3, 0xA9}},
      {"uuid", Value::from_uuid("ab-1"), {'a', 'b', '-', '1'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.to_bytes(), c.want);
    // A byte already in the buffer shows that append_bytes adds to the end and neither clears nor
    // overwrites what the caller has there.
    Bytes appended = {0xAA};
    c.value.append_bytes(appended);
    Bytes want_appended = {0xAA};
    want_appended.insert(want_appended.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(appended, want_appended);
  }
}

TEST(Value, TimestampBytesShowTheFractionOnlyWhenNonZero) {
  // Turns the bytes into a string so that a mismatch prints readably.
  const auto as_text = [](const Value& v) {
    const auto bytes = v.to_bytes();
    return std::string(bytes.begin(), bytes.end());
  };
  // 250,000,000 ns fits three digits exactly, giving ".250"; a single nanosecond further down
  // needs all nine.
  EXPECT_EQ(as_text(ts_value(2024, 1, 2, 3, 4, 5, 250'000'000)), "2024-01-02 03:04:05.250");
  EXPECT_EQ(as_text(ts_value(2024, 1, 2, 3, 4, 5)), "2024-01-02 03:04:05");
  EXPECT_EQ(as_text(ts_value(2024, 1, 2, 3, 4, 5, 1)), "2024-01-02 03:04:05.000000001");
}

TEST(Value, EqualityNeedsSameKindAndSamePayload) {
  struct Case {
    const char* name;
    Value a;
    Value b;
    bool equal;
  };
  // Two quiet NaNs that differ in their lowest payload bits, to show that equality looks at the
  // bits and does not treat NaNs as one value.
  const double nan_a = std::bit_cast<double>(0x7FF8000000000001ULL);
  const double nan_b = std::bit_cast<double>(0x7FF8000000000002ULL);
  // Kinds are never converted for equality: Int 1, Float 1 and Double 1 differ, and so do a text
  // and a UUID holding the same characters. UUID text is compared with its case.
  const Case cases[] = {
      {"null null", Value::null(), Value::null(), true},
      {"null vs int 0", Value::null(), Value::from_int(0), false},
      {"int same", Value::from_int(1), Value::from_int(1), true},
      {"int different", Value::from_int(1), Value::from_int(2), false},
      {"int vs float", Value::from_int(1), Value::from_float(1.0f), false},
      {"int vs double", Value::from_int(1), Value::from_double(1.0), false},
      {"float vs double", Value::from_float(1.0f), Value::from_double(1.0), false},
      {"double same", Value::from_double(2.5), Value::from_double(2.5), true},
      {"zero vs negative zero", Value::from_double(0.0), Value::from_double(-0.0), false},
      {"float zero vs negative zero", Value::from_float(0.0f), Value::from_float(-0.0f), false},
      {"nan same bits", Value::from_double(nan_a), Value::from_double(nan_a), true},
      {"nan different bits", Value::from_double(nan_a), Value::from_double(nan_b), false},
      {"float nan same bits", Value::from_float(kNanF), Value::from_float(kNanF), true},
      {"bool same", Value::from_bool(true), Value::from_bool(true), true},
      {"bool different", Value::from_bool(true), Value::from_bool(false), false},
      {"bool vs int", Value::from_bool(true), Value::from_int(1), false},
      {"text same", Value::from_text("ab"), Value::from_text("ab"), true},
      {"text case", Value::from_text("ab"), Value::from_text("AB"), false},
      {"text vs uuid", Value::from_text("x"), Value::from_uuid("x"), false},
      {"uuid same", Value::from_uuid("x"), Value::from_uuid("x"), true},
      {"uuid case", Value::from_uuid("a"), Value::from_uuid("A"), false},
      {"timestamp same", ts_value(2024, 1, 2, 3, 4, 5, 7), ts_value(2024, 1, 2, 3, 4, 5, 7), true},
      {"timestamp fraction", ts_value(2024, 1, 2, 3, 4, 5, 7), ts_value(2024, 1, 2, 3, 4, 5, 8),
       false},
      {"timestamp vs text", ts_value(2024, 1, 2, 3, 4, 5), Value::from_text("2024-01-02 03:04:05"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Run both ways round, since equality has to be symmetric.
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(Value, OrderingOnlyWithinComparableKinds) {
  using O = Ordering;
  struct Case {
    const char* name;
    Value a;
    Value b;
    Ordering want;
  };
  // Text is ordered by unsigned byte: 0xC3 comes after 'z' (0x7A), whereas a signed char would
  // make it negative and put it first. The int extremes would overflow if they were compared by
  // subtraction. Null, Bool and UUID have no order even against their own kind.
  const Case cases[] = {
      {"int less", Value::from_int(-5), Value::from_int(3), O::kLess},
      {"int equal", Value::from_int(3), Value::from_int(3), O::kEqual},
      {"int extremes", Value::from_int(std::numeric_limits<std::int32_t>::max()),
       Value::from_int(std::numeric_limits<std::int32_t>::min()), O::kGreater},
      {"float less", Value::from_float(1.5f), Value::from_float(2.0f), O::kLess},
      {"double greater", Value::from_double(2.0), Value::from_double(-1.0), O::kGreater},
      {"double zeros equal in order", Value::from_double(0.0), Value::from_double(-0.0), O::kEqual},
      {"double infinity", Value::from_double(-kInf), Value::from_double(-1e308), O::kLess},
      {"double nan left", Value::from_double(kNan), Value::from_double(1.0), O::kNotComparable},
      {"double nan right", Value::from_double(1.0), Value::from_double(kNan), O::kNotComparable},
      {"double nan itself", Value::from_double(kNan), Value::from_double(kNan), O::kNotComparable},
      {"float nan", Value::from_float(kNanF), Value::from_float(0.0f), O::kNotComparable},
      {"text by byte value", Value::from_text("B"), Value::from_text("a"), O::kLess},
      {"text prefix first", Value::from_text("ab"), Value::from_text("a"), O::kGreater},
      {"text empty first", Value::from_text(""), Value::from_text("a"), O::kLess},
      {"text equal", Value::from_text("ab"), Value::from_text("ab"), O::kEqual},
      {"text high bytes after ascii", Value::from_text("\xC3\xA9"), Value::from_text("z"),
       O::kGreater},
      {"timestamp by date", ts_value(2023, 12, 31, 23, 59, 59), ts_value(2024, 1, 1, 0, 0, 0),
       O::kLess},
      {"timestamp by fraction", ts_value(2024, 1, 1, 0, 0, 0, 2), ts_value(2024, 1, 1, 0, 0, 0, 1),
       O::kGreater},
      {"timestamp before epoch", ts_value(1969, 12, 31, 0, 0, 0), ts_value(1970, 1, 1, 0, 0, 0),
       O::kLess},
      {"timestamp equal", ts_value(2024, 1, 1, 0, 0, 0), ts_value(2024, 1, 1, 0, 0, 0), O::kEqual},
      {"null with null", Value::null(), Value::null(), O::kNotComparable},
      {"null with int", Value::null(), Value::from_int(1), O::kNotComparable},
      {"bool with bool", Value::from_bool(false), Value::from_bool(true), O::kNotComparable},
      {"uuid with uuid", Value::from_uuid("a"), Value::from_uuid("b"), O::kNotComparable},
      {"int with double", Value::from_int(1), Value::from_double(1.0), O::kNotComparable},
      {"float with double", Value::from_float(1.0f), Value::from_double(2.0), O::kNotComparable},
      {"text with uuid", Value::from_text("a"), Value::from_uuid("a"), O::kNotComparable},
  };
  // Swaps less and greater; equal and not comparable are their own mirror image.
  const auto reversed = [](Ordering o) {
    return o == O::kLess ? O::kGreater : (o == O::kGreater ? O::kLess : o);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.compare(c.b), c.want);
    // Checks the swapped operands too, so a NaN or a mismatched kind must be refused on either
    // side.
    EXPECT_EQ(c.b.compare(c.a), reversed(c.want));
  }
}

TEST(Value, CopiesOwnTheirStrings) {
  // A hundred characters is longer than the usual in-object string buffer, so a copy that shared
  // heap storage would show up here.
  Value original = Value::from_text(std::string(100, 'x'));
  Value copy = original;
  original = Value::from_text("changed");
  EXPECT_EQ(copy.as_text(), std::string(100, 'x'));

  Row row(1, 2, 0, {Value::from_text("a"), Value::from_uuid("u")});
  // std::atomic cannot be copied, so Row has a handwritten copy constructor that loads the stamp.
  // A field added to Row has to be added there and in the assignment operator as well.
  Row row_copy = row;
  row.values[0] = Value::from_text("b");
  // Marked after the copy was made, so the copy must still read 0, which means live.
  ASSERT_TRUE(row.try_mark_deleted(9));
  EXPECT_EQ(row_copy.values[0].as_text(), "a");
  EXPECT_EQ(row_copy.deleted(), 0u);
}

TEST(Row, DeletionStampIsSetOnce) {
  Row row(1, 2, 0, {});
  // The exchange expects 0 and finds it, so 5 is stored. The next call finds 5 instead, returns
  // false and leaves the first transaction's stamp in place.
  EXPECT_TRUE(row.try_mark_deleted(5));
  EXPECT_FALSE(row.try_mark_deleted(6));
  EXPECT_EQ(row.deleted(), 5u);
}

}  // namespace
}  // namespace vorndb
