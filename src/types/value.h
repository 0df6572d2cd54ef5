// The value model shared by every subsystem: DataType, Value, Timestamp and Row.
//
// DataType and Value tags are written to disk (record encoding, write-ahead log, catalogs):
// values are on disk, do not renumber.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/result.h"

namespace vorndb {

// Values are on disk: do not renumber.
enum class DataType : std::uint32_t {
  kSerial = 0,
  kInt = 1,
  kFloat = 2,
  kDouble = 3,
  kBool = 4,
  kText = 5,
  kTimestamp = 6,
  kUuid = 7,
};
inline constexpr std::uint32_t kDataTypeCount = 8;

// Display name of a column type: "Serial", "Int", "Float", "Double", "Bool", "Text",
// "Timestamp", "UUID".
std::string_view data_type_name(DataType t);

// A calendar date (proleptic Gregorian) and a time of day with nanosecond resolution, no zone.
// Ordered by date, then time of day (which includes the fraction).
struct Timestamp {
  std::int64_t days = 0;          // days since 1970-01-01, negative before it
  std::int64_t nanos_of_day = 0;  // 0 .. 86'399'999'999'999

  static constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
  // Years a timestamp can hold; from_fields and the parsers reject years outside them.
  static constexpr int kMinYear = -32767;
  static constexpr int kMaxYear = 32767;

  // Builds a timestamp from calendar fields; nullopt when the date or time does not exist
  // (month 13, 30 February, hour 24, minute 60, second 60, nanos >= 1e9).
  static std::optional<Timestamp> from_fields(int year, unsigned month, unsigned day,
                                              unsigned hour, unsigned minute, unsigned second,
                                              std::uint32_t nanos);

  int year() const;
  unsigned month() const;
  unsigned day() const;
  unsigned hour() const;
  unsigned minute() const;
  unsigned second() const;
  std::uint32_t nanos() const;  // fraction of the second, 0 .. 999'999'999

  // "%Y-%m-%d %H:%M:%S": what users see; the fraction is not shown.
  std::string display() const;
  // display() plus ".fff", ".ffffff" or ".fffffffff" when the fraction is not zero (fewest digits
  // of the three that show it exactly): the column-file form.
  std::string column_text() const;
  // ISO 8601 extended: "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]"; years outside 0..9999
  // carry an explicit sign. The record-encoding form.
  std::string iso_text() const;

  // Every text form writes a year in 0..9999 as four digits and any other year as an explicit
  // sign and at least four digits ("+10000", "-0001"); the parsers accept exactly that.
  // Strict parsers, each matching the whole text; nullopt on any mismatch or impossible date.
  // "YYYY-MM-DD HH:MM:SS"
  static std::optional<Timestamp> parse_seconds(std::string_view text);
  // "YYYY-MM-DD HH:MM:SS.f" with 1 to 9 fraction digits
  static std::optional<Timestamp> parse_fraction(std::string_view text);
  // "YYYY-MM-DD" (midnight)
  static std::optional<Timestamp> parse_date(std::string_view text);
  // column_text() form: seconds with an optional fraction
  static std::optional<Timestamp> parse_column_text(std::string_view text);
  // iso_text() form, fraction optional
  static std::optional<Timestamp> parse_iso(std::string_view text);
  // What a quoted literal is read as: parse_seconds, parse_fraction or parse_date.
  static std::optional<Timestamp> parse_literal(std::string_view text);

  // Current local wall-clock time (used for default values and metadata).
  static Timestamp now_local();
  // Current UTC time.
  static Timestamp now_utc();

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// The hyphenated 36-character UUID form: 8-4-4-4-12 hexadecimal digits, either case.
bool is_hyphenated_uuid(std::string_view text);

// UUID payload: the identifier held only as its text.
struct Uuid {
  std::string text;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Result of comparing two values.
enum class Ordering { kLess, kEqual, kGreater, kNotComparable };

// One typed SQL value. The variant index is the Value tag of the record encoding:
// values are on disk, do not renumber.
class Value {
 public:
  enum class Kind : std::uint32_t {
    kNull = 0,
    kInt = 1,
    kFloat = 2,
    kDouble = 3,
    kBool = 4,
    kText = 5,
    kTimestamp = 6,
    kUuid = 7,
  };
  static constexpr std::uint32_t kKindCount = 8;

