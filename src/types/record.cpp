// Record encoding writer and reader (layout in record.h).
// Reader invariants: no read goes past the input; the first failure is kept and every later
// read returns a zero value without advancing; a count is accepted only when its elements
// could fit in the bytes left, so no caller reserves memory for elements that are not there.
#include "types/record.h"

#include <algorithm>
#include <bit>

namespace vorndb {

namespace {

// Takes the lowest byte first by shifting, so the output does not depend on the machine's byte
// order: 0x01020304 appends 04 03 02 01. Callers convert signed and floating values to an unsigned
// type first.
template <typename U>
void put_le(std::vector<std::uint8_t>& out, U v) {
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

// Inverse of put_le. `p` must point at sizeof(U) readable bytes, which callers get from take().
// Each byte is cast to U before the shift, because as an int it could not be shifted by 32 or
// more.
template <typename U>
U get_le(const std::uint8_t* p) {
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    v |= static_cast<U>(p[i]) << (8 * i);
  }
  return v;
}

// A value read after a failure is replaced by Null, so a failed read never yields a payload.
Value checked(const RecordReader& r, Value v) { return r.ok() ? std::move(v) : Value::null(); }

// Smallest encoded Value: its tag alone (Null).
constexpr std::size_t kMinValueBytes = 4;

}  // namespace

void RecordWriter::u8(std::uint8_t v) { out_.push_back(v); }
void RecordWriter::u32(std::uint32_t v) { put_le(out_, v); }
void RecordWriter::u64(std::uint64_t v) { put_le(out_, v); }
// The cast keeps the two's complement bits: -2 becomes 0xFFFFFFFE and is stored as FE FF FF FF.
void RecordWriter::i32(std::int32_t v) { put_le(out_, static_cast<std::uint32_t>(v)); }
void RecordWriter::i64(std::int64_t v) { put_le(out_, static_cast<std::uint64_t>(v)); }
// Stores the bits, not a converted number, so -0.0 and the payload of a NaN are kept. 1.0f is
// 0x3F800000, stored as 00 00 80 3F.
void RecordWriter::f32(float v) { put_le(out_, std::bit_cast<std::uint32_t>(v)); }
void RecordWriter::f64(double v) { put_le(out_, std::bit_cast<std::uint64_t>(v)); }
void RecordWriter::boolean(bool v) { out_.push_back(v ? 1 : 0); }

// The length counts bytes, not characters: "hé" in UTF-8 is written with length 3.
void RecordWriter::string(std::string_view v) {
  u64(v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

void RecordWriter::data_type(DataType t) { tag(static_cast<std::uint32_t>(t)); }

// The number of the kind is the stored tag, so renumbering Value::Kind would change the meaning of
// data already written. Null is its tag alone, 4 bytes; an int takes 4 + 4. Timestamps go out as
// ISO text and must stay readable by Timestamp::parse_iso.
void RecordWriter::value(const Value& v) {
  tag(static_cast<std::uint32_t>(v.kind()));
  switch (v.kind()) {
    case Value::Kind::kNull:
      return;
    case Value::Kind::kInt:
      i32(v.as_int());
      return;
    case Value::Kind::kFloat:
      f32(v.as_float());
      return;
    case Value::Kind::kDouble:
      f64(v.as_double());
      return;
    case Value::Kind::kBool:
      boolean(v.as_bool());
      return;
    case Value::Kind::kText:
      string(v.as_text());
      return;
    case Value::Kind::kTimestamp:
      string(v.as_timestamp().iso_text());
      return;
    case Value::Kind::kUuid:
      string(v.as_uuid());
      return;
  }
}

// Four u64 fields, 32 bytes, come before the values. RecordReader::row() has to read them in this
// same order, since nothing in the bytes names a field.
void RecordWriter::row(const Row& r) {
  u64(r.row_id);
  u64(r.created_tx);
  u64(r.deleted());
  count(r.values.size());
  for (const Value& v : r.values) {
    value(v);
  }
}

// ok() looks only at whether the message is empty, so an empty message gets a default text;
// otherwise the failure would go unnoticed.
void RecordReader::fail(ErrorCode code, std::string message) {
  if (!ok()) {
    return;
  }
  error_.code = code;
  error_.message = message.empty() ? std::string("record decoding failed") : std::move(message);
}

// The only place that moves pos_. On failure neither pos_ nor *out changes, so callers may use the
// pointer only after a true result.
bool RecordReader::take(std::size_t n, const std::uint8_t** out) {
  if (!ok()) {
    return false;
  }
  // Compared with what is left instead of adding n to pos_, a sum that could wrap for a huge n.
  if (n > remaining()) {
    fail(ErrorCode::kEndOfData, "unexpected end of data at offset " + std::to_string(pos_) +
                                    ": needed " + std::to_string(n) + " bytes, " +
                                    std::to_string(remaining()) + " left");
    return false;
  }
  *out = in_.data() + pos_;
  pos_ += n;
  return true;
}

std::uint8_t RecordReader::u8() {
  const std::uint8_t* p = nullptr;
  return take(1, &p) ? p[0] : 0;
}

std::uint32_t RecordReader::u32() {
  const std::uint8_t* p = nullptr;
  return take(4, &p) ? get_le<std::uint32_t>(p) : 0;
}

std::uint64_t RecordReader::u64() {
  const std::uint8_t* p = nullptr;
  return take(8, &p) ? get_le<std::uint64_t>(p) : 0;
}

std::int32_t RecordReader::i32() { return static_cast<std::int32_t>(u32()); }
std::int64_t RecordReader::i64() { return static_cast<std::int64_t>(u64()); }
float RecordReader::f32() { return std::bit_cast<float>(u32()); }
double RecordReader::f64() { return std::bit_cast<double>(u64()); }

// A byte above 1 is refused after it was consumed, so position() then stands one past it; `at`
// keeps the byte's own offset for the message.
bool RecordReader::boolean() {
  const std::size_t at = pos_;
  const std::uint8_t b = u8();
  if (!ok()) {
    return false;
  }
  if (b > 1) {
    fail(ErrorCode::kCorruption, "invalid boolean byte " + std::to_string(b) + " at offset " +
                                     std::to_string(at) + " (expected 0 or 1)");
    return false;
  }
  return b == 1;
}

std::string RecordReader::string() {
  const std::size_t at = pos_;
  const std::uint64_t len = u64();
  if (!ok()) {
    return {};
  }
  // Checked as a 64-bit number before the cast to size_t, so an oversized length cannot be cut
  // down to one that seems to fit.
  if (len > remaining()) {
    fail(ErrorCode::kEndOfData, "unexpected end of data at offset " + std::to_string(pos_) +
                                    ": string of " + std::to_string(len) + " bytes, " +
                                    std::to_string(remaining()) + " left");
    return {};
  }
  const std::uint8_t* p = nullptr;
  if (!take(static_cast<std::size_t>(len), &p)) {
    return {};
  }
  std::string s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
  // Runs only once all the bytes are there: a string cut off by the end of input is end-of-data,
  // while a complete one with bad bytes is corruption.
  if (!is_valid_utf8(s)) {
    fail(ErrorCode::kCorruption, "invalid UTF-8 in string at offset " + std::to_string(at));
    return {};
  }
  return s;
}

// Returns 0 on failure, which is also a valid count, so callers that must tell an empty sequence
// from a failure check ok().
std::size_t RecordReader::count(std::size_t min_element_bytes) {
  const std::size_t at = pos_;
  const std::uint64_t n = u64();
  if (!ok()) {
    return 0;
  }
  // Every real element takes at least one byte; a zero minimum would let any count through.
  const std::size_t min_bytes = std::max<std::size_t>(min_element_bytes, 1);
  // Divides what is left instead of multiplying n, since the product could wrap: 2^61 elements of
  // 8 bytes would come out as 0. With 11 bytes left and 4 per element, 11 / 4 is 2, so a count of
  // 3 is refused; with 12 it passes.
  if (n > remaining() / min_bytes) {
    fail(ErrorCode::kEndOfData, "unexpected end of data: count " + std::to_string(n) +
                                    " at offset " + std::to_string(at) + " needs at least " +
                                    std::to_string(min_bytes) + " bytes per element, " +
                                    std::to_string(remaining()) + " bytes left");
    return 0;
  }
  return static_cast<std::size_t>(n);
}

// False means absent or failed. Either way the caller skips the payload, and the failure stays in
// error().
bool RecordReader::optional_tag() {
  const std::size_t at = pos_;
  const std::uint8_t b = u8();
  if (!ok()) {
    return false;
  }
  if (b > 1) {
    fail(ErrorCode::kCorruption, "invalid optional marker " + std::to_string(b) + " at offset " +
                                     std::to_string(at) + " (expected 0 or 1)");
    return false;
  }
  return b == 1;
}

// The limit is exclusive: with 8 variants, 7 passes and 8 fails. The 0 returned on failure is
// itself a valid tag, so ok() decides whether it may be used.
std::uint32_t RecordReader::tag(std::uint32_t variant_count) {
  const std::size_t at = pos_;
  const std::uint32_t t = u32();
  if (!ok()) {
    return 0;
  }
  if (t >= variant_count) {
    fail(ErrorCode::kCorruption, "variant tag " + std::to_string(t) + " at offset " +
                                     std::to_string(at) + " out of range (" +
                                     std::to_string(variant_count) + " variants)");
    return 0;
  }
  return t;
}

DataType RecordReader::data_type() { return static_cast<DataType>(tag(kDataTypeCount)); }

// The tag is range-checked before the cast to Value::Kind. In the calls to checked(), the payload
// is read while the argument is built, so ok() already reflects that read.
Value RecordReader::value() {
  const std::uint32_t t = tag(Value::kKindCount);
  if (!ok()) {
    return Value::null();
  }
  switch (static_cast<Value::Kind>(t)) {
    case Value::Kind::kNull:
      return Value::null();
    case Value::Kind::kInt:
      return checked(*this, Value::from_int(i32()));
    case Value::Kind::kFloat:
      return checked(*this, Value::from_float(f32()));
    case Value::Kind::kDouble:
      return checked(*this, Value::from_double(f64()));
    case Value::Kind::kBool:
      return checked(*this, Value::from_bool(boolean()));
    case Value::Kind::kText:
      return checked(*this, Value::from_text(string()));
    case Value::Kind::kTimestamp: {
      const std::size_t at = pos_;
      const std::string text = string();
      if (!ok()) {
        return Value::null();
      }
      // Valid UTF-8 need not be a timestamp, so the text gets this second check.
      const auto ts = Timestamp::parse_iso(text);
      if (!ts) {
        fail(ErrorCode::kCorruption,
             "invalid timestamp text \"" + text + "\" at offset " + std::to_string(at));
        return Value::null();
      }
      return Value::from_timestamp(*ts);
    }
    case Value::Kind::kUuid:
      return checked(*this, Value::from_uuid(string()));
  }
  return Value::null();
}

// Fields are read without a check after each one, because reads after a failure do nothing. A
// failure anywhere gives an empty Row, never a partly filled one.
Row RecordReader::row() {
  Row r;
  r.row_id = u64();
  r.created_tx = u64();
  r.deleted_tx.store(u64());
  // The minimum bounds the reserve below: 40 bytes left allow at most 10 values.
  const std::size_t n = count(kMinValueBytes);
  r.values.reserve(n);
  for (std::size_t i = 0; i < n && ok(); ++i) {
    r.values.push_back(value());
  }
  if (!ok()) {
    return Row();
  }
  return r;
}

Status RecordReader::status() const {
  if (!ok()) {
    return error_;
  }
  return ok_status();
}

// Unlike status(), also fails when bytes are left over. Use it for input that must hold exactly
// one record.
Status RecordReader::finish_exact() const {
  if (!ok()) {
    return error_;
  }
  if (!at_end()) {
    return Error{ErrorCode::kCorruption, std::to_string(remaining()) +
                                             " unexpected bytes after the record at offset " +
                                             std::to_string(pos_)};
  }
  return ok_status();
}

// Goes through the text one sequence at a time. The lead byte sets the length and the range of the
// second byte; later bytes must be 80 to BF. For F0 9F 98 80, len is 4 and lo is 90, 9F passes, 98
// and 80 pass, and i moves on by 4. Empty text is valid.
bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;  // allowed range of the second byte
    unsigned char hi = 0xBF;
    // C0 and C1 are left out because they could only spell values below 0x80, which take a single
    // byte.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3;
      lo = 0xA0;  // no overlongs
    } else if (c >= 0xE1 && c <= 0xEC) {
      len = 3;
    } else if (c == 0xED) {
      len = 3;
      hi = 0x9F;  // no surrogates
    } else if (c >= 0xEE && c <= 0xEF) {
      len = 3;
    } else if (c == 0xF0) {
      len = 4;
      lo = 0x90;  // no overlongs
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4;
      hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // Must come before p[i + 1] is read. i < n holds here, so the subtraction cannot wrap.
    if (n - i < len) {
      return false;
    }
    if (p[i + 1] < lo || p[i + 1] > hi) {
      return false;
    }
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) {
        return false;
      }
    }
    i += len;
  }
  return true;
}

}  // namespace vorndb
