/*
 * Watches a configuration file's modification time from a background thread and applies new
 * logging settings when the file becomes newer. Starting checks the callbacks, fixes the time to
 * compare with and only then spawns the thread, which alternates between a wait that stopping can
 * interrupt and one poll.
 */
#include "logging/config_watcher.h"

#include <sys/stat.h>

#include <ctime>
#include <exception>
#include <system_error>

namespace vorndb::logging {
namespace {

bool read_mtime(const std::string& path, struct timespec& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = st.st_mtim;
  return true;
}

bool later(const struct timespec& a, const struct timespec& b) {
  // Nanoseconds decide only within the same second; equal times are not later.
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

ConfigWatcher::ConfigWatcher(Options options, std::shared_ptr<LogControl> control)
    : options_(std::move(options)), control_(std::move(control)) {}

Result<std::unique_ptr<ConfigWatcher>> ConfigWatcher::start(Options options,
                                                            std::shared_ptr<LogControl> control) {
  if (!options.reload || !options.replace_filter || !control) {
    return Error{ErrorCode::kInvalidArgument, "configuration watcher needs a reload function, a filter handle and the log control"};
  }
  std::unique_ptr<ConfigWatcher> w(new ConfigWatcher(std::move(options), std::move(control)));
  // Without a readable file the current time serves, so a file written afterwards counts as new.
  if (!read_mtime(w->options_.config_path, w->reference_)) {
    ::clock_gettime(CLOCK_REALTIME, &w->reference_);
  }
  try {
    w->thread_ = std::thread([raw = w.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return Error{ErrorCode::kIo, std::string("cannot spawn the configuration watcher thread: ") + e.what()};
  }
  return w;
}

ConfigWatcher::~ConfigWatcher() { stop(); }

void ConfigWatcher::stop() {
  {
    std::scoped_lock lock(mu_);
    // Set under the mutex so the waiting thread cannot miss it between its check and its sleep.
    stop_ = true;
  }
  stop_cv_.notify_all();
  // A thread cannot join itself, and a repeated stop finds nothing left to join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ConfigWatcher::run() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (stop_cv_.wait_for(lock, options_.poll_period, [this] { return stop_; })) return;
    }
    try {
      poll_once();
    } catch (const std::exception& e) {
      // A throwing reload function must not end the watcher or the process.
      options_.console.print_err(std::string("CONFIG ERROR: Failed to parse vorndb.toml: ") + e.what());
    }
    rounds_.fetch_add(1);
  }
}

void ConfigWatcher::poll_once() {
  struct timespec mtime {};
  if (!read_mtime(options_.config_path, mtime)) return;
  if (!later(mtime, reference_)) return;
  // Stored before reloading, so a broken file is reported once, not at every poll.
  reference_ = mtime;

  options_.console.print_out("CONFIG DETECTED: Reloading logging configuration...");
  Result<LoggingOptions> fresh = options_.reload();
  if (!fresh) {
    options_.console.print_err("CONFIG ERROR: Failed to parse vorndb.toml: " + fresh.error().message);
    return;
  }
  // Stays in effect even when replacing the filter fails below.
  control_->apply(fresh->enabled, fresh->max_log_size_mb);
  if (Status st = options_.replace_filter(LogFilter::parse_or_info(fresh->level)); !st) {
    options_.console.print_err("Failed to reload log level: " + st.error().message);
    return;
  }
  options_.console.print_out("LOGGING: Level updated to '" + fresh->level + "'");
}

}  // namespace vorndb::logging
