// Timestamp: calendar conversion, the three text forms and their strict parsers.
// Every text form writes the year as four digits when it lies in 0..9999 and otherwise as an
// explicit sign followed by at least four digits; every parser accepts exactly that, so each
// form reads back what it writes.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "types/value.h"

namespace vorndb {

namespace {

namespace chr = std::chrono;

// Held in 64 bits so that products such as 3600 * kNanosPerSecond, which is 3'600'000'000'000, do
// not overflow an int.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Day 0 is 1970-01-01 and negative counts go back from there, so -1 gives 1969-12-31.
chr::year_month_day to_ymd(std::int64_t days) {
  return chr::year_month_day{chr::sys_days{chr::days{days}}};
}

// `width` is a minimum: a longer number is written whole. Even a 20-digit value fits `buf` with
// its terminator, as long as `width` stays below 24.
void append_padded(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(v));
  out.append(buf, static_cast<std::size_t>(n));
}

// The sign marks a year that is not plain four digits, which scan_year relies on: 999 gives
// "0999", -44 gives "-0044" and 10000 gives "+10000".
void append_year(std::string& out, int year) {
  if (year < 0) {
    out.push_back('-');
  } else if (year > 9999) {
    out.push_back('+');
  }
  // Widened before the negation, because the most negative int has no positive counterpart in an
  // int.
  const long long magnitude = year < 0 ? -static_cast<long long>(year) : year;
  append_padded(out, static_cast<std::uint64_t>(magnitude), 4);
}

// "YYYY-MM-DD" then `sep` then "HH:MM:SS", optionally followed by the fraction.
std::string format(const Timestamp& ts, char sep, bool with_fraction) {
  std::string out;
  // A four-digit year with nine fraction digits takes 29 characters, so the usual text needs no
  // second allocation.
  out.reserve(32);
  append_year(out, ts.year());
  out.push_back('-');
  append_padded(out, ts.month(), 2);
  out.push_back('-');
  append_padded(out, ts.day(), 2);
  out.push_back(sep);
  append_padded(out, ts.hour(), 2);
  out.push_back(':');
  append_padded(out, ts.minute(), 2);
  out.push_back(':');
  append_padded(out, ts.second(), 2);
  const std::uint32_t nanos = ts.nanos();
  // Picks the shortest of three, six or nine digits that loses nothing, and leaves a zero fraction
  // out. 250'000'000 becomes ".250"; 100'000 is no whole millisecond, so it is divided by 1'000
  // and padded to ".000100".
  if (with_fraction && nanos != 0) {
    out.push_back('.');
    if (nanos % 1'000'000 == 0) {
      append_padded(out, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      append_padded(out, nanos / 1'000, 6);
    } else {
      append_padded(out, nanos, 9);
    }
  }
  return out;
}

// How parse treats a '.' after the seconds. Under kNone the '.' stays unread, and the end-of-text
// check then refuses it.
enum class Fraction { kNone, kRequired, kOptional };

// A cursor over the text; every read checks the bounds.
class Scanner {
 public:
  // Keeps a view, not a copy, so the text must outlive the scanner.
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  // Moves on only when the character matches, so a caller can try another one at the same place,
  // as scan_year does with '-' and '+'.
  bool expect(char c) {
    if (!peek(c)) {
      return false;
    }
    ++pos_;
    return true;
  }
  // Exactly `n` decimal digits.
  bool digits(std::size_t n, std::uint64_t* out) {
    // On failure the position may already have passed some digits while `*out` is untouched, so a
    // caller has to give up and not try another form.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') {
        return false;
      }
      v = v * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
      ++pos_;
    }
    *out = v;
    return true;
  }
  // Between `min` and `max` decimal digits, as many as there are; `*count` receives how many.
  bool digit_run(std::size_t min, std::size_t max, std::uint64_t* out, std::size_t* count) {
    std::uint64_t v = 0;
    std::size_t n = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // One digit too many fails the whole read instead of being left for the next step. With the
      // callers' maximum of 9, `v` stays at or below 999'999'999.
      if (n == max) {
        return false;
      }
      v = v * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n < min) {
      return false;
    }
    *out = v;
    *count = n;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Four digits, or a sign and four or more digits (bounded so the value cannot overflow).
bool scan_year(Scanner& s, int* year) {
  bool negative = false;
  bool signed_form = false;
  if (s.expect('-')) {
    negative = true;
    signed_form = true;
  } else if (s.expect('+')) {
    signed_form = true;
  }
  std::uint64_t v = 0;
  std::size_t n = 0;
  // An unsigned year is exactly four digits: "10000-01-01" reads 1000 and then fails in parse,
  // which finds '0' where '-' must be.
  if (signed_form) {
    if (!s.digit_run(4, 9, &v, &n)) {
      return false;
    }
  } else if (!s.digits(4, &v)) {
    return false;
  }
  // The range is checked in 64 bits, before the value is narrowed to int. A sign on a four-digit
  // year is accepted too, so "+2024" reads as 2024.
  const std::int64_t y = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  if (y < Timestamp::kMinYear || y > Timestamp::kMaxYear) {
    return false;
  }
  *year = static_cast<int>(y);
  return true;
}

// Checks only the layout, from left to right, and leaves it to from_fields to decide whether the
// date and time exist. `sep` and `fraction` play no part when `with_time` is false; the time is
// then midnight.
std::optional<Timestamp> parse(std::string_view text, bool with_time, char sep, Fraction fraction) {
  Scanner s(text);
  int year = 0;
  std::uint64_t month = 0;
  std::uint64_t day = 0;
  if (!scan_year(s, &year) || !s.expect('-') || !s.digits(2, &month) || !s.expect('-') ||
      !s.digits(2, &day)) {
    return std::nullopt;
  }
  std::uint64_t hour = 0;
  std::uint64_t minute = 0;
  std::uint64_t second = 0;
  std::uint64_t nanos = 0;
  if (with_time) {
    if (!s.expect(sep) || !s.digits(2, &hour) || !s.expect(':') || !s.digits(2, &minute) ||
        !s.expect(':') || !s.digits(2, &second)) {
      return std::nullopt;
    }
    if (fraction != Fraction::kNone && s.peek('.')) {
      s.expect('.');
      std::uint64_t f = 0;
      std::size_t n = 0;
      if (!s.digit_run(1, 9, &f, &n)) {
        return std::nullopt;
      }
      // Scales the digits read to nanoseconds: ".5" gives f = 5 and n = 1, and eight
      // multiplications make it 500'000'000.
      for (; n < 9; ++n) {
        f *= 10;
      }
      nanos = f;
    } else if (fraction == Fraction::kRequired) {
      return std::nullopt;
    }
  }
  // Without this check a valid beginning would be enough, and "2024-01-15 10:30:00 " with its
  // trailing space would pass.
  if (!s.at_end()) {
    return std::nullopt;
  }
  return Timestamp::from_fields(year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                                static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                                static_cast<unsigned>(second), static_cast<std::uint32_t>(nanos));
}

// Rounds down to the day, not toward zero, so that nanos_of_day is not negative before 1970: one
// nanosecond before the epoch is day -1 with 86'399'999'999'999 nanoseconds.
Timestamp from_time_point(chr::system_clock::time_point tp) {
  const auto ns = chr::time_point_cast<chr::nanoseconds>(tp);
  const auto day = chr::floor<chr::days>(ns);
  Timestamp ts;
  ts.days = day.time_since_epoch().count();
  ts.nanos_of_day = (ns - day).count();
  return ts;
}

}  // namespace

std::optional<Timestamp> Timestamp::from_fields(int year, unsigned month, unsigned day,
                                                unsigned hour, unsigned minute, unsigned second,
                                                std::uint32_t nanos) {
  // These ranges come first because chr::month and chr::day hold only small numbers, and a large
  // argument could turn into a valid one. Second 60 is refused.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 || day > 31 ||
      hour > 23 || minute > 59 || second > 59 || nanos >= kNanosPerSecond) {
    return std::nullopt;
  }
  const chr::year_month_day ymd{chr::year{year}, chr::month{month}, chr::day{day}};
  // Catches days that the month lacks, such as 2024-02-30 or 2023-02-29, which pass the plain
  // range of 1 to 31.
  if (!ymd.ok()) {
    return std::nullopt;
  }
  Timestamp ts;
  ts.days = chr::sys_days{ymd}.time_since_epoch().count();
  // 03:04:05 with 250'000'000 nanoseconds is 11'045 seconds, giving 11'045'250'000'000.
  ts.nanos_of_day =
      ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * kNanosPerSecond + nanos;
  return ts;
}