  Value() = default;  // Null
  static Value null() { return Value(); }
  static Value from_int(std::int32_t v) { return Value(Storage(std::in_place_index<1>, v)); }
  static Value from_float(float v) { return Value(Storage(std::in_place_index<2>, v)); }
  static Value from_double(double v) { return Value(Storage(std::in_place_index<3>, v)); }
  static Value from_bool(bool v) { return Value(Storage(std::in_place_index<4>, v)); }
  static Value from_text(std::string v) {
    return Value(Storage(std::in_place_index<5>, std::move(v)));
  }
  static Value from_timestamp(Timestamp v) { return Value(Storage(std::in_place_index<6>, v)); }
  static Value from_uuid(std::string v) {
    return Value(Storage(std::in_place_index<7>, Uuid{std::move(v)}));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }

  // Accessors; the kind must match (checked by assert only).
  std::int32_t as_int() const { return std::get<1>(v_); }
  float as_float() const { return std::get<2>(v_); }
  double as_double() const { return std::get<3>(v_); }
  bool as_bool() const { return std::get<4>(v_); }
  const std::string& as_text() const { return std::get<5>(v_); }
  const Timestamp& as_timestamp() const { return std::get<6>(v_); }
  const std::string& as_uuid() const { return std::get<7>(v_).text; }

  // Text form users see: "NULL", decimal integers, shortest round-trip floats without exponent
  // ("3", "2.5", "-0", "NaN", "inf", "-inf"), "true"/"false", strings as they are, timestamps
  // as "%Y-%m-%d %H:%M:%S".
  std::string to_string() const;
  // Appends the text form of to_string() to `out`; a number, a boolean or NULL costs no
  // allocation of its own (the result writers call this once per cell).
  void append_text_form(std::string& out) const;

  // Column-file bytes: no tag, no length; numbers big-endian; Null gives no bytes.
  std::vector<std::uint8_t> to_bytes() const;
  // Appends the same bytes as to_bytes() to `out`.
  void append_bytes(std::vector<std::uint8_t>& out) const;

  // Same variant and same payload (floats by bit pattern).
  friend bool operator==(const Value& a, const Value& b);

  // Defined only for Int, Float, Double, Text, Timestamp against the same variant.
  Ordering compare(const Value& other) const;

 private:
  using Storage = std::variant<std::monostate, std::int32_t, float, double, bool, std::string,
                               Timestamp, Uuid>;
  explicit Value(Storage s) : v_(std::move(s)) {}
  Storage v_;
};

// The kind of the values a column of type `t` holds (a SERIAL column holds Int values).
Value::Kind value_kind_of(DataType t);

// Text form of a float/double as specified for Value::to_string.
std::string format_float(float v);
std::string format_double(double v);

// One stored row version. `deleted_tx` is 0 while live and is set once, from 0 to a transaction
// id, by compare-and-set (see try_mark_deleted); every other field is fixed after creation.
struct Row {
  std::uint64_t row_id = 0;
  std::uint64_t created_tx = 0;
  std::atomic<std::uint64_t> deleted_tx{0};
  std::vector<Value> values;

  Row() = default;
  Row(std::uint64_t id, std::uint64_t created, std::uint64_t deleted, std::vector<Value> vals)
      : row_id(id), created_tx(created), deleted_tx(deleted), values(std::move(vals)) {}
  // Deep copy; the deletion stamp is read atomically.
  Row(const Row& o)
      : row_id(o.row_id), created_tx(o.created_tx), deleted_tx(o.deleted_tx.load()),
        values(o.values) {}
  Row& operator=(const Row& o) {
    if (this != &o) {
      row_id = o.row_id;
      created_tx = o.created_tx;
      deleted_tx.store(o.deleted_tx.load());
      values = o.values;
    }
    return *this;
  }

  std::uint64_t deleted() const { return deleted_tx.load(std::memory_order_acquire); }
  // Sets deleted_tx from 0 to `tx`; false when it was already set.
  bool try_mark_deleted(std::uint64_t tx) {
    std::uint64_t expected = 0;
    return deleted_tx.compare_exchange_strong(expected, tx, std::memory_order_acq_rel);
  }
};

}  // namespace vorndb
