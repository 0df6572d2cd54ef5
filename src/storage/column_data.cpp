/*
 * Implements the row bitmaps and the conversion between Values and typed columns. Values enter
 * through ColumnDataBuilder, which fills the one array that fits the type, and finish() releases
 * the result as a shared const ColumnData that value_at and to_values read back. Each appended
 * row, Null or not, adds one array entry (one offset for text) and raises size_ by one, which
 * keeps index i equal to row i. During building the null bitmap may be shorter than the column;
 * finish() pads or clears it.
 */
#include "storage/column_data.h"

#include <bit>
#include <cassert>

namespace vorndb {

// For from = 60 and to = 200, bits 60 to 63 are set singly, words 1 and 2 are filled whole, and
// bits 192 to 199 are set singly. An empty or reversed range returns before growing words.
void bitmap_set_range(std::vector<std::uint64_t>& words, std::uint64_t from, std::uint64_t to) {
  if (from >= to) {
    return;
  }
  if (words.size() < bitmap_words(to)) {
    words.resize(bitmap_words(to), 0);
  }
  std::uint64_t i = from;
  // Leading bits up to a word boundary, then whole words, then the trailing bits.
  while (i < to && i % 64 != 0) {
    words[static_cast<std::size_t>(i / 64)] |= std::uint64_t{1} << (i % 64);
    ++i;
  }
  // The loop above stops at or before `to`, so this unsigned difference cannot wrap.
  while (to - i >= 64) {
    words[static_cast<std::size_t>(i / 64)] = ~std::uint64_t{0};
    i += 64;
  }
  while (i < to) {
    words[static_cast<std::size_t>(i / 64)] |= std::uint64_t{1} << (i % 64);
    ++i;
  }
}

// Each source word is spread over two destination words. With offset 70, base is 1 and shift is 6:
// source bit 0 lands on bit 6 of word 1, and source bits 58 to 63 become the lowest bits of word
// 2. Bits already set in dst stay set.
void bitmap_or_shifted(std::vector<std::uint64_t>& dst, std::span<const std::uint64_t> src,
                       std::uint64_t bits, std::uint64_t offset) {
  if (bits == 0) {
    return;
  }
  if (dst.size() < bitmap_words(offset + bits)) {
    dst.resize(bitmap_words(offset + bits), 0);
  }
  // A source shorter than `bits` is allowed; its absent words count as zero.
  const std::size_t src_words = std::min(src.size(), bitmap_words(bits));
  const unsigned shift = static_cast<unsigned>(offset % 64);
  const std::size_t base = static_cast<std::size_t>(offset / 64);
  for (std::size_t w = 0; w < src_words; ++w) {
    std::uint64_t word = src[w];
    const std::uint64_t first_bit = std::uint64_t{w} * 64;
    // w is below bitmap_words(bits), so the difference is at least 1 and does not wrap.
    if (bits - first_bit < 64) {
      word &= (std::uint64_t{1} << (bits - first_bit)) - 1;  // bits past `bits` are not copied
    }
    if (word == 0) {
      continue;
    }
    dst[base + w] |= word << shift;
    // A shift of 0 must be skipped because shifting a 64-bit word by 64 is undefined. At the last
    // word of dst the carry is zero anyway, as the bits past `bits` were masked off.
    if (shift != 0 && base + w + 1 < dst.size()) {
      dst[base + w + 1] |= word >> (64 - shift);
    }
  }
}

// Bits beyond the end of words count as clear, so the empty bitmap of a column without Nulls gives
// 0 in null_count().
std::uint64_t bitmap_count(std::span<const std::uint64_t> words, std::uint64_t bits) {
  std::uint64_t n = 0;
  const std::size_t full =
      static_cast<std::size_t>(std::min<std::uint64_t>(bits / 64, words.size()));
  for (std::size_t w = 0; w < full; ++w) {
    n += static_cast<std::uint64_t>(std::popcount(words[w]));
  }
  // For bits = 70, word 0 is counted whole and word 1 is masked to its lowest 6 bits.
  if (bits % 64 != 0 && full < words.size()) {
    n += static_cast<std::uint64_t>(
        std::popcount(words[full] & ((std::uint64_t{1} << (bits % 64)) - 1)));
  }
  return n;
}

std::size_t ColumnData::null_count() const {
  return static_cast<std::size_t>(bitmap_count(nulls_, size_));
}

// The bitmap must be consulted first, because a Null row's placeholder looks like a real 0, false
// or empty text.
Value ColumnData::value_at(std::size_t i) const {
  if (is_null(i)) {
    return Value::null();
  }
  switch (type_) {
    case DataType::kSerial:
    case DataType::kInt:
      return Value::from_int(ints_[i]);
    case DataType::kFloat:
      return Value::from_float(floats_[i]);
    case DataType::kDouble:
      return Value::from_double(doubles_[i]);
    case DataType::kBool:
      return Value::from_bool(bools_[i] != 0);
    case DataType::kText:
      return Value::from_text(std::string(text_at(i)));
    case DataType::kTimestamp:
      return Value::from_timestamp(timestamps_[i]);
    case DataType::kUuid:
      return Value::from_uuid(std::string(text_at(i)));
  }
  return Value::null();
}

std::vector<Value> ColumnData::to_values() const {
  std::vector<Value> out;
  out.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) {
    out.push_back(value_at(i));
  }
  return out;
}

