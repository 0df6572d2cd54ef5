#include "logging/logging.h"

#include <algorithm>
#include <atomic>
#include <span>

namespace vorndb::logging {
namespace {

// The installed sink. Set once and never freed: threads that are still emitting while the
// process ends (or after the guard stopped the sink) must find a valid, stopped object.
// Loads use acquire, pairing with the installing compare-exchange, so an emitter that sees the
// pointer sees a fully constructed, running logger.
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    flush_and_stop();
    logger_ = std::exchange(other.logger_, nullptr);
    watcher_ = std::move(other.watcher_);
  }
  return *this;
}

LogGuard::~LogGuard() { flush_and_stop(); }

void LogGuard::flush_and_stop() {
  if (watcher_) {
    watcher_->stop();
    watcher_.reset();
  }
  if (logger_ != nullptr) {
    logger_->flush_and_stop();
    logger_ = nullptr;
  }
}

Result<LogGuard> init(const LoggingOptions& options, WatchOptions watch, Console console) {
  if (!watch.reload) {
    return Error{ErrorCode::kInvalidArgument, "logging needs a configuration reload function"};
  }
  auto logger = std::make_unique<Logger>(options, console);
  if (Status st = logger->start_writer(); !st) return st.error();

  Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger.get())) {
    logger->flush_and_stop();
    return Error{ErrorCode::kAlreadyExists, "a global log sink has already been installed"};
  }
  Logger* installed = logger.release();  // owned by g_logger from here on

  ConfigWatcher::Options wopts;
  wopts.config_path = std::move(watch.config_path);
  wopts.poll_period = watch.poll_period;
  wopts.reload = std::move(watch.reload);
  wopts.replace_filter = [installed](LogFilter f) { return installed->set_filter(std::move(f)); };
  wopts.console = std::move(console);
  auto watcher = ConfigWatcher::start(std::move(wopts), installed->control());
  if (!watcher) {
    installed->flush_and_stop();
    return std::move(watcher).error();
  }

  LogGuard guard;
  guard.logger_ = installed;
  guard.watcher_ = std::move(*watcher);
  return guard;
}

bool enabled(Level level, std::string_view target) {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields, std::source_location where) {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  logger->log(level, target, message, std::span<const LogField>(fields.begin(), fields.size()),
              SourceLocation{where.file_name(), where.line()});
}

std::string untrusted_field(std::string_view text) {
  constexpr std::size_t kMaxBytes = 64;
  std::size_t keep = std::min(text.size(), kMaxBytes);
  if (keep < text.size()) {
    // Back to the start of a UTF-8 character (continuation bytes are 10xxxxxx).
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out;
  out.reserve(keep + 24);
  for (const char c : text.substr(0, keep)) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  if (keep < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace vorndb::logging
