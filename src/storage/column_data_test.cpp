/*
 * Tests typed columns by sending Values through from_values or a builder and reading them back,
 * both as Values and as raw arrays. The bitmap helpers, which work on whole words, are compared
 * with a plain vector of bools over offsets and lengths around the word boundaries.
 */
#include "storage/column_data.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vorndb {
namespace {

TEST(ColumnData, ValuesRoundTripWithNullsInPlace) {
  const Timestamp ts = *Timestamp::from_fields(2024, 1, 2, 3, 4, 5, 250'000'000);
  struct Case {
    DataType type;
    std::vector<Value> values;
  };
  // A default Value() is Null. The cases place Nulls first, in the middle and last, and include
  // columns with no Null or no rows. In the text case an empty string sits beside a Null: both
  // occupy no arena bytes, so only the bitmap tells them apart.
  const Case cases[] = {
      {DataType::kInt, {Value::from_int(7), Value(), Value::from_int(-1)}},
      {DataType::kSerial, {Value::from_int(1), Value::from_int(2)}},
      {DataType::kFloat, {Value(), Value::from_float(2.5f)}},
      {DataType::kDouble, {Value::from_double(-0.0), Value()}},
      {DataType::kBool, {Value::from_bool(true), Value(), Value::from_bool(false)}},
      {DataType::kText,
       {Value::from_text("ab"), Value(), Value::from_text(""), Value::from_text("c")}},
      {DataType::kUuid, {Value(), Value::from_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8")}},
      {DataType::kTimestamp, {Value::from_timestamp(ts), Value()}},
      {DataType::kInt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(data_type_name(c.type)) + " x" + std::to_string(c.values.size()));
    const auto col = ColumnData::from_values(c.type, c.values);
    ASSERT_EQ(col->size(), c.values.size());
    EXPECT_EQ(col->to_values(), c.values);
    std::size_t nulls = 0;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(col->is_null(i), c.values[i].is_null()) << i;
      nulls += c.values[i].is_null() ? 1 : 0;
    }
    EXPECT_EQ(col->null_count(), nulls);
    EXPECT_EQ(col->has_nulls(), nulls > 0);
  }
}

TEST(ColumnData, TypedArraysHoldPlaceholdersForNullRows) {
  const auto ints = ColumnData::from_values(
      DataType::kInt, std::vector<Value>{Value::from_int(5), Value(), Value::from_int(9)});
  // The span is copied into a vector because std::span has no equality operator.
  EXPECT_EQ(std::vector<std::int32_t>(ints->ints().begin(), ints->ints().end()),
            (std::vector<std::int32_t>{5, 0, 9}));
  EXPECT_TRUE(ints->doubles().empty());

  const auto texts = ColumnData::from_values(
      DataType::kText, std::vector<Value>{Value::from_text("x"), Value(), Value::from_text("yz")});
  EXPECT_EQ(texts->text_at(0), "x");
  // text_at() does not report Null; a caller that must tell it from empty text has to ask
  // is_null().
  EXPECT_EQ(texts->text_at(1), "");
  EXPECT_EQ(texts->text_at(2), "yz");
}

TEST(ColumnData, MismatchedKindsAreStoredAsNull) {
  const auto col = ColumnData::from_values(
      DataType::kInt, std::vector<Value>{Value::from_double(1.0), Value::from_int(2)});
  EXPECT_EQ(col->to_values(), (std::vector<Value>{Value(), Value::from_int(2)}));
  // Text and UUID share a layout: either kind fits either column, read back as the column's.
  const auto uuid =
      ColumnData::from_values(DataType::kUuid, std::vector<Value>{Value::from_text("t")});
  EXPECT_EQ(uuid->value_at(0), Value::from_uuid("t"));
}

TEST(ColumnData, BuilderStartsOverAfterFinish) {
  ColumnDataBuilder b(DataType::kText);
  b.append_text("a");
  b.append_null();
  const auto first = b.finish();
  // finish() must have left a fresh arena and a single offset of 0, so that "bc" becomes row 0
  // with offsets 0 and 2.
  b.text_arena().append("bc");
  b.end_text();
  const auto second = b.finish();
  EXPECT_EQ(first->to_values(), (std::vector<Value>{Value::from_text("a"), Value()}));
  EXPECT_EQ(second->to_values(), (std::vector<Value>{Value::from_text("bc")}));
  // The Null belonged to the first column; a flag left set in the builder would give the second
  // one a bitmap too.
  EXPECT_FALSE(second->has_nulls());
}

// The word-wise bitmap helpers against a bit-by-bit model, at every alignment.
TEST(RowBitmap, RangeAndShiftedOrMatchBitByBitModel) {
  // The fixed seed repeats the same words on every run, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  for (std::uint64_t offset : {0u, 1u, 63u, 64u, 65u, 130u}) {
    for (std::uint64_t bits : {1u, 5u, 63u, 64u, 65u, 200u}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " bits " + std::to_string(bits));
      // One word more than `bits` needs, so a copy that runs past the last valid word is also
      // detected.
      std::vector<std::uint64_t> src(bitmap_words(bits) + 1);
      for (auto& w : src) w = rng();  // includes garbage past `bits`, which must not be copied
      std::vector<std::uint64_t> dst;
      // Sets bits below the target range first, to show that the OR keeps them. For offset 130
      // these are bits 0 to 64; for offsets 0 and 1 the range is empty.
      bitmap_set_range(dst, 0, offset / 2);
      bitmap_or_shifted(dst, src, bits, offset);
      // The 70 extra bits reach more than a word past the copied range, where dst must read as
      // clear. bitmap_test() returns false beyond the vector's end, so dst need not be that long.
      std::vector<bool> model(offset + bits + 70, false);
      for (std::uint64_t i = 0; i < offset / 2; ++i) model[i] = true;
      for (std::uint64_t i = 0; i < bits; ++i) {
        if (bitmap_test(src, i)) model[offset + i] = true;
      }
      std::uint64_t set = 0;
      for (std::uint64_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(bitmap_test(dst, i), model[i]) << i;
        set += model[i] ? 1 : 0;
      }
      EXPECT_EQ(bitmap_count(dst, model.size()), set);

      std::vector<std::uint64_t> range;
      bitmap_set_range(range, offset, offset + bits);
      // Counting 64 bits past the end would reveal stray bits there; the checks below pin both
      // edges of the half-open range.
      EXPECT_EQ(bitmap_count(range, offset + bits + 64), bits);
      EXPECT_FALSE(bitmap_test(range, offset + bits));
      EXPECT_TRUE(bitmap_test(range, offset + bits - 1));
      // Offset 0 has no bit before it, and subtracting 1 would wrap around.
      if (offset > 0) {
        EXPECT_FALSE(bitmap_test(range, offset - 1));
      }
    }
  }
}

}  // namespace
}  // namespace vorndb
