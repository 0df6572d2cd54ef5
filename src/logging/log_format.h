// One log event as one text line:
//
//   2026-03-01T09:05:07.123456Z  INFO ThreadId(03) vorndb: src/server/connection.cpp:88: CONNECT: ... user="admin" ms=12\n
//
//   time       UTC, microseconds, "Z", then one space
//   level      "TRACE", "DEBUG", " INFO", " WARN" or "ERROR", then one space
//   thread     "ThreadId(" sequence number of the emitting thread, at least two digits, ") "
//   target     the event's target, ": "
//   location   source file (from its "src/" folder on), ":", line, ": "
//   message    the message text
//   fields     for each field in order: " ", name, "=", value; text values quoted with backslash
//              escapes (\" \\ \n \r \t \0, other control characters as \u{hex}), numbers and
//              booleans plain
//   end        one line feed
//
// Control characters inside the message are escaped the same way (quotes and backslashes are
// not), so every event is exactly one line whatever a client put into it.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "logging/log_control.h"

namespace vorndb::logging {

// The value of one named field. Text is borrowed: a FieldValue (and LogField) must not outlive
// the call it is passed to.
class FieldValue {
 public:
  FieldValue(std::string_view text) : v_(text) {}      // NOLINT(google-explicit-constructor)
  FieldValue(const std::string& text) : v_(std::string_view(text)) {}  // NOLINT
  FieldValue(const char* text) : v_(std::string_view(text)) {}         // NOLINT
  FieldValue(bool b) : v_(b) {}                                         // NOLINT
  FieldValue(double d) : v_(d) {}                                       // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FieldValue(T n) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(n);
    } else {
      v_ = static_cast<std::uint64_t>(n);
    }
  }

  // Appends the rendered value (quoted and escaped for text).
  void append_to(std::string& out) const;

 private:
  std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool> v_;
};

struct LogField {
  std::string_view name;
  FieldValue value;
};

// Where an event was emitted.
struct SourceLocation {
  std::string_view file;
  std::uint32_t line = 0;
};

// The path shown for a source file: from the last "src/" folder on ("src/server/x.cpp"), or the
// path unchanged when it has none.
std::string_view display_path(std::string_view file);

// Sequence number of the calling thread: 1 for the first thread that asks, 2 for the next, ...
std::uint64_t thread_sequence_number();

// Appends `text` with control characters escaped; with `quoted`, also escapes '"' and '\' and
// puts the text in double quotes.
void append_escaped(std::string& out, std::string_view text, bool quoted);

// The full line, line feed included.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::uint64_t thread_number, std::string_view target,
                        SourceLocation location, std::string_view message,
                        std::span<const LogField> fields);

}  // namespace vorndb::logging
