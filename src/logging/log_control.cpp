/*
 * Turns megabyte limits into bytes, decides from file size and settings whether a reload switches
 * the log on, and prints console lines to the standard streams.
 */
#include "logging/log_control.h"

#include <cstdio>
#include <limits>

namespace vorndb::logging {
namespace {

void write_line(std::FILE* stream, std::string_view line) {
  // One write per message so lines of concurrent threads do not interleave.
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string_view level_label(Level level) {
  switch (level) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return " INFO";
    case Level::kWarn: return " WARN";
    case Level::kError: return "ERROR";
  }
  return "ERROR";
}

std::uint64_t mb_to_bytes(std::uint64_t mb) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Dividing first avoids the overflow the product could hit: from 2^44 MB up, the result is the
  // largest 64-bit value.
  return mb > kMax / kBytesPerMb ? kMax : mb * kBytesPerMb;
}

void LogControl::apply(bool new_enabled, std::uint64_t new_max_log_size_mb) {
  const std::uint64_t limit = mb_to_bytes(new_max_log_size_mb);
  max_bytes.store(limit);
  const std::uint64_t size = current_size.load();
  // Leaves the flag as it was: at 2 MB with a new 1 MB limit, a running log stays on and a stopped
  // one stays off.
  if (new_enabled && size >= limit) return;  // the next write decides, with its alert
  enabled.store(new_enabled && size < limit);
}

Console Console::standard() {
  return Console{[](std::string_view line) { write_line(stdout, line); },
                 [](std::string_view line) { write_line(stderr, line); }};
}

}  // namespace vorndb::logging
