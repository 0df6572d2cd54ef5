// The record encoding used by every binary file except column files: untagged, schema-driven,
// fixed-width little-endian.
//   integers   declared width, little-endian, two's complement
//   f32 / f64  IEEE-754 bit pattern, little-endian
//   bool       one byte, 0 or 1 (anything else is an error on reading)
//   string     u64 byte count, then UTF-8 bytes (invalid UTF-8 is an error on reading)
//   sequence   u64 element count, then the elements
//   map        u64 entry count, then key, value pairs
//   optional   one byte 0 (absent) or 1 (present, then the value)
//   enum       u32 variant tag, then the variant's payload (tag out of range is an error)
//   record     fields in declaration order, no names, no padding
// No header, magic or version. Reading past the end is an end-of-data error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"
#include "types/value.h"

namespace vorndb {

// Appends encoded fields to a byte vector. Cannot fail.
class RecordWriter {
 public:
  explicit RecordWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void u8(std::uint8_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void i32(std::int32_t v);
  void i64(std::int64_t v);
  void f32(float v);
  void f64(double v);
  void boolean(bool v);
  void string(std::string_view v);
  void count(std::size_t n) { u64(n); }  // sequence or map length
  void optional_tag(bool present) { u8(present ? 1 : 0); }
  void tag(std::uint32_t t) { u32(t); }

  void data_type(DataType t);
  void value(const Value& v);
  void row(const Row& r);

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads encoded fields from a byte span. The first failure is kept (sticky): later reads return
// zero values and do not advance, so a decoder can read a whole record and check ok() once.
// Sequence and map counts are checked against the bytes left, so hostile counts cannot make a
// caller reserve huge amounts of memory.
class RecordReader {
 public:
  explicit RecordReader(std::span<const std::uint8_t> in) : in_(in) {}

  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  std::int32_t i32();
  std::int64_t i64();
  float f32();
  double f64();
  bool boolean();
  std::string string();
  // A sequence/map count whose elements each take at least `min_element_bytes` bytes.
  std::size_t count(std::size_t min_element_bytes = 1);
  // Optional presence byte: false when absent.
  bool optional_tag();
  // Enum tag that must be below `variant_count`.
  std::uint32_t tag(std::uint32_t variant_count);

  DataType data_type();
  Value value();
  Row row();

  bool ok() const { return error_.message.empty(); }
  const Error& error() const { return error_; }
  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ == in_.size(); }
  // Records a decoding failure (first one wins).
  void fail(ErrorCode code, std::string message);
  // ok() and nothing left over: the whole input was one record.
  Status finish_exact() const;
  Status status() const;

 private:
  bool take(std::size_t n, const std::uint8_t** out);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  Error error_;
};

// UTF-8 validity (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

}  // namespace vorndb
