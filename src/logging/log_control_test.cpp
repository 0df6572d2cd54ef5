/*
 * Checks the building blocks of the log without a file or a writer thread: the control values, the
 * level filter and the line format. Most tests are tables: a row feeds one input through the real
 * function and compares the outcome with a literal, and SCOPED_TRACE names the row that failed.
 * Times are built as fixed UTC instants, so expected lines do not depend on the clock or time zone
 * of the machine. Thread numbers are shared by the whole process, so they are compared with each
 * other and not with fixed values.
 */
#include "logging/log_control.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "logging/log_filter.h"
#include "logging/log_format.h"

namespace vorndb::logging {
namespace {

using namespace std::string_literals;

// The constructor converts megabytes itself, so 50 must arrive as 52428800 bytes.
TEST(LogControl, StartsFromSettingsInBytes) {
  const LogControl c(true, 50);
  EXPECT_TRUE(c.enabled.load());
  EXPECT_EQ(c.max_bytes.load(), 50u * 1'048'576u);
  EXPECT_EQ(c.current_size.load(), 0u);
  // The largest 64-bit number would wrap if multiplied; it must saturate instead.
  EXPECT_EQ(mb_to_bytes(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
}

// Each row sets a flag and a file size, applies new settings and checks the resulting flag. With 2
// MB written, a new limit of 3 turns a stopped log on but a limit of 2 does not, because reaching
// the limit already counts as full.
TEST(LogControl, ApplyChangesEnabledByTheReloadRule) {
  constexpr std::uint64_t kMb = 1'048'576;
  struct Case {
    std::string name;
    bool enabled_before;
    std::uint64_t size;
    bool new_enabled;
    std::uint64_t new_mb;
    bool want_enabled;
  };
  const Case cases[] = {
      {"switching off takes effect at once", true, 10, false, 50, false},
      {"switching on below the limit", false, 10, true, 50, true},
      {"raising the limit re-enables a stopped log", false, 2 * kMb, true, 3, true},
      {"raised limit but still disabled in settings", false, 2 * kMb, false, 3, false},
      {"lowering below the size leaves the stop to the next line", true, 2 * kMb, true, 1, true},
      {"a stopped log stays stopped while the limit is reached", false, 2 * kMb, true, 2, false},
      {"size exactly at the new limit counts as reached", false, kMb, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The starting limit of 50 MB is overwritten by apply, so it has no influence on the result.
    LogControl control(c.enabled_before, 50);
    control.current_size.store(c.size);
    control.apply(c.new_enabled, c.new_mb);
    EXPECT_EQ(control.enabled.load(), c.want_enabled);
    // The limit must be stored even when apply returns early and leaves the flag alone.
    EXPECT_EQ(control.max_bytes.load(), c.new_mb * kMb);
  }
}

// A row holds one filter text and the events it must let through or stop, so the default level,
// target matching and precedence are tested by their effect and not by the stored directives.
TEST(LogFilter, ParsesLevelsAndDirectives) {
  struct Check {
    Level level;
    std::string_view target;
    bool allowed;
  };
  struct Case {
    std::string text;
    std::vector<Check> checks;
  };
  // In "warn,vorndb::sql::engine=trace" the directive opens Trace for the engine, while vorndb
  // itself falls to the default and Info is refused there.
  const std::vector<Case> cases = {
      {"info",
       {{Level::kDebug, "vorndb", false},
        {Level::kInfo, "vorndb", true},
        {Level::kError, "anything", true}}},
      {"WARN", {{Level::kInfo, "vorndb", false}, {Level::kWarn, "vorndb", true}}},
      {"trace", {{Level::kTrace, "vorndb::sql::engine", true}}},
      {"off", {{Level::kError, "vorndb", false}}},
      {"vorndb=debug",
       {{Level::kDebug, "vorndb", true},
        {Level::kDebug, "vorndb::sql::engine", true},  // a target covers the ones below it
        {Level::kError, "other", false},               // no default: uncovered targets are off
        {Level::kError, "vorndbx", false}}},            // only whole path segments match
      {"warn,vorndb::sql::engine=trace",
       {{Level::kInfo, "vorndb", false},
        {Level::kTrace, "vorndb::sql::engine", true},
        {Level::kWarn, "other", true}}},
      {" vorndb = error , info ",
       {{Level::kWarn, "vorndb", false},
        {Level::kInfo, "vorndb::sql::engine", false},
        {Level::kInfo, "other", true}}},
      {"vorndb=off,vorndb::sql::engine=info",
       {{Level::kError, "vorndb", false}, {Level::kInfo, "vorndb::sql::engine", true}}},
      {"vorndb=info,vorndb=error", {{Level::kWarn, "vorndb", false}}},  // later one wins
      {"info,", {{Level::kInfo, "vorndb", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto filter = LogFilter::parse(c.text);
    // Ends the test on a parse error, since the checks below dereference the result.
    ASSERT_TRUE(filter.ok()) << filter.error().message;
    for (const Check& check : c.checks) {
      SCOPED_TRACE(std::string(check.target) + " " + std::string(level_label(check.level)));
      EXPECT_EQ(filter->allows(check.level, check.target), check.allowed);
    }
  }
}

// None of these texts may yield a partly built filter: parse reports an error, and the fallback
// then behaves as "info".
TEST(LogFilter, UnparsableTextFallsBackToInfo) {
  // Covers an unknown level, texts without any directive, an empty target, a space or bracket
  // inside a target, a single trailing colon, and level and target swapped.
  for (const std::string text : {"loud", "", " , ", "vorndb=loud", "=info", "vor ndb=info",
                                 "vorndb:=info", "vorndb[span]=info", "info=vorndb"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(LogFilter::parse(text).ok());
    const LogFilter f = LogFilter::parse_or_info(text);
    EXPECT_TRUE(f.allows(Level::kInfo, "vorndb"));
    EXPECT_FALSE(f.allows(Level::kDebug, "vorndb"));
  }
}

// The result is the lowest level over the default and the directives: "error,vorndb=debug" gives
// Debug although other targets stay at Error.
TEST(LogFilter, ReportsMostVerboseLevel) {
  EXPECT_EQ(LogFilter::parse_or_info("warn").most_verbose(), Level::kWarn);
  EXPECT_EQ(LogFilter::parse_or_info("error,vorndb=debug").most_verbose(), Level::kDebug);
  EXPECT_EQ(LogFilter::parse_or_info("off").most_verbose(), std::nullopt);
  // Without a bare level the default is off too, so nothing is left that could be emitted.
  EXPECT_EQ(LogFilter::parse_or_info("vorndb=off").most_verbose(), std::nullopt);
}

// Builds a UTC instant from calendar parts. std::tm counts years from 1900 and months from 0, so
// March 2026 is stored as 126 and 2.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int micros) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; mktime would apply the local time zone and shift the expected
  // text.
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

// Compares whole lines byte for byte, line feed included, so a change in spacing, padding or
// escaping shows up here.
TEST(LogFormat, WritesTheExactLine) {
  const auto t = utc(2026, 3, 1, 9, 5, 7, 123456);
  struct Case {
    std::string name;
    Level level;
    std::uint64_t thread;
    std::string target;
    SourceLocation where;
    std::string message;
    std::vector<LogField> fields;
    std::string want;
  };
  const std::string user = "admin";
  // The s suffix keeps the embedded NUL: as a plain C string the text would end after the tab.
  const std::string controls = "\t\0\x7f"s;  // fields borrow their text: keep it alive
  // Together the rows cover thread padding (3 gives 03, 100 stays 100), path shortening, the kinds
  // of field value and escaping. Quotes and backslashes stay plain in a message but get a
  // backslash in a text field.
  const std::vector<Case> cases = {
      {"connect", Level::kInfo, 3, "vorndb", {"/work/main/src/server/connection.cpp", 88},
       "CONNECT: 127.0.0.1:5000 | User: admin | Protocol: TLS 1.3", {},
       "2026-03-01T09:05:07.123456Z  INFO ThreadId(03) vorndb: src/server/connection.cpp:88: "
       "CONNECT: 127.0.0.1:5000 | User: admin | Protocol: TLS 1.3\n"},
      {"statement event", Level::kInfo, 12, "vorndb::sql::engine", {"src/sql/engine.cpp", 7},
       "Query Executed",
       {{"user", user}, {"db", "shop"}, {"stmt", "SELECT \"a\\b\"\nFROM t"}, {"ms", 42}},
       "2026-03-01T09:05:07.123456Z  INFO ThreadId(12) vorndb::sql::engine: src/sql/engine.cpp:7: "
       "Query Executed user=\"admin\" db=\"shop\" stmt=\"SELECT \\\"a\\\\b\\\"\\nFROM t\" ms=42\n"},
      {"levels are right-aligned", Level::kWarn, 1, "vorndb", {"main.cpp", 1}, "w", {},
       "2026-03-01T09:05:07.123456Z  WARN ThreadId(01) vorndb: main.cpp:1: w\n"},
      {"error", Level::kError, 100, "vorndb", {"a/src/b.cpp", 2}, "e", {},
       "2026-03-01T09:05:07.123456Z ERROR ThreadId(100) vorndb: src/b.cpp:2: e\n"},
      {"trace and debug", Level::kTrace, 9, "t", {"x", 3}, "m", {{"n", -5}, {"u", 7u}, {"b", true}, {"f", 2.5}},
       "2026-03-01T09:05:07.123456Z TRACE ThreadId(09) t: x:3: m n=-5 u=7 b=true f=2.5\n"},
      {"message stays one line", Level::kDebug, 2, "vorndb", {"x", 4},
       "BLOCK: Invalid login attempt for 'a\nb\r\x01\"\\' from p", {{"z", controls}},
       "2026-03-01T09:05:07.123456Z DEBUG ThreadId(02) vorndb: x:4: "
       "BLOCK: Invalid login attempt for 'a\\nb\\r\\u{1}\"\\' from p z=\"\\t\\0\\u{7f}\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_line(t, c.level, c.thread, c.target, c.where, c.message, c.fields), c.want);
  }
}

TEST(LogFormat, TimeIsUtcWithSixFractionDigits) {
  const auto line = [](std::chrono::system_clock::time_point t) {
    // The timestamp takes 27 characters: 10 for the date, the T, 8 for the time, a dot, 6 digits
    // and the Z.
    return format_line(t, Level::kInfo, 1, "v", {"f", 1}, "m", {}).substr(0, 27);
  };
  EXPECT_EQ(line(utc(2026, 12, 31, 23, 59, 59, 999999)), "2026-12-31T23:59:59.999999Z");
  EXPECT_EQ(line(utc(2024, 2, 29, 0, 0, 0, 1)), "2024-02-29T00:00:00.000001Z");
  // Parts of a microsecond are cut off, not rounded up: 999 ns still prints as zero.
  EXPECT_EQ(line(utc(1970, 1, 1, 0, 0, 0, 0) + std::chrono::nanoseconds(999)),
            "1970-01-01T00:00:00.000000Z");
}

TEST(LogFormat, ThreadsGetDistinctStableNumbers) {
  const std::uint64_t mine = thread_sequence_number();
  EXPECT_EQ(thread_sequence_number(), mine);
  // Sized before the threads start, so each one writes its own element without a lock; the joins
  // make the values visible here.
  std::vector<std::uint64_t> numbers(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    threads.emplace_back([&numbers, i] { numbers[i] = thread_sequence_number(); });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> distinct(numbers.begin(), numbers.end());
  distinct.insert(mine);
  // Four new threads plus this one; a shared number would shrink the set.
  EXPECT_EQ(distinct.size(), 5u);
}

}  // namespace
}  // namespace vorndb::logging
