// ColumnData: the cached, immutable, typed form of one column of a table.
// Scans and aggregates run over its plain arrays; Values are made only on request.
//
// Layout: one array holds the column's values, chosen by its DataType:
//   Serial, Int        std::vector<int32_t>
//   Float              std::vector<float>
//   Double             std::vector<double>
//   Bool               std::vector<uint8_t> (0 or 1)
//   Text, UUID         one byte arena plus size+1 offsets (text i = arena[off[i], off[i+1]))
//   Timestamp          std::vector<Timestamp>
// Null rows hold a zero (or empty) placeholder, so index i is row i in every array. The null
// bitmap has bit i (word i / 64, bit i % 64) set when row i is Null; it is empty when the
// column has no Null at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/value.h"

namespace vorndb {

// A column as declared in the table's schema.
struct ColumnSpec {
  std::string name;
  DataType type = DataType::kInt;
};

// Row bitmaps: bit i of word i / 64.
inline std::size_t bitmap_words(std::uint64_t bits) {
  return static_cast<std::size_t>((bits + 63) / 64);
}
inline bool bitmap_test(std::span<const std::uint64_t> words, std::uint64_t i) {
  const std::uint64_t w = i / 64;
  return w < words.size() && ((words[static_cast<std::size_t>(w)] >> (i % 64)) & 1u) != 0;
}
// Sets bit i, growing `words` when needed.
inline void bitmap_set(std::vector<std::uint64_t>& words, std::uint64_t i) {
  const std::size_t w = static_cast<std::size_t>(i / 64);
  if (w >= words.size()) {
    words.resize(w + 1, 0);
  }
  words[w] |= std::uint64_t{1} << (i % 64);
}
// Sets bits [from, to), growing `words` when needed.
void bitmap_set_range(std::vector<std::uint64_t>& words, std::uint64_t from, std::uint64_t to);
// ORs the first `bits` bits of `src` into `dst` starting at bit `offset`, growing `dst`.
void bitmap_or_shifted(std::vector<std::uint64_t>& dst, std::span<const std::uint64_t> src,
                       std::uint64_t bits, std::uint64_t offset);
// Number of set bits among the first `bits` bits.
std::uint64_t bitmap_count(std::span<const std::uint64_t> words, std::uint64_t bits);

class ColumnData {
 public:
  DataType type() const { return type_; }
  std::size_t size() const { return size_; }
  bool has_nulls() const { return !nulls_.empty(); }
  bool is_null(std::size_t i) const { return bitmap_test(nulls_, i); }
  // The null bitmap (empty when there is no Null).
  std::span<const std::uint64_t> null_bitmap() const { return nulls_; }
  std::size_t null_count() const;

  // Row i as a Value (Null for null rows). i < size().
  Value value_at(std::size_t i) const;
  // Every row as a Value.
  std::vector<Value> to_values() const;

  // Typed arrays, size() long; each is empty for the other types.
  std::span<const std::int32_t> ints() const { return ints_; }           // Serial, Int
  std::span<const float> floats() const { return floats_; }              // Float
  std::span<const double> doubles() const { return doubles_; }           // Double
  std::span<const std::uint8_t> bools() const { return bools_; }         // Bool
  std::span<const Timestamp> timestamps() const { return timestamps_; }  // Timestamp
  // Text or UUID of row i (empty for null rows). i < size().
  std::string_view text_at(std::size_t i) const {
    return std::string_view(arena_).substr(static_cast<std::size_t>(offsets_[i]),
                                           static_cast<std::size_t>(offsets_[i + 1] - offsets_[i]));
  }

  // A column of `type` holding `values`; a value whose kind does not fit the type is stored
  // as Null (Int for Serial/Int, Text or UUID for Text/UUID, otherwise the same kind).
  static std::shared_ptr<const ColumnData> from_values(DataType type,
                                                       std::span<const Value> values);

 private:
  friend class ColumnDataBuilder;
  explicit ColumnData(DataType type) : type_(type) {}

  DataType type_;
  std::size_t size_ = 0;
  std::vector<std::uint64_t> nulls_;
  std::vector<std::int32_t> ints_;
  std::vector<float> floats_;
  std::vector<double> doubles_;
  std::vector<std::uint8_t> bools_;
  std::string arena_;
  std::vector<std::uint64_t> offsets_;  // Text/UUID: size_ + 1 entries, starting at 0
  std::vector<Timestamp> timestamps_;
};

// Appends rows to a ColumnData, then hands it out immutable. Each append must match the
// builder's type (checked by assert only); append_value accepts any Value.
class ColumnDataBuilder {
 public:
  explicit ColumnDataBuilder(DataType type, std::size_t expected_rows = 0);
  // Continues `base`: a copy of its rows, with room for `extra_rows` more.
  ColumnDataBuilder(const ColumnData& base, std::size_t extra_rows);

  DataType type() const { return data_->type_; }
  std::size_t size() const { return data_->size_; }

  void append_null();
  void append_int(std::int32_t v) {
    data_->ints_.push_back(v);
    ++data_->size_;
  }
  void append_float(float v) {
    data_->floats_.push_back(v);
    ++data_->size_;
  }
  void append_double(double v) {
    data_->doubles_.push_back(v);
    ++data_->size_;
  }
  void append_bool(bool v) {
    data_->bools_.push_back(v ? 1 : 0);
    ++data_->size_;
  }
  void append_timestamp(const Timestamp& v) {
    data_->timestamps_.push_back(v);
    ++data_->size_;
  }
  // Text or UUID.
  void append_text(std::string_view v) {
    data_->arena_.append(v);
    data_->offsets_.push_back(data_->arena_.size());
    ++data_->size_;
  }
  // Text or UUID built in place: append bytes to text_arena(), then call end_text().
  std::string& text_arena() { return data_->arena_; }
  void end_text() {
    data_->offsets_.push_back(data_->arena_.size());
    ++data_->size_;
  }
  // Stores `v` when its kind fits the type (see ColumnData::from_values), Null otherwise.
  void append_value(const Value& v);

  // The finished column; the builder is empty afterwards.
  std::shared_ptr<const ColumnData> finish();

 private:
  std::unique_ptr<ColumnData> data_;
  bool any_null_ = false;
};

}  // namespace vorndb
