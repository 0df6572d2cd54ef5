/*
 * Renders one log event into one string that ends in its line feed. format_line appends the parts
 * from left to right to a single buffer, and append_time, append_number and append_escaped write
 * straight into it. Messages and text fields go through append_escaped, which turns line breaks
 * into visible escapes so that they cannot split the line. The one state shared between threads is
 * the counter behind thread_sequence_number.
 */
#include "logging/log_format.h"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace vorndb::logging {
namespace {

void append_number(std::string& out, auto n) {
  // 64 characters hold any 64-bit integer and the shortest form of a double, so the result code
  // needs no check.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void append_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto secs = micros / 1'000'000;
  auto frac = micros % 1'000'000;
  // Before 1970 the remainder can be negative; borrowing a second makes it positive: -1
  // microsecond becomes second -1 with fraction 999999.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, static_cast<long long>(frac));
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, bool quoted) {
  if (quoted) out += '"';
  for (const char ch : text) {
    // Without the cast, bytes from 0x80 up could be negative and pass for control characters; this
    // way UTF-8 text goes through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\0': out += "\\0"; continue;
      case '\t':
        out += quoted ? "\\t" : "\t";
        continue;
      case '"':
      case '\\':
        if (quoted) out += '\\';
        out += ch;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      char buf[16];
      const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out.append(buf, static_cast<std::size_t>(n));
    } else {
      out += ch;
    }
  }
  if (quoted) out += '"';
}

void FieldValue::append_to(std::string& out) const {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          append_escaped(out, v, /*quoted=*/true);
        } else if constexpr (std::is_same_v<T, bool>) {
          // std::to_chars takes no bool, so bool must be handled before the number branch.
          out += v ? "true" : "false";
        } else {
          append_number(out, v);
        }
      },
      v_);
}

std::string_view display_path(std::string_view file) {
  if (file.starts_with("src/")) return file;
  const std::size_t pos = file.rfind("/src/");
  if (pos == std::string_view::npos) return file;
  // Skips the slash that was found, so "a/src/b.cpp" gives "src/b.cpp". The result still points
  // into the argument's text.
  return file.substr(pos + 1);
}

std::uint64_t thread_sequence_number() {
  static std::atomic<std::uint64_t> next{1};
  // Runs once per thread, on its first call; later calls read the stored number without touching
  // the counter.
  thread_local const std::uint64_t mine = next.fetch_add(1);
  return mine;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::uint64_t thread_number, std::string_view target,
                        SourceLocation location, std::string_view message,
                        std::span<const LogField> fields) {
  std::string out;
  // A rough size that saves reallocations; escapes may still make the string grow.
  out.reserve(96 + target.size() + location.file.size() + message.size() + 24 * fields.size());
  append_time(out, time);
  out += ' ';
  out += level_label(level);
  out += " ThreadId(";
  if (thread_number < 10) out += '0';
  append_number(out, thread_number);
  out += ") ";
  out += target;
  out += ": ";
  out += display_path(location.file);
  out += ':';
  append_number(out, location.line);
  out += ": ";
  append_escaped(out, message, /*quoted=*/false);
  for (const LogField& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    f.value.append_to(out);
  }
  out += '\n';
  return out;
}

}  // namespace vorndb::logging
