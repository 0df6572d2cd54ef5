// The event sink of the server log: level filter, line formatting on the emitting thread, a
// bounded queue and one writer thread that hands the lines to the ManagedLogWriter.
//
// Emitting never waits for disk: an event is filtered, formatted and queued under a short lock;
// when the queue holds kQueueCapacity lines, further lines are dropped and counted. The writer
// thread takes all queued lines at once, writes them and flushes the file buffer once per batch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/log_control.h"
#include "logging/log_filter.h"
#include "logging/log_format.h"
#include "logging/managed_log_writer.h"
#include "types/result.h"

namespace vorndb::logging {

inline constexpr std::size_t kQueueCapacity = 128'000;

class Logger {
 public:
  // Creates log_dir (with missing parents, 0777 before the umask; a failure is ignored), the
  // writer for log_dir/"vorndb.log" and opens the file once, also when logging is disabled, so
  // the file always exists. The filter is options.level ("info" if it does not parse). The
  // writer thread is not running yet: call start_writer().
  Logger(const LoggingOptions& options, Console console = Console::standard(),
         std::size_t queue_capacity = kQueueCapacity);
  ~Logger();  // flush_and_stop()
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Starts the writer thread; an error when the thread cannot be created.
  Status start_writer();

  // Whether an event of this level and target would be written: logging is enabled and the
  // current filter lets it pass. Cheap when logging is off or the level is below every directive.
  bool enabled(Level level, std::string_view target) const;

  // Filters, formats (on the calling thread) and queues one event. Thread-safe; never blocks on
  // I/O. Does nothing after flush_and_stop().
  void log(Level level, std::string_view target, std::string_view message,
           std::span<const LogField> fields, SourceLocation location);

  // Replaces the filter for all threads. An error once the logger is stopped.
  Status set_filter(LogFilter filter);

  // Blocks until every line queued before the call has been written and the file buffer flushed.
  // Returns at once when the writer thread is not running.
  void flush();

  // Writes out every queued line, flushes and syncs the file, and ends the writer thread. Events
  // emitted afterwards are ignored. Idempotent.
  void flush_and_stop();

  const std::shared_ptr<LogControl>& control() const { return control_; }
  std::string file_path() const { return path_; }
  // Lines dropped because the queue was full.
  std::uint64_t dropped_lines() const { return dropped_.load(); }

 private:
  void writer_loop();

  const std::string path_;
  const std::shared_ptr<LogControl> control_;
  const std::size_t capacity_;

  // Lowest level any filter directive allows (as an integer); 5 when everything is off. Only a
  // fast pre-check: the filter itself decides.
  std::atomic<int> min_level_{static_cast<int>(Level::kInfo)};
  mutable std::shared_mutex filter_mu_;  // guards filter_; readers take it shared
  LogFilter filter_;

  std::mutex mu_;  // guards pending_, queued_, written_, stopping_, running_
  std::condition_variable wake_writer_;
  std::condition_variable written_cv_;
  std::vector<std::string> pending_;
  std::uint64_t queued_ = 0;   // lines ever accepted into the queue
  std::uint64_t written_ = 0;  // lines the writer has finished (written or lost), flushed
  bool stopping_ = false;
  bool running_ = false;

  std::atomic<std::uint64_t> dropped_{0};
  std::once_flag stop_once_;
  std::thread thread_;
  ManagedLogWriter writer_;  // used only by the writer thread, and after it has ended
};

}  // namespace vorndb::logging