// The year, month and day are not stored; each getter converts `days` again.
int Timestamp::year() const { return static_cast<int>(to_ymd(days).year()); }
unsigned Timestamp::month() const { return static_cast<unsigned>(to_ymd(days).month()); }
unsigned Timestamp::day() const { return static_cast<unsigned>(to_ymd(days).day()); }
// Needs no remainder, unlike the minute and second, because nanos_of_day stays below one day.
unsigned Timestamp::hour() const {
  return static_cast<unsigned>(nanos_of_day / (3600 * kNanosPerSecond));
}
unsigned Timestamp::minute() const {
  return static_cast<unsigned>(nanos_of_day / (60 * kNanosPerSecond) % 60);
}
unsigned Timestamp::second() const {
  return static_cast<unsigned>(nanos_of_day / kNanosPerSecond % 60);
}
std::uint32_t Timestamp::nanos() const {
  return static_cast<std::uint32_t>(nanos_of_day % kNanosPerSecond);
}

// Drops the fraction, so only whole seconds survive a trip through this form; column_text and
// iso_text keep it.
std::string Timestamp::display() const { return format(*this, ' ', false); }
std::string Timestamp::column_text() const { return format(*this, ' ', true); }
std::string Timestamp::iso_text() const { return format(*this, 'T', true); }

