#pragma once
// One column of a statement's result held as a typed array instead of a Value per cell: the
// form the typed grouping path gives its results in, so that neither building, keeping nor
// sending a result of many rows costs an allocation per row.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "types/value.h"

namespace vorndb {

class ResultColumn {
 public:
  // A column of INT cells or of DOUBLE cells (either may hold NULLs).
  explicit ResultColumn(Value::Kind kind) : kind_(kind) {}

  Value::Kind kind() const { return kind_; }
  std::size_t size() const { return kind_ == Value::Kind::kInt ? ints_.size() : doubles_.size(); }
  bool has_values() const { return non_null_ > 0; }

  // Whether the column can hold `v`: NULL or of the column's kind.
  bool holds(const Value& v) const { return v.is_null() || v.kind() == kind_; }

  // Appends `v`; false (and nothing appended) when the column cannot hold it.
  bool push(const Value& v) {
    const std::size_t r = size();
    if (v.is_null()) {
      nulls_.resize(r + 1, 0);
      nulls_[r] = 1;
      if (kind_ == Value::Kind::kInt) {
        ints_.push_back(0);
      } else {
        doubles_.push_back(0);
      }
      return true;
    }
    if (v.kind() != kind_) return false;
    if (kind_ == Value::Kind::kInt) {
      ints_.push_back(v.as_int());
    } else {
      doubles_.push_back(v.as_double());
    }
    ++non_null_;
    return true;
  }

  void reserve(std::size_t rows) {
    if (kind_ == Value::Kind::kInt) {
      ints_.reserve(rows);
    } else {
      doubles_.reserve(rows);
    }
  }

  // Row r's cell.
  Value at(std::size_t r) const {
    if (r < nulls_.size() && nulls_[r] != 0) return Value();
    return kind_ == Value::Kind::kInt ? Value::from_int(ints_[r]) : Value::from_double(doubles_[r]);
  }

  // Same kind and the same cells.
  friend bool operator==(const ResultColumn& a, const ResultColumn& b) {
    if (a.kind_ != b.kind_ || a.size() != b.size()) return false;
    for (std::size_t r = 0; r < a.size(); ++r) {
      if (!(a.at(r) == b.at(r))) return false;
    }
    return true;
  }

 private:
  Value::Kind kind_;
  std::vector<std::int32_t> ints_;     // kInt
  std::vector<double> doubles_;        // kDouble
  std::vector<std::uint8_t> nulls_;    // 1 for a NULL row; as long as the last NULL row + 1
  std::size_t non_null_ = 0;
};

}  // namespace vorndb
