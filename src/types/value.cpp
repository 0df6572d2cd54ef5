// Value text form, column-file bytes (big-endian, untagged), equality and ordering.
#include "types/value.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace vorndb {

// The names are string literals, so the returned view stays valid for the whole run. A number
// outside the enumerators falls through to "Unknown".
std::string_view data_type_name(DataType t) {
  switch (t) {
    case DataType::kSerial:
      return "Serial";
    case DataType::kInt:
      return "Int";
    case DataType::kFloat:
      return "Float";
    case DataType::kDouble:
      return "Double";
    case DataType::kBool:
      return "Bool";
    case DataType::kText:
      return "Text";
    case DataType::kTimestamp:
      return "Timestamp";
    case DataType::kUuid:
      return "UUID";
  }
  return "Unknown";
}

namespace {

// Shortest text that reads back as the same number, in fixed notation. The largest double
// needs 309 integer digits and the smallest subnormal 324 fraction digits plus "-0.".
template <typename F>
void append_floating(std::string& out, F v) {
  // NaN and infinity are written here so that their spelling does not depend on the library. The
  // sign of a NaN is dropped.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  std::array<char, 400> buf;
  // Without a precision argument to_chars gives the shortest digits for the type F itself. Fixed
  // notation rules out an exponent, so 1e21 is written as a 1 and 21 zeros.
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (res.ec != std::errc()) {
    out += "NaN";  // unreachable: the buffer holds every finite value
    return;
  }
  // to_chars writes no terminator, so the length comes from the end pointer.
  out.append(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
}

template <typename F>
std::string format_floating(F v) {
  std::string out;
  append_floating(out, v);
  return out;
}

// Shifts instead of copying memory, so the order does not depend on the machine: 0x01020304 gives
// 01 02 03 04.
void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The high half goes first, which keeps all eight bytes big-endian.
void append_be64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  append_be32(out, static_cast<std::uint32_t>(v >> 32));
  append_be32(out, static_cast<std::uint32_t>(v));
}

// Adds neither a length nor a terminator, so a reader must learn from elsewhere where the text
// ends.
void append_text(std::vector<std::uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

// Needs only operator<. A NaN would come out as kEqual, since neither side is less, so compare has
// to sort NaN out before calling this.
template <typename T>
Ordering order_of(const T& a, const T& b) {
  if (a < b) {
    return Ordering::kLess;
  }
  if (b < a) {
    return Ordering::kGreater;
  }
  return Ordering::kEqual;
}

}  // namespace

// Stays in float on purpose: 0.1f gives "0.1", but widened to double first it would give
// "0.10000000149011612".
std::string format_float(float v) { return format_floating(v); }
std::string format_double(double v) { return format_floating(v); }

std::string Value::to_string() const {
  std::string out;
  append_text_form(out);
  return out;
}

// Appends to the caller's string, so writing many values needs no temporary string for each
// number. Text goes in without quotes, so the text "NULL" looks the same as a null value.
void Value::append_text_form(std::string& out) const {
  switch (kind()) {
    case Kind::kNull:
      out += "NULL";
      return;
    case Kind::kInt: {
      // A 32-bit integer takes at most 11 characters, as in -2147483648.
      std::array<char, 16> buf;
      const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), as_int());
      out.append(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
      return;
    }
    case Kind::kFloat:
      append_floating(out, as_float());
      return;
    case Kind::kDouble:
      append_floating(out, as_double());
      return;
    case Kind::kBool:
      out += as_bool() ? "true" : "false";
      return;
    case Kind::kText:
      out += as_text();
      return;
    case Kind::kTimestamp:
      // Shows whole seconds only; append_bytes uses column_text, which keeps the fraction.
      out += as_timestamp().display();
      return;
    case Kind::kUuid:
      out += as_uuid();
      return;
  }
  out += "NULL";
}

std::vector<std::uint8_t> Value::to_bytes() const {
  std::vector<std::uint8_t> out;
  append_bytes(out);
  return out;
}