std::optional<Timestamp> Timestamp::parse_seconds(std::string_view text) {
  return parse(text, true, ' ', Fraction::kNone);
}
std::optional<Timestamp> Timestamp::parse_fraction(std::string_view text) {
  return parse(text, true, ' ', Fraction::kRequired);
}
std::optional<Timestamp> Timestamp::parse_date(std::string_view text) {
  return parse(text, false, ' ', Fraction::kNone);
}
// The fraction is optional because column_text leaves out a zero one.
std::optional<Timestamp> Timestamp::parse_column_text(std::string_view text) {
  return parse(text, true, ' ', Fraction::kOptional);
}
std::optional<Timestamp> Timestamp::parse_iso(std::string_view text) {
  return parse(text, true, 'T', Fraction::kOptional);
}

Timestamp Timestamp::now_utc() { return from_time_point(chr::system_clock::now()); }

Timestamp Timestamp::now_local() {
  // The clock is read once, so the calendar fields and the fraction below belong to the same
  // instant.
  const auto now = chr::system_clock::now();
  const std::time_t secs = chr::system_clock::to_time_t(now);
  std::tm local{};
  // When the zone conversion fails, the result is UTC and not an error.
  if (localtime_r(&secs, &local) == nullptr) {
    return from_time_point(now);
  }
  const auto since_epoch = chr::duration_cast<chr::nanoseconds>(now.time_since_epoch());
  const auto sub_second = since_epoch - chr::floor<chr::seconds>(since_epoch);
  // tm_sec may be 60 during a leap second; hold it at 59 so the time stays valid.
  const unsigned second = local.tm_sec > 59 ? 59u : static_cast<unsigned>(local.tm_sec);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  const auto ts = from_fields(
      local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
      static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
      static_cast<unsigned>(local.tm_min), second, static_cast<std::uint32_t>(sub_second.count()));
  return ts ? *ts : from_time_point(now);
}

// The three forms exclude one another: the first refuses a fraction, the second demands one and
// the third refuses a time. Their order therefore does not affect the result. The 'T' form is not
// accepted here.
std::optional<Timestamp> Timestamp::parse_literal(std::string_view text) {
  if (auto ts = parse_seconds(text)) return ts;
  if (auto ts = parse_fraction(text)) return ts;
  return parse_date(text);
}

}  // namespace vorndb
