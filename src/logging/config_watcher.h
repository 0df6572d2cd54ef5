// Watches the configuration file and applies changes of the logging settings while the server
// runs: enabled, the size limit and the level filter. Other settings are left for the next
// start.
//
// Every poll period the watcher reads the file's modification time; when it is later than the
// last one seen, it prints "CONFIG DETECTED: Reloading logging configuration..." to standard
// output and rebuilds the settings through the reload function. On failure it prints
// "CONFIG ERROR: Failed to parse vorndb.toml: {error}" to standard error and keeps the running
// state; otherwise it applies the limit and the enabled flag (LogControl::apply) and replaces the
// filter ("info" when the level text does not parse), printing "LOGGING: Level updated to
// '{level}'" (the level text as read) or, when the filter cannot be replaced,
// "Failed to reload log level: {error}". A file whose time cannot be read (deleted, say) is
// skipped silently.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logging/log_control.h"
#include "logging/log_filter.h"
#include "types/result.h"

namespace vorndb::logging {

class ConfigWatcher {
 public:
  // Builds the logging settings anew from the configuration sources. Runs on the watcher thread.
  using ReloadFn = std::function<Result<LoggingOptions>()>;
  // Puts a new filter in place of the current one. Runs on the watcher thread.
  using ReplaceFilterFn = std::function<Status(LogFilter)>;

  struct Options {
    std::string config_path = "vorndb.toml";
    std::chrono::milliseconds poll_period{2000};
    ReloadFn reload;
    ReplaceFilterFn replace_filter;
    Console console = Console::standard();
  };

  // Takes the file's current modification time (or now) as the reference and starts the thread.
  static Result<std::unique_ptr<ConfigWatcher>> start(Options options,
                                                      std::shared_ptr<LogControl> control);
  ~ConfigWatcher();  // stop()
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  // Ends the thread, interrupting its sleep. Idempotent.
  void stop();

  // Poll rounds completed so far (each sleep-and-check counts, whatever it found).
  std::uint64_t rounds() const { return rounds_.load(); }

 private:
  ConfigWatcher(Options options, std::shared_ptr<LogControl> control);
  void run();
  void poll_once();

  const Options options_;
  const std::shared_ptr<LogControl> control_;
  struct timespec reference_ {};  // used only by the watcher thread after start
  std::atomic<std::uint64_t> rounds_{0};

  std::mutex mu_;  // guards stop_
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vorndb::logging