void Value::append_bytes(std::vector<std::uint8_t>& out) const {
  switch (kind()) {
    // NULL adds no bytes, and neither does an empty text, so the bytes alone cannot tell the two
    // apart.
    case Kind::kNull:
      return;
    case Kind::kInt:
      // The cast keeps the two's complement bits, so -1 is stored as FF FF FF FF.
      append_be32(out, static_cast<std::uint32_t>(as_int()));
      return;
    case Kind::kFloat:
      // Stores the exact bits, so negative zero and the bits of a NaN are kept; 1.0 becomes 3F 80
      // 00 00.
      append_be32(out, std::bit_cast<std::uint32_t>(as_float()));
      return;
    case Kind::kDouble:
      append_be64(out, std::bit_cast<std::uint64_t>(as_double()));
      return;
    case Kind::kBool:
      out.push_back(as_bool() ? 1 : 0);
      return;
    case Kind::kText:
      append_text(out, as_text());
      return;
    case Kind::kTimestamp:
      append_text(out, as_timestamp().column_text());
      return;
    case Kind::kUuid:
      append_text(out, as_uuid());
      return;
  }
}

// Tests for the same stored value, which is not the same as compare returning kEqual. Two NULLs
// are equal here but not comparable there.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) {
    return false;
  }
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kInt:
      return a.as_int() == b.as_int();
    // Compares bits, so a NaN equals a NaN with the same bits, while 0.0 and -0.0 differ. compare
    // does the reverse: it finds the zeros equal and the NaN not comparable.
    case Value::Kind::kFloat:
      return std::bit_cast<std::uint32_t>(a.as_float()) ==
             std::bit_cast<std::uint32_t>(b.as_float());
    case Value::Kind::kDouble:
      return std::bit_cast<std::uint64_t>(a.as_double()) ==
             std::bit_cast<std::uint64_t>(b.as_double());
    case Value::Kind::kBool:
      return a.as_bool() == b.as_bool();
    case Value::Kind::kText:
      return a.as_text() == b.as_text();
    case Value::Kind::kTimestamp:
      return a.as_timestamp() == b.as_timestamp();
    case Value::Kind::kUuid:
      return a.as_uuid() == b.as_uuid();
  }
  return false;
}

// Converts nothing between kinds: Int 1 against Double 1.0 is kNotComparable, so a caller that
// wants them ordered must convert first.
Ordering Value::compare(const Value& other) const {
  if (kind() != other.kind()) {
    return Ordering::kNotComparable;
  }
  switch (kind()) {
    case Kind::kInt:
      return order_of(as_int(), other.as_int());
    case Kind::kFloat:
      if (std::isnan(as_float()) || std::isnan(other.as_float())) {
        return Ordering::kNotComparable;
      }
      return order_of(as_float(), other.as_float());
    case Kind::kDouble:
      if (std::isnan(as_double()) || std::isnan(other.as_double())) {
        return Ordering::kNotComparable;
      }
      return order_of(as_double(), other.as_double());
    case Kind::kText: {
      // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
      const int c = as_text().compare(other.as_text());
      // string::compare promises only the sign of its result, not -1 or 1.
      return c < 0 ? Ordering::kLess : (c > 0 ? Ordering::kGreater : Ordering::kEqual);
    }
    case Kind::kTimestamp:
      return order_of(as_timestamp(), other.as_timestamp());
    // These kinds have equality but no order, so even two identical values give kNotComparable.
    case Kind::kNull:
    case Kind::kBool:
    case Kind::kUuid:
      return Ordering::kNotComparable;
  }
  return Ordering::kNotComparable;
}

// Serial and Int share one kind, so a Value does not show which of the two column types it came
// from.
Value::Kind value_kind_of(DataType t) {
  switch (t) {
    case DataType::kSerial:
    case DataType::kInt: return Value::Kind::kInt;
    case DataType::kFloat: return Value::Kind::kFloat;
    case DataType::kDouble: return Value::Kind::kDouble;
    case DataType::kBool: return Value::Kind::kBool;
    case DataType::kText: return Value::Kind::kText;
    case DataType::kTimestamp: return Value::Kind::kTimestamp;
    case DataType::kUuid: return Value::Kind::kUuid;
  }
  return Value::Kind::kNull;
}

// Accepts 32 hex digits in groups of 8, 4, 4, 4 and 12, in either case, and gives no meaning to
// any digit. Nothing is converted to one case here, and operator== compares UUIDs as they are
// held.
bool is_hyphenated_uuid(std::string_view text) {
  // 32 digits and 4 hyphens make 36. With the length fixed first, the loop needs to check only
  // what stands at each place.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen_place ? c != '-' : !hex) return false;
  }
  return true;
}

}  // namespace vorndb
