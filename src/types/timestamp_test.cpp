/*
 * Checks that calendar fields, the stored day and nanosecond counts, and the text forms of a
 * Timestamp convert into one another without loss, and that impossible dates and malformed text
 * are refused. Most tests walk a table of cases and put each case in a trace, so a failure names
 * its input. The expected counts and texts are written out by hand, while the round-trip test sets
 * writer and parser against each other over many days and times. The last part changes the TZ
 * variable of the whole process, so a fixture puts it back.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "types/value.h"

namespace vorndb {
namespace {

using Parser = std::optional<Timestamp> (*)(std::string_view);

// Members stand in the order of the from_fields parameters, so the tables below can list a time as
// one brace list.
struct Fields {
  int year;
  unsigned month, day, hour, minute, second;
  std::uint32_t nanos;
};

// A refused time is recorded as a failure but does not stop the test; the caller carries on with a
// default Timestamp.
Timestamp make(const Fields& f) {
  const auto ts =
      Timestamp::from_fields(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanos);
  EXPECT_TRUE(ts.has_value());
  return ts.value_or(Timestamp{});
}

// Uses EXPECT throughout, so one run reports every field that differs and not just the first.
void expect_fields(const Timestamp& ts, const Fields& f) {
  EXPECT_EQ(ts.year(), f.year);
  EXPECT_EQ(ts.month(), f.month);
  EXPECT_EQ(ts.day(), f.day);
  EXPECT_EQ(ts.hour(), f.hour);
  EXPECT_EQ(ts.minute(), f.minute);
  EXPECT_EQ(ts.second(), f.second);
  EXPECT_EQ(ts.nanos(), f.nanos);
}

// Pins the stored pair to known numbers, then reads the fields back, so an error that cancels out
// between the two directions still shows.
TEST(Timestamp, FromFieldsCountsDaysFromTheEpoch) {
  struct Case {
    Fields f;
    std::int64_t days;
    std::int64_t nanos_of_day;
  };
  // 2000-03-01 is 11017: 30 years of 365 days, 7 leap days, then 31 + 29 days for January and
  // February. The second row is the last nanosecond before the epoch, where the day must be -1 and
  // the time still positive. The last two rows are neighbours across the step from year -1 to year
  // 0.
  const Case cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0}, 0, 0},
      {{1969, 12, 31, 23, 59, 59, 999'999'999}, -1, Timestamp::kNanosPerDay - 1},
      {{2000, 3, 1, 0, 0, 0, 0}, 11017, 0},
      {{2024, 1, 2, 3, 4, 5, 250'000'000}, 19724, 11'045'250'000'000},
      {{0, 1, 1, 0, 0, 0, 0}, -719528, 0},
      {{-1, 12, 31, 0, 0, 0, 0}, -719529, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    const Timestamp ts = make(c.f);
    EXPECT_EQ(ts.days, c.days);
    EXPECT_EQ(ts.nanos_of_day, c.nanos_of_day);
    expect_fields(ts, c.f);
  }
}

// Each row breaks one field and keeps the others valid, so a refusal can only come from that
// field.
TEST(Timestamp, FromFieldsRejectsTimesThatDoNotExist) {
  // Day 32 is stopped by the plain range check, whereas 30 February and 31 April get past it and
  // need the calendar check. 1900 is no leap year, because it divides by 100 but not by 400.
  const Fields cases[] = {
      {2024, 0, 1, 0, 0, 0, 0},
      {2024, 13, 1, 0, 0, 0, 0},
      {2024, 1, 0, 0, 0, 0, 0},
      {2024, 1, 32, 0, 0, 0, 0},
      {2024, 2, 30, 0, 0, 0, 0},
      {2023, 2, 29, 0, 0, 0, 0},
      {1900, 2, 29, 0, 0, 0, 0},
      {2024, 4, 31, 0, 0, 0, 0},
      {2024, 1, 1, 24, 0, 0, 0},
      {2024, 1, 1, 0, 60, 0, 0},
      {2024, 1, 1, 0, 0, 60, 0},
      {2024, 1, 1, 0, 0, 0, 1'000'000'000},
      {Timestamp::kMaxYear + 1, 1, 1, 0, 0, 0, 0},
      {Timestamp::kMinYear - 1, 1, 1, 0, 0, 0, 0},
  };
  for (const Fields& f : cases) {
    SCOPED_TRACE(testing::Message() << f.year << "-" << f.month << "-" << f.day << " " << f.hour
                                    << ":" << f.minute << ":" << f.second << "." << f.nanos);
    EXPECT_FALSE(Timestamp::from_fields(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanos)
                     .has_value());
  }
  // The largest valid time of day and two real leap days must pass, or a from_fields that refused
  // everything would satisfy the loop above. 2000 divides by 400 and so has a 29 February.
  EXPECT_TRUE(Timestamp::from_fields(2024, 2, 29, 23, 59, 59, 999'999'999).has_value());
  EXPECT_TRUE(Timestamp::from_fields(2000, 2, 29, 0, 0, 0, 0).has_value());
}

// Each time is written in all three forms, which shows that they differ only in the separator and
// in whether the fraction appears.
TEST(Timestamp, TextFormsShowFractionWithThreeSixOrNineDigits) {
  struct Case {
    Fields f;
    std::string display;
    std::string column;
    std::string iso;
  };
  // The fractions hit each width and its padding: 1'000 nanoseconds is one microsecond and gives
  // ".000001", while a single nanosecond needs all nine digits. The years cover zero padding, the
  // year 0 and both signs.
  const Case cases[] = {
      {{2024, 1, 2, 3, 4, 5, 250'000'000},
       "2024-01-02 03:04:05",
       "2024-01-02 03:04:05.250",
       "2024-01-02T03:04:05.250"},
      {{2024, 1, 2, 3, 4, 5, 0},
       "2024-01-02 03:04:05",
       "2024-01-02 03:04:05",
       "2024-01-02T03:04:05"},
      {{2024, 12, 31, 23, 59, 59, 1'000},
       "2024-12-31 23:59:59",
       "2024-12-31 23:59:59.000001",
       "2024-12-31T23:59:59.000001"},
      {{2024, 12, 31, 23, 59, 59, 100'000},
       "2024-12-31 23:59:59",
       "2024-12-31 23:59:59.000100",
       "2024-12-31T23:59:59.000100"},
      {{2024, 12, 31, 23, 59, 59, 123'456'789},
       "2024-12-31 23:59:59",
       "2024-12-31 23:59:59.123456789",
       "2024-12-31T23:59:59.123456789"},
      {{2024, 12, 31, 23, 59, 59, 1},
       "2024-12-31 23:59:59",
       "2024-12-31 23:59:59.000000001",
       "2024-12-31T23:59:59.000000001"},
      {{999, 7, 4, 0, 0, 0, 1'000'000},
       "0999-07-04 00:00:00",
       "0999-07-04 00:00:00.001",
       "0999-07-04T00:00:00.001"},
      {{0, 1, 1, 0, 0, 0, 0}, "0000-01-01 00:00:00", "0000-01-01 00:00:00", "0000-01-01T00:00:00"},
      {{-1, 1, 1, 0, 0, 0, 0},
       "-0001-01-01 00:00:00",
       "-0001-01-01 00:00:00",
       "-0001-01-01T00:00:00"},
      {{10000, 1, 1, 0, 0, 0, 0},
       "+10000-01-01 00:00:00",
       "+10000-01-01 00:00:00",
       "+10000-01-01T00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iso);
    const Timestamp ts = make(c.f);
    EXPECT_EQ(ts.display(), c.display);
    EXPECT_EQ(ts.column_text(), c.column);
    EXPECT_EQ(ts.iso_text(), c.iso);
  }
}

// Calls the parsers through a function pointer, so one loop serves all of them.
TEST(Timestamp, ParsersAcceptTheirExactForms) {
  struct Case {
    // Printed in the trace, since the pointer itself would not tell which parser failed.
    const char* parser_name;
    Parser parse;
    std::string_view text;
    Fields want;
  };
  // Parsers take some text that the writers do not produce: a fraction of any length from one to
  // nine digits, where ".0000001" means 100 nanoseconds, and a plus sign before a four-digit year.
  const Case cases[] = {
      {"seconds", Timestamp::parse_seconds, "2024-01-15 10:30:00", {2024, 1, 15, 10, 30, 0, 0}},
      {"seconds", Timestamp::parse_seconds, "0001-12-31 23:59:59", {1, 12, 31, 23, 59, 59, 0}},
      {"seconds", Timestamp::parse_seconds, "2024-02-29 00:00:00", {2024, 2, 29, 0, 0, 0, 0}},
      {"seconds", Timestamp::parse_seconds, "2000-02-29 00:00:00", {2000, 2, 29, 0, 0, 0, 0}},
      {"fraction",
       Timestamp::parse_fraction,
       "2024-01-15 10:30:00.5",
       {2024, 1, 15, 10, 30, 0, 500'000'000}},
      {"fraction",
       Timestamp::parse_fraction,
       "2024-01-15 10:30:00.123456789",
       {2024, 1, 15, 10, 30, 0, 123'456'789}},
      {"fraction",
       Timestamp::parse_fraction,
       "2024-01-15 10:30:00.0000001",
       {2024, 1, 15, 10, 30, 0, 100}},
      {"fraction",
       Timestamp::parse_fraction,
       "2024-01-15 10:30:00.000",
       {2024, 1, 15, 10, 30, 0, 0}},
      {"date", Timestamp::parse_date, "2024-01-15", {2024, 1, 15, 0, 0, 0, 0}},
      {"date", Timestamp::parse_date, "2000-02-29", {2000, 2, 29, 0, 0, 0, 0}},
      {"column", Timestamp::parse_column_text, "2024-01-02 03:04:05", {2024, 1, 2, 3, 4, 5, 0}},
      {"column",
       Timestamp::parse_column_text,
       "2024-01-02 03:04:05.250",
       {2024, 1, 2, 3, 4, 5, 250'000'000}},
      {"column", Timestamp::parse_column_text, "-0044-03-15 12:00:00", {-44, 3, 15, 12, 0, 0, 0}},
      {"iso", Timestamp::parse_iso, "2024-01-02T03:04:05", {2024, 1, 2, 3, 4, 5, 0}},
      {"iso", Timestamp::parse_iso, "2024-01-02T03:04:05.000000001", {2024, 1, 2, 3, 4, 5, 1}},
      {"iso", Timestamp::parse_iso, "+10000-01-01T00:00:00", {10000, 1, 1, 0, 0, 0, 0}},
      {"iso", Timestamp::parse_iso, "-0001-02-28T00:00:00", {-1, 2, 28, 0, 0, 0, 0}},
      {"iso", Timestamp::parse_iso, "+2024-01-02T03:04:05", {2024, 1, 2, 3, 4, 5, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.parser_name << " " << c.text);
    const auto ts = c.parse(c.text);
    // Has to be ASSERT, because the next line dereferences the result. It ends the whole test, so
    // later rows do not run after a failure.
    ASSERT_TRUE(ts.has_value());
    expect_fields(*ts, c.want);
  }
}

// Many rows are valid text for a different parser, so the test also shows that the forms do not
// overlap where they should not.
TEST(Timestamp, ParsersRejectAnythingElse) {
  struct Case {
    const char* parser_name;
    Parser parse;
    std::string_view text;
  };
  // The year rows fail at different points: "10000" lacks its sign, "+999" has too few digits,
  // "+99999" scans well but lies outside the year range, and the twenty-digit year is stopped at
  // its tenth digit, before it could overflow.
  const Case cases[] = {
      {"seconds", Timestamp::parse_seconds, ""},
      {"seconds", Timestamp::parse_seconds, "2024-01-15"},
      {"seconds", Timestamp::parse_seconds, "2024-01-15 10:30:00.5"},
      {"seconds", Timestamp::parse_seconds, "2024-01-15T10:30:00"},
      {"seconds", Timestamp::parse_seconds, "2024-01-15  10:30:00"},
      {"seconds", Timestamp::parse_seconds, " 2024-01-15 10:30:00"},
      {"seconds", Timestamp::parse_seconds, "2024-01-15 10:30:00 "},
      {"seconds", Timestamp::parse_seconds, "2024-1-15 10:30:00"},
      {"seconds", Timestamp::parse_seconds, "2024-01-5 10:30:00"},
      {"seconds", Timestamp::parse_seconds, "2024-01-15 1:30:00"},
      {"seconds", Timestamp::parse_seconds, "2024-01-15 10:3:00"},
      {"seconds", Timestamp::parse_seconds, "2024-01-15 10:30:0"},
      {"seconds", Timestamp::parse_seconds, "2024-01-15 10:30"},
      {"seconds", Timestamp::parse_seconds, "24-01-15 10:30:00"},
      {"seconds", Timestamp::parse_seconds, "02024-01-15 10:30:00"},
      {"seconds", Timestamp::parse_seconds, "2024/01/15 10:30:00"},
      {"seconds", Timestamp::parse_seconds, "2024-01-15 25:00:00"},
      {"seconds", Timestamp::parse_seconds, "2024-01-15 24:00:00"},
      {"seconds", Timestamp::parse_seconds, "2024-01-15 10:60:00"},
      {"seconds", Timestamp::parse_seconds, "2024-01-15 10:30:60"},
      {"seconds", Timestamp::parse_seconds, "2024-02-30 00:00:00"},
      {"seconds", Timestamp::parse_seconds, "2023-02-29 00:00:00"},
      {"seconds", Timestamp::parse_seconds, "1900-02-29 00:00:00"},
      {"seconds", Timestamp::parse_seconds, "2024-13-01 00:00:00"},
      {"seconds", Timestamp::parse_seconds, "2024-00-01 00:00:00"},
      {"seconds", Timestamp::parse_seconds, "2024-01-00 00:00:00"},
      {"seconds", Timestamp::parse_seconds, "2024-0a-01 00:00:00"},
      {"seconds", Timestamp::parse_seconds, "+2024-01-15 10:30:0x"},
      {"fraction", Timestamp::parse_fraction, "2024-01-15 10:30:00"},
      {"fraction", Timestamp::parse_fraction, "2024-01-15 10:30:00."},
      {"fraction", Timestamp::parse_fraction, "2024-01-15 10:30:00.1234567890"},
      {"fraction", Timestamp::parse_fraction, "2024-01-15 10:30:00.12a"},
      {"fraction", Timestamp::parse_fraction, "2024-01-15 10:30:00,5"},
      {"date", Timestamp::parse_date, "2024-01-15 00:00:00"},
      {"date", Timestamp::parse_date, "2024-13-01"},
      {"date", Timestamp::parse_date, "2023-02-29"},
      {"date", Timestamp::parse_date, "2024-01-15\n"},
      {"date", Timestamp::parse_date, "20240115"},
      {"column", Timestamp::parse_column_text, "2024-01-02T03:04:05"},
      {"column", Timestamp::parse_column_text, "2024-01-02 03:04:05."},
      {"column", Timestamp::parse_column_text, "2024-01-02"},
      {"iso", Timestamp::parse_iso, "2024-01-02 03:04:05"},
      {"iso", Timestamp::parse_iso, "2024-01-02T03:04:05Z"},
      {"iso", Timestamp::parse_iso, "2024-01-02T03:04:05+01:00"},
      {"iso", Timestamp::parse_iso, "2024-01-02t03:04:05"},
      {"iso", Timestamp::parse_iso, "10000-01-01T00:00:00"},
      {"iso", Timestamp::parse_iso, "+999-01-01T00:00:00"},
      {"iso", Timestamp::parse_iso, "+99999-01-01T00:00:00"},
      {"iso", Timestamp::parse_iso, "-99999999999999999999-01-01T00:00:00"},
      {"iso", Timestamp::parse_iso, "--0001-01-01T00:00:00"},
      {"iso", Timestamp::parse_iso, "2024-01-02T03:04:05.1234567891"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.parser_name << " '" << c.text << "'");
    EXPECT_FALSE(c.parse(c.text).has_value());
  }
}

// Every written form reads back to the same timestamp, across eras and fractions.
TEST(Timestamp, TextFormsReadBackExactly) {
  // The samples sit on edges: the first is -32767-01-01 and the last 32767-12-31. Between them are
  // both sides of the year 0, of the epoch and of the year 10000, where the written year gains a
  // sign, and the leap day 2000-02-29 as 11'016.
  const std::int64_t day_samples[] = {-12'687'428, -719'529, -719'528,  -1,        0,         1,
                                      11'016,      19'723,   2'932'896, 2'932'897, 11'248'737};
  // Covers no fraction and all three fraction widths, the last nanosecond of a day, and
  // 12:34:56.000000001 as 45'296'000'000'001.
  const std::int64_t nano_samples[] = {
      0, 1, 999, 1'000, 250'000'000, 999'999'999, Timestamp::kNanosPerDay - 1, 45'296'000'000'001};
  for (std::int64_t d : day_samples) {
    for (std::int64_t n : nano_samples) {
      // Fills the stored pair directly, so the test does not depend on from_fields to build its
      // input.
      const Timestamp ts{d, n};
      SCOPED_TRACE(ts.iso_text());
      // Compares the optional itself with the timestamp. An empty optional is unequal to any
      // value, so a refused text fails here without being dereferenced.
      EXPECT_EQ(Timestamp::parse_iso(ts.iso_text()), ts);
      EXPECT_EQ(Timestamp::parse_column_text(ts.column_text()), ts);
      // display() drops the fraction, so the expected time is cut to the second:
      // 86'399'999'999'999 becomes 86'399'000'000'000.
      const Timestamp whole_seconds{d, n - n % 1'000'000'000};
      EXPECT_EQ(Timestamp::parse_seconds(ts.display()), whole_seconds);
    }
  }
}

// The first pair has the later time of day on the earlier date, so comparing the time before the
// day would fail. The last pair does the same check on negative day counts.
TEST(Timestamp, OrdersByDateThenTimeOfDay) {
  const Timestamp a = make({2024, 1, 1, 23, 59, 59, 999'999'999});
  const Timestamp b = make({2024, 1, 2, 0, 0, 0, 0});
  const Timestamp c = make({2024, 1, 2, 0, 0, 0, 1});
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(make({-1, 12, 31, 0, 0, 0, 0}), make({0, 1, 1, 0, 0, 0, 0}));
}

// Restores TZ after a test changes it.
class LocalZone : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copies the text, because a later setenv may change or free what getenv pointed to. An empty
    // optional means the variable was unset, which differs from set but empty.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  // Runs after a failed test as well, so the changed zone does not reach later tests. tzset makes
  // the C library read the restored value.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Puts day and time into one number so that times can be subtracted. 64 bits reach about 292
  // years either side of 1970: enough for the current time, not for the distant years in the tests
  // above.
  static std::int64_t nanos_since_epoch(const Timestamp& ts) {
    return ts.days * Timestamp::kNanosPerDay + ts.nanos_of_day;
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, NowLocalFollowsTheProcessTimeZone) {
  // POSIX counts the offset as positive to the west, so the minus sign means east.
  setenv("TZ", "XYZ-5", 1);  // five hours east of UTC, no daylight saving
  // localtime_r is not required to look at TZ by itself, so the new zone has to be loaded before
  // now_local runs.
  tzset();
  // The local reading is taken between two UTC readings, so the bounds need no guessed tolerance.
  // They hold as long as the system clock is not set back in between.
  const Timestamp utc_before = Timestamp::now_utc();
  const Timestamp local = Timestamp::now_local();
  const Timestamp utc_after = Timestamp::now_utc();
  const std::int64_t offset = 5LL * 3600 * 1'000'000'000;
  // Had now_local fallen back to UTC, the difference would be five hours below the lower bound and
  // the test would fail.
  EXPECT_GE(nanos_since_epoch(local) - offset, nanos_since_epoch(utc_before));
  EXPECT_LE(nanos_since_epoch(local) - offset, nanos_since_epoch(utc_after));
  // The offset must carry into the day: 20:00 UTC is 01:00 on the next local day, not hour 25.
  EXPECT_GE(local.nanos_of_day, 0);
  EXPECT_LT(local.nanos_of_day, Timestamp::kNanosPerDay);
}

}  // namespace
}  // namespace vorndb
