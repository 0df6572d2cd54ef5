// Basic pieces of the server log shared by the writer, the event sink and the configuration
// watcher: levels, the logging options, the run-time control values and the console.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vorndb::logging {

// Event severity, least severe first.
enum class Level : std::uint8_t { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// The level as it appears in a log line: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_label(Level level);

inline constexpr std::uint64_t kBytesPerMb = 1'048'576;

// Megabytes to bytes, saturating instead of wrapping for absurd limits.
std::uint64_t mb_to_bytes(std::uint64_t mb);

// The logging part of the server settings, as plain values.
struct LoggingOptions {
  bool enabled = false;
  std::string log_dir = "logs";
  std::uint64_t max_log_size_mb = 50;
  std::string level = "info";  // a level name or a list of target=level directives
};

// Values shared by the file writer (writer thread) and the configuration watcher. Each value is
// atomic on its own; a limit check and the following size update are not one step, which is
// fine because only the single writer thread changes current_size.
struct LogControl {
  LogControl(bool enabled_at_start, std::uint64_t max_log_size_mb)
      : enabled(enabled_at_start), max_bytes(mb_to_bytes(max_log_size_mb)) {}

  std::atomic<bool> enabled;
  std::atomic<std::uint64_t> max_bytes;
  std::atomic<std::uint64_t> current_size{0};  // bytes in the file, buffered lines included

  // Applies new settings at run time: the limit first, then the enabled flag. Switching off takes
  // effect at once; a limit raised above the file's size re-enables a log stopped by the limit;
  // a limit lowered below the file's size leaves the stop to the next line written.
  void apply(bool new_enabled, std::uint64_t new_max_log_size_mb);
};

// Where the plain console messages of the logging system go. Each function receives one
// message without its line feed. Both must be callable from any thread.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;

  // Standard output and standard error, one line per call, flushed at once.
  static Console standard();

  void print_out(std::string_view line) const {
    if (out) out(line);
  }
  void print_err(std::string_view line) const {
    if (err) err(line);
  }
};

}  // namespace vorndb::logging
