// The process-wide server log: what the rest of the server calls.
//
//   auto guard = logging::init(options, {.reload = ...});   // once, at start-up
//   logging::log_event(Level::kInfo, logging::kServerTarget, "CONNECT: " + peer, {});
//   logging::log_event(Level::kInfo, logging::kEngineTarget, "Query Executed",
//                      {{"user", user}, {"db", db}, {"stmt", text}, {"ms", elapsed_ms}});
//
// Events go only to the log file, never to the console. Before init, and after the guard has
// stopped the sink, events are ignored. Callers never pass passwords or keys in messages or
// fields.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "logging/config_watcher.h"
#include "logging/log_control.h"
#include "logging/log_format.h"
#include "logging/logger.h"
#include "types/result.h"

namespace vorndb::logging {

inline constexpr std::string_view kServerTarget = "vorndb";
inline constexpr std::string_view kEngineTarget = "vorndb::sql::engine";

struct WatchOptions {
  std::string config_path = "vorndb.toml";
  std::chrono::milliseconds poll_period{2000};
  // Rebuilds the settings (file and environment) and returns their logging part. Required.
  ConfigWatcher::ReloadFn reload;
};

// Keeps the process-wide sink running. Destroying it (or calling flush_and_stop) stops the
// watcher, writes out every queued line, syncs the file and ends the writer thread; events
// emitted afterwards are ignored.
class LogGuard {
 public:
  LogGuard() = default;
  LogGuard(LogGuard&& other) noexcept
      : logger_(std::exchange(other.logger_, nullptr)), watcher_(std::move(other.watcher_)) {}
  LogGuard& operator=(LogGuard&& other) noexcept;
  ~LogGuard();

  void flush_and_stop();
  // The installed logger, for flushes and counters; null once stopped or when empty.
  Logger* logger() const { return logger_; }
  ConfigWatcher* watcher() const { return watcher_.get(); }

 private:
  friend Result<LogGuard> init(const LoggingOptions&, WatchOptions, Console);
  Logger* logger_ = nullptr;  // owned by the process-wide slot, which outlives every emitter
  std::unique_ptr<ConfigWatcher> watcher_;
};

// Installs the process-wide sink: creates the log directory, opens (creates) log_dir/vorndb.log
// even when logging is disabled, starts the writer thread, installs the filter built from
// options.level ("info" if it does not parse) and starts the configuration watcher. Fails when
// a sink is already installed or a thread cannot be started; the server then stops with a
// message that logging could not be initialised.
Result<LogGuard> init(const LoggingOptions& options, WatchOptions watch,
                      Console console = Console::standard());

// Whether an event of this level and target would be written (cheap; false before init).
bool enabled(Level level, std::string_view target);

// Emits one event: filtered, formatted on this thread, queued for the writer thread. Never
// blocks on I/O. `fields` borrow their values for the duration of the call.
void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {},
               std::source_location where = std::source_location::current());

// A text a client chose (a user name, a driver signature), made fit for a single-quoted field
// of a log line: at most 64 bytes of it, cut at a character boundary and followed by
// "...(N bytes)" when longer, with backslash and single quote escaped by a backslash, so it can
// neither fill the log nor fake the fields after it. (Control characters are escaped by the
// line format itself.)
std::string untrusted_field(std::string_view text);

}  // namespace vorndb::logging