std::shared_ptr<const ColumnData> ColumnData::from_values(DataType type,
                                                          std::span<const Value> values) {
  ColumnDataBuilder b(type, values.size());
  for (const Value& v : values) {
    b.append_value(v);
  }
  return b.finish();
}

// Plain new is used because ColumnData's constructor is private and open to this class only as a
// friend; std::make_unique could not call it.
ColumnDataBuilder::ColumnDataBuilder(DataType type, std::size_t expected_rows)
    : data_(new ColumnData(type)) {
  switch (type) {
    case DataType::kSerial:
    case DataType::kInt:
      data_->ints_.reserve(expected_rows);
      break;
    case DataType::kFloat:
      data_->floats_.reserve(expected_rows);
      break;
    case DataType::kDouble:
      data_->doubles_.reserve(expected_rows);
      break;
    case DataType::kBool:
      data_->bools_.reserve(expected_rows);
      break;
    case DataType::kText:
    case DataType::kUuid:
      // The extra leading 0 lets row 0 find its start the same way as other rows, at offsets_[i].
      data_->offsets_.reserve(expected_rows + 1);
      data_->offsets_.push_back(0);
      break;
    case DataType::kTimestamp:
      data_->timestamps_.reserve(expected_rows);
      break;
  }
}

// Delegating with 0 rows sets the type; the copies below then replace the arrays, including the
// leading offset. Later appends change only this copy, so holders of base are unaffected.
ColumnDataBuilder::ColumnDataBuilder(const ColumnData& base, std::size_t extra_rows)
    : ColumnDataBuilder(base.type(), 0) {
  ColumnData& d = *data_;
  const std::size_t rows = base.size() + extra_rows;
  auto copy = [rows](auto& to, const auto& from) {
    if (from.empty()) return;  // another type's array
    to.reserve(rows);
    to.assign(from.begin(), from.end());
  };
  copy(d.ints_, base.ints_);
  copy(d.floats_, base.floats_);
  copy(d.doubles_, base.doubles_);
  copy(d.bools_, base.bools_);
  copy(d.timestamps_, base.timestamps_);
  if (!base.offsets_.empty()) {
    d.offsets_.reserve(rows + 1);
    d.offsets_.assign(base.offsets_.begin(), base.offsets_.end());
    d.arena_ = base.arena_;
  }
  d.nulls_ = base.nulls_;
  d.size_ = base.size_;
  // Without this, finish() would discard the copied bitmap when no further Null is appended.
  any_null_ = base.has_nulls();
}

void ColumnDataBuilder::append_null() {
  // The bit must be set before the placeholder is appended, since appending advances size_ to the
  // next row.
  bitmap_set(data_->nulls_, data_->size_);
  any_null_ = true;
  switch (data_->type_) {
    case DataType::kSerial:
    case DataType::kInt:
      append_int(0);
      return;
    case DataType::kFloat:
      append_float(0);
      return;
    case DataType::kDouble:
      append_double(0);
      return;
    case DataType::kBool:
      append_bool(false);
      return;
    case DataType::kText:
    case DataType::kUuid:
      // Recording the arena's current end without adding bytes gives the row an empty text.
      end_text();
      return;
    case DataType::kTimestamp:
      append_timestamp(Timestamp{});
      return;
  }
}

// No conversion is made between kinds: a Double 1.0 given to an Int column falls through to
// append_null(), which still adds a row and keeps later rows in place.
void ColumnDataBuilder::append_value(const Value& v) {
  using K = Value::Kind;
  switch (data_->type_) {
    case DataType::kSerial:
    case DataType::kInt:
      if (v.kind() == K::kInt) return append_int(v.as_int());
      break;
    case DataType::kFloat:
      if (v.kind() == K::kFloat) return append_float(v.as_float());
      break;
    case DataType::kDouble:
      if (v.kind() == K::kDouble) return append_double(v.as_double());
      break;
    case DataType::kBool:
      if (v.kind() == K::kBool) return append_bool(v.as_bool());
      break;
    case DataType::kText:
    case DataType::kUuid:
      if (v.kind() == K::kText) return append_text(v.as_text());
      if (v.kind() == K::kUuid) return append_text(v.as_uuid());
      break;
    case DataType::kTimestamp:
      if (v.kind() == K::kTimestamp) return append_timestamp(v.as_timestamp());
      break;
  }
  append_null();
}

std::shared_ptr<const ColumnData> ColumnDataBuilder::finish() {
  // Saved now because data_ is null once it has been moved from.
  const DataType type = data_->type_;
  if (any_null_) {
    // Bits are added only up to the last Null. With 100 rows and a single Null at row 3, the
    // bitmap grows here from one word to two.
    data_->nulls_.resize(bitmap_words(data_->size_), 0);
  } else {
    // has_nulls() tests whether the bitmap is empty, so a column without Nulls must not keep one.
    data_->nulls_.clear();
  }
  std::shared_ptr<const ColumnData> out(std::move(data_));
  data_.reset(new ColumnData(type));
  if (type == DataType::kText || type == DataType::kUuid) {
    // The new column needs its leading offset again, as in the constructor.
    data_->offsets_.push_back(0);
  }
  any_null_ = false;
  return out;
}

}  // namespace vorndb
