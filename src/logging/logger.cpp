/*
 * Takes log lines from many threads and writes them to a file on one writer thread. log filters
 * and formats an event on the calling thread, then puts the line into pending_ under mu_;
 * writer_loop swaps that list out and writes it with the lock released. queued_ and written_ count
 * lines in and out, which tells flush when its lines are done. Lines may be queued before
 * start_writer; flush_and_stop ends the intake, joins the thread and writes what is left.
 */
#include "logging/logger.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace vorndb::logging {
namespace {

// One above kError, so every level compares below it and is refused.
constexpr int kAllOff = 5;

int min_level_of(const LogFilter& filter) {
  const auto level = filter.most_verbose();
  return level ? static_cast<int>(*level) : kAllOff;
}

std::string log_file_path(const std::string& dir) {
  if (dir.empty()) return "vorndb.log";
  return dir.back() == '/' ? dir + "vorndb.log" : dir + "/vorndb.log";
}

}  // namespace

// Members initialize in the order of their declaration, and writer_ is built from path_ and
// control_, so both must be declared before it.
Logger::Logger(const LoggingOptions& options, Console console, std::size_t queue_capacity)
    : path_(log_file_path(options.log_dir)),
      control_(std::make_shared<LogControl>(options.enabled, options.max_log_size_mb)),
      capacity_(queue_capacity),
      filter_(LogFilter::parse_or_info(options.level)),
      writer_(path_, control_, std::move(console)) {
  min_level_.store(min_level_of(filter_));
  if (!options.log_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.log_dir, ec);  // failure shows when opening
  }
  writer_.open_file();
}

Logger::~Logger() { flush_and_stop(); }

Status Logger::start_writer() {
  std::scoped_lock lock(mu_);
  if (running_ || stopping_) return Error{ErrorCode::kInvalidArgument, "log writer already started or stopped"};
  try {
    // The thread starts while mu_ is held, so its loop cannot look at the queue before running_ is
    // set.
    thread_ = std::thread([this] { writer_loop(); });
  } catch (const std::system_error& e) {
    return Error{ErrorCode::kIo, std::string("cannot spawn the log writer thread: ") + e.what()};
  }
  running_ = true;
  return {};
}

bool Logger::enabled(Level level, std::string_view target) const {
  // Relaxed loads: both are hints that save formatting work; the writer re-checks `enabled`
  // and a filter change becomes visible through filter_mu_.
  if (!control_->enabled.load(std::memory_order_relaxed)) return false;
  if (static_cast<int>(level) < min_level_.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(filter_mu_);
  return filter_.allows(level, target);
}

void Logger::log(Level level, std::string_view target, std::string_view message,
                 std::span<const LogField> fields, SourceLocation location) {
  if (!enabled(level, target)) return;
  // Formatted before mu_ is taken, so threads that log at the same time hold each other up less.
  std::string line = format_line(std::chrono::system_clock::now(), level,
                                 thread_sequence_number(), target, location, message, fields);
  bool was_empty = false;
  {
    std::scoped_lock lock(mu_);
    if (stopping_) return;
    // A full queue drops the new line and counts it, so slow file writes do not make callers wait
    // for space.
    if (pending_.size() >= capacity_) {
      dropped_.fetch_add(1);
      return;
    }
    was_empty = pending_.empty();
    pending_.push_back(std::move(line));
    ++queued_;
  }
  // The writer sleeps only while the queue is empty, so only the first line needs to wake it.
  if (was_empty) wake_writer_.notify_one();
}

Status Logger::set_filter(LogFilter filter) {
  {
    std::scoped_lock lock(mu_);
    if (stopping_) return Error{ErrorCode::kInvalidArgument, "the log sink has been shut down"};
  }
  // Must be computed before the filter is moved from.
  const int min = min_level_of(filter);
  std::unique_lock lock(filter_mu_);
  filter_ = std::move(filter);
  min_level_.store(min, std::memory_order_relaxed);
  return {};
}

void Logger::writer_loop() {
  std::vector<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_writer_.wait(lock, [this] { return !pending_.empty() || stopping_; });
      if (pending_.empty()) return;  // stopping, and everything is written
      // batch is empty here, so callers get an empty list to fill while the file is written
      // without mu_.
      batch.swap(pending_);
    }
    for (const std::string& line : batch) {
      (void)writer_.write(line);  // failures are reported by the writer; the line is lost
    }
    (void)writer_.flush();
    {
      std::scoped_lock lock(mu_);
      // Counted after the flush, and for failed lines too; otherwise flush could return too early
      // or wait forever.
      written_ += batch.size();
    }
    written_cv_.notify_all();
    batch.clear();
  }
}

void Logger::flush() {
  std::unique_lock lock(mu_);
  if (!running_) return;
  // Lines queued later are not waited for: with 10 queued and 7 written, 3 more are enough.
  const std::uint64_t target = queued_;
  written_cv_.wait(lock, [&] { return written_ >= target || !running_; });
}

void Logger::flush_and_stop() {
  // Lets the destructor follow an explicit stop: the shutdown steps run once, and a concurrent
  // second caller waits for them.
  std::call_once(stop_once_, [this] {
    {
      std::scoped_lock lock(mu_);
      // Set under mu_, so the writer cannot miss it between testing its condition and going to
      // sleep.
      stopping_ = true;
    }
    wake_writer_.notify_one();
    // The writer empties pending_ before it exits, and after the join this thread can use writer_
    // without competing with it.
    if (thread_.joinable()) thread_.join();
    {
      std::scoped_lock lock(mu_);
      running_ = false;
      // Lines queued while no writer thread ever ran are written here.
      for (const std::string& line : pending_) (void)writer_.write(line);
      written_ += pending_.size();
      pending_.clear();
    }
    written_cv_.notify_all();
    (void)writer_.sync();
  });
}

}  // namespace vorndb::logging
