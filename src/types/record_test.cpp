/*
 * Pins the record encoding to exact bytes and checks that damaged input is refused with the
 * expected error code. Expected bytes are put together by helpers that do not use RecordWriter, so
 * a mistake made alike in writer and reader still shows. The reader is given whole rows, rows cut
 * at each length and broken values built by hand, and is judged by its results, error and
 * position. The last test calls is_valid_utf8 directly. The tests share no state and can run in
 * any order.
 */
#include "types/record.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vorndb {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Spells the shifts out instead of calling the code under test: 5 gives 05 00 00 00.
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// The low half comes first, which makes the eight bytes little-endian as a whole.
Bytes le64(std::uint64_t v) {
  return concat({le32(static_cast<std::uint32_t>(v)), le32(static_cast<std::uint32_t>(v >> 32))});
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes encode_value(const Value& v) {
  Bytes out;
  RecordWriter(out).value(v);
  return out;
}

Bytes encode_row(const Row& r) {
  Bytes out;
  RecordWriter(out).row(r);
  return out;
}

// The result of from_fields is dereferenced without a check, so the fields must form a timestamp
// it accepts.
Value ts_value(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
               std::uint32_t ns) {
  return Value::from_timestamp(*Timestamp::from_fields(y, mo, d, h, mi, s, ns));
}

// A row holding every kind of value, with awkward payloads.
Row every_kind_row() {
  // Row 42, created by 7 and deleted by 9. Negative zero and a NaN with payload bits would expose
  // a conversion in place of a bit copy. The texts cover the empty string and sequences of two and
  // four bytes; the timestamps cover a leap day and years outside 0 to 9999. The round trip needs
  // Value's == to hold for that NaN.
  return Row(
      42, 7, 9,
      {Value::null(), Value::from_int(std::numeric_limits<std::int32_t>::min()),
       Value::from_float(-0.0f), Value::from_double(std::bit_cast<double>(0x7FF8000000000123ULL)),
       Value::from_bool(true), Value::from_bool(false), Value::from_text(""),
       Value::from_text("gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"),
       ts_value(2024, 2, 29, 23, 59, 59, 123'456'789), ts_value(-1, 1, 1, 0, 0, 0, 0),
       ts_value(10000, 12, 31, 1, 2, 3, 4'000),
       Value::from_uuid("550e8400-e29b-41d4-a716-446655440000"), Value::from_double(-1e300)});
}

// Each expectation is a 4-byte tag followed by the payload. "ab" is tag 5, length 2 in eight
// bytes, then the two letters, 14 bytes in all. The timestamp text is 19 bytes for whole seconds
// and 23 with ".250", so the length prefix follows the fraction.
TEST(RecordWriter, EncodesValuesWithExactBytes) {
  struct Case {
    const char* name;
    Value value;
    Bytes want;
  };
  const Case cases[] = {
      {"int 1", Value::from_int(1), {0x01, 0, 0, 0, 0x01, 0, 0, 0}},
      {"int -1", Value::from_int(-1), {0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"null", Value::null(), {0, 0, 0, 0}},
      {"text ab", Value::from_text("ab"), {0x05, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}},
      {"float 1", Value::from_float(1.0f), {0x02, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F}},
      {"double 1", Value::from_double(1.0), {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"bool true", Value::from_bool(true), {0x04, 0, 0, 0, 0x01}},
      {"bool false", Value::from_bool(false), {0x04, 0, 0, 0, 0x00}},
      {"uuid", Value::from_uuid("u1"), {0x07, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 'u', '1'}},
      {"timestamp with fraction", ts_value(2024, 1, 2, 3, 4, 5, 250'000'000),
       concat({le32(6), le64(23), text_bytes("2024-01-02T03:04:05.250")})},
      {"timestamp whole seconds", ts_value(2024, 1, 2, 3, 4, 5, 0),
       concat({le32(6), le64(19), text_bytes("2024-01-02T03:04:05")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_value(c.value), c.want);
  }
}

// All bytes of 0x01020304 differ, so a wrong order cannot pass unnoticed, and -2 shows FE followed
// by FF up to the full width. The second half reads in the order of writing, since no byte says
// which type comes next.
TEST(RecordWriter, EncodesPrimitivesLittleEndian) {
  Bytes out;
  RecordWriter w(out);
  w.u8(0xAB);
  w.u32(0x01020304);
  w.u64(0x0102030405060708ULL);
  w.i32(-2);
  w.i64(-2);
  w.f32(-2.0f);
  w.f64(0.5);
  w.boolean(true);
  w.string("hé");
  w.count(3);
  w.optional_tag(false);
  w.optional_tag(true);
  w.tag(2);
  w.data_type(DataType::kUuid);
  const Bytes want = concat({
      {0xAB},
      {0x04, 0x03, 0x02, 0x01},
      {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
      {0xFE, 0xFF, 0xFF, 0xFF},
      {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {0x00, 0x00, 0x00, 0xC0},
      {0, 0, 0, 0, 0, 0, 0xE0, 0x3F},
      {0x01},
      le64(3),
      {'h', 0xC3, 0xA9},
      le64(3),
      {0x00},
      {0x01},
      le32(2),
      le32(7),
  });
  EXPECT_EQ(out, want);

  RecordReader r(out);
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(r.u32(), 0x01020304u);
  EXPECT_EQ(r.u64(), 0x0102030405060708ULL);
  EXPECT_EQ(r.i32(), -2);
  EXPECT_EQ(r.i64(), -2);
  EXPECT_EQ(r.f32(), -2.0f);
  EXPECT_EQ(r.f64(), 0.5);
  EXPECT_TRUE(r.boolean());
  EXPECT_EQ(r.string(), "hé");
  // No three elements follow, but 10 bytes do: two optional markers, a tag and a data type. That
  // is enough for 3 elements of at least one byte, so the count passes.
  EXPECT_EQ(r.count(1), 3u);
  EXPECT_FALSE(r.optional_tag());
  EXPECT_TRUE(r.optional_tag());
  // 2 is the highest tag that a limit of 3 lets through.
  EXPECT_EQ(r.tag(3), 2u);
  EXPECT_EQ(r.data_type(), DataType::kUuid);
  EXPECT_TRUE(r.finish_exact().ok());
}

// Four u64 fields make 32 bytes, the int adds 4 + 4 and the null adds 4, giving 44. The column
// count, 2, is the fourth u64.
TEST(RecordWriter, RowOfIntAndNullIsFortyFourBytes) {
  const Bytes got = encode_row(Row(1, 2, 3, {Value::from_int(7), Value::null()}));
  const Bytes want = concat({le64(1), le64(2), le64(3), le64(2), le32(1), le32(7), le32(0)});
  EXPECT_EQ(got.size(), 44u);
  EXPECT_EQ(got, want);
}

// The rows lie in one stream without separators, so a row that read one byte too many or too few
// would spoil the next one. The largest row id uses all 64 bits, and the second row has no values
// at all.
TEST(RecordReader, RowsRoundTripWithEveryKind) {
  const Row rows[] = {every_kind_row(), Row(0, 0, 0, {}),
                      Row(std::numeric_limits<std::uint64_t>::max(), 1, 0, {Value::null()})};
  Bytes stream;
  for (const Row& r : rows) {
    RecordWriter(stream).row(r);
  }
  RecordReader reader(stream);
  for (const Row& want : rows) {
    const Row got = reader.row();
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    EXPECT_EQ(got.row_id, want.row_id);
    EXPECT_EQ(got.created_tx, want.created_tx);
    EXPECT_EQ(got.deleted(), want.deleted());
    // Stops the test on a mismatch, since the loop below indexes both vectors up to the wanted
    // size.
    ASSERT_EQ(got.values.size(), want.values.size());
    for (std::size_t i = 0; i < want.values.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got.values[i], want.values[i]);
    }
  }
  EXPECT_TRUE(reader.finish_exact().ok());
}

// Tries each length from 0 to one byte short of the row. The code must be end-of-data even for a
// cut inside a multi-byte character, which holds because the string length is checked before the
// UTF-8.
TEST(RecordReader, EveryCutOfARowIsEndOfData) {
  const Bytes full = encode_row(every_kind_row());
  for (std::size_t len = 0; len < full.size(); ++len) {
    SCOPED_TRACE(len);
    RecordReader r(std::span<const std::uint8_t>(full.data(), len));
    const Row row = r.row();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::kEndOfData) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
    // Holds even where the cut comes after several complete values: row() drops what it had read.
    EXPECT_TRUE(row.values.empty());
  }
}

// Each input is read as one Value. In the corruption cases the bytes are all present and only
// their content is wrong: 'a' E2 has its full length of 2 but ends inside a character. Tag 8 is
// the first number past the highest valid one, 7. The length near 2^64 would wrap if it were added
// to an offset.
TEST(RecordReader, RejectsMalformedInput) {
  struct Case {
    const char* name;
    Bytes input;
    ErrorCode want;
  };
  const auto value_of = [](const Bytes& b) { return b; };
  const Case cases[] = {
      {"bool byte 2", {0x04, 0, 0, 0, 0x02}, ErrorCode::kCorruption},
      {"bool byte 255", {0x04, 0, 0, 0, 0xFF}, ErrorCode::kCorruption},
      {"tag 8", {0x08, 0, 0, 0}, ErrorCode::kCorruption},
      {"tag huge", {0xFF, 0xFF, 0xFF, 0xFF}, ErrorCode::kCorruption},
      {"overlong utf-8", concat({le32(5), le64(2), {0xC0, 0x80}}), ErrorCode::kCorruption},
      {"surrogate", concat({le32(5), le64(3), {0xED, 0xA0, 0x80}}), ErrorCode::kCorruption},
      {"above U+10FFFF", concat({le32(5), le64(4), {0xF4, 0x90, 0x80, 0x80}}),
       ErrorCode::kCorruption},
      {"lone continuation", concat({le32(7), le64(1), {0x80}}), ErrorCode::kCorruption},
      {"truncated sequence", concat({le32(5), le64(2), {'a', 0xE2}}), ErrorCode::kCorruption},
      {"bad timestamp text", concat({le32(6), le64(10), text_bytes("2024-02-30")}),
       ErrorCode::kCorruption},
      {"timestamp in column form", concat({le32(6), le64(19), text_bytes("2024-01-02 03:04:05")}),
       ErrorCode::kCorruption},
      {"string longer than input", concat({le32(5), le64(100), text_bytes("ab")}),
       ErrorCode::kEndOfData},
      {"string length near 2^64", concat({le32(5), le64(~0ULL), text_bytes("ab")}),
       ErrorCode::kEndOfData},
      {"empty input", value_of({}), ErrorCode::kEndOfData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordReader r(c.input);
    const Value v = r.value();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.want) << r.error().message;
    // A failed read gives Null, not a half-decoded payload.
    EXPECT_TRUE(v.is_null());
    EXPECT_FALSE(r.status().ok());
    EXPECT_FALSE(r.finish_exact().ok());
  }
}

TEST(RecordReader, RejectsCountsThatCannotFitTheRemainingBytes) {
  // A row claiming 2^61 values with only a few bytes behind the count.
  const Bytes absurd = concat({le64(1), le64(2), le64(0), le64(1ULL << 61), le32(0)});
  RecordReader r(absurd);
  // Four bytes follow the count, room for one value of the minimum size. The count has to be
  // refused before the reserve, or this call would ask for memory for 2^61 values.
  const Row row = r.row();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::kEndOfData);
  EXPECT_TRUE(row.values.empty());

  // The check scales with the element size: 3 elements of 4 bytes need 12 bytes.
  const Bytes eleven = concat({le64(3), Bytes(11, 0)});
  RecordReader short_reader(eleven);
  // 11 / 4 is 2, below the claimed 3.
  EXPECT_EQ(short_reader.count(4), 0u);
  EXPECT_EQ(short_reader.error().code, ErrorCode::kEndOfData);

  const Bytes twelve = concat({le64(3), Bytes(12, 0)});
  RecordReader exact_reader(twelve);
  // 12 / 4 is 3, so the count just fits. The elements are not looked at, only the room for them.
  EXPECT_EQ(exact_reader.count(4), 3u);
  EXPECT_TRUE(exact_reader.ok());

  // A zero minimum still bounds the count by the bytes left.
  const Bytes huge = le64(~0ULL);
  RecordReader zero_min(huge);
  // The count used up all 8 bytes, so nothing is left and only a count of 0 could pass.
  EXPECT_EQ(zero_min.count(0), 0u);
  EXPECT_FALSE(zero_min.ok());
}

// Covers the first value past each limit: 2 for the presence byte and 8 for the data type. Type 7
// is read as well, to show that the last valid number is still accepted.
TEST(RecordReader, RejectsBadOptionalAndDataTypeTags) {
  const Bytes optional_two = {0x02};
  RecordReader opt(optional_two);
  EXPECT_FALSE(opt.optional_tag());
  EXPECT_EQ(opt.error().code, ErrorCode::kCorruption);

  const Bytes type_eight = le32(8);
  RecordReader type(type_eight);
  type.data_type();
  EXPECT_EQ(type.error().code, ErrorCode::kCorruption);

  const Bytes type_seven = le32(7);
  RecordReader type_ok(type_seven);
  EXPECT_EQ(type_ok.data_type(), DataType::kUuid);
  EXPECT_TRUE(type_ok.finish_exact().ok());
}

// After the bad boolean come bytes that would decode well, as 5 and 0x1122334455667788. The zeros
// returned instead show that reading has stopped, not that the input ran out.
TEST(RecordReader, FirstFailureIsStickyAndStopsReading) {
  const Bytes input = concat({{0x02}, le32(5), le64(0x1122334455667788ULL)});
  RecordReader r(input);
  EXPECT_FALSE(r.boolean());
  ASSERT_FALSE(r.ok());
  const Error first = r.error();
  // This is 1: the boolean byte was consumed before it was refused.
  const std::size_t pos = r.position();
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.u64(), 0u);
  EXPECT_EQ(r.string(), "");
  EXPECT_TRUE(r.value().is_null());
  // A failure reported from outside must not replace the first one either.
  r.fail(ErrorCode::kIo, "later failure");
  EXPECT_EQ(r.position(), pos);
  EXPECT_EQ(r.error().code, first.code);
  EXPECT_EQ(r.error().message, first.message);
}

// The int takes 8 bytes and a ninth is added. value() and status() succeed with one byte left, and
// only finish_exact() objects.
TEST(RecordReader, FinishExactRejectsTrailingBytes) {
  Bytes input = encode_value(Value::from_int(5));
  input.push_back(0);
  RecordReader r(input);
  EXPECT_EQ(r.value(), Value::from_int(5));
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.status().ok());
  EXPECT_EQ(r.remaining(), 1u);
  const Status s = r.finish_exact();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, ErrorCode::kCorruption);
}

// The cases lie in pairs around each limit: E0 A0 80 is the lowest valid form after E0 and E0 9F
// BF is just below it; F4 8F BF BF is the highest code point and F4 90 80 80 is just above it. The
// last case puts its fault at the very end, so the scan has to get through the valid text first.
TEST(Utf8, AcceptsWellFormedAndRejectsMalformedText) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The text with a zero byte is given its length, 3 + 1 + 6 = 10, because a view made from the
  // bare literal would end at the zero.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {std::string_view("nul\0inside", 10), true},
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xED\x9F\xBF", true},      // U+D7FF, last before the surrogates
      {"\xEE\x80\x80", true},      // U+E000, first after them
      {"\xF0\x90\x80\x80", true},  // U+10000
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\x80", false},
      {"\xBF", false},
      {"\xC0\xAF", false},  // overlong '/'
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},      // overlong
      {"\xED\xA0\x80", false},      // U+D800
      {"\xED\xBF\xBF", false},      // U+DFFF
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xF4\x90\x80\x80", false},  // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xC3", false},  // cut short
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xE2\x28\xA1", false},  // bad continuation
      {"ok\xC3\xA9then\xC3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace vorndb
