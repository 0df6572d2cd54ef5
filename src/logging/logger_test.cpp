/*
 * Exercises the log sink from emitting to the bytes on disk: tests emit events, drain the queue
 * with flush() or flush_and_stop(), then read the log file back and compare. A base fixture
 * supplies a fresh temporary directory and a recording console; a derived one adds a configuration
 * file polled by a ConfigWatcher. Since the watcher runs on its own thread, tests wait for its
 * console message or for poll rounds before checking what it changed. Loggers hold callbacks into
 * the fixture's console and the watcher's callback refers to the logger, so a test declares the
 * logger first and the watcher after it, and they are destroyed in reverse.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/config_watcher.h"
#include "logging/logging.h"

namespace vorndb::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous bound for waits on other threads; tests finish as soon as the awaited event happens.
constexpr auto kDeadline = 20s;

// Console that keeps every message and lets a test wait for one.
class CapturedConsole {
 public:
  // The returned callbacks capture this, so the object must stay in place and outlive every logger
  // and watcher given the console. They may run on the writer or watcher thread, hence the locking
  // in add().
  Console console() {
    return Console{[this](std::string_view l) { add(out_, l); },
                   [this](std::string_view l) { add(err_, l); }};
  }
  // Waits until `count` messages equal to `line` have been printed to either stream.
  bool wait_for(const std::string& line, std::size_t count = 1) {
    // The predicate is evaluated with mu_ held and checked before the first sleep, so a message
    // printed earlier counts at once. On timeout the result is false, and the caller's ASSERT_TRUE
    // turns that into a failure rather than a hang.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return occurrences(line) >= count; });
  }
  // Returns a copy taken under the lock, because another thread may append while the test
  // compares.
  std::vector<std::string> out() {
    std::scoped_lock lock(mu_);
    return out_;
  }
  std::vector<std::string> err() {
    std::scoped_lock lock(mu_);
    return err_;
  }

 private:
  void add(std::vector<std::string>& to, std::string_view line) {
    {
      std::scoped_lock lock(mu_);
      to.emplace_back(line);
    }
    // Notifies after the inner block has released mu_, so a woken waiter can take the lock
    // immediately.
    cv_.notify_all();
  }
  // Takes no lock: the caller must hold mu_, as the wait predicate does. Only whole messages
  // count, so a longer line that contains the text is not a match.
  std::size_t occurrences(const std::string& line) const {
    return std::count(out_.begin(), out_.end(), line) + std::count(err_.begin(), err_.end(), line);
  }

  std::mutex mu_;  // guards out_, err_
  std::condition_variable cv_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

class LogDir : public testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, because mkdtemp replaces the XXXXXX in place with the unique
    // suffix.
    char tmpl[] = "/tmp/vorndb_logger_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Runs after the test body has returned, when its local logger and watcher are already destroyed
  // and no longer use the directory.
  void TearDown() override { fs::remove_all(dir_); }

  // The logs subdirectory is deliberately not created here, so constructing a Logger has to create
  // it.
  LoggingOptions options(bool enabled, std::string level = "info", std::uint64_t mb = 50) const {
    return LoggingOptions{enabled, (dir_ / "logs").string(), mb, std::move(level)};
  }
  // A missing file also reads as "", so a test that expects an empty log must check separately
  // that the file exists.
  std::string log_text() const {
    std::ifstream in(dir_ / "logs" / "vorndb.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<std::string> messages_of(const std::string& text) {
    // The message part of each line: what follows "file:line: ".
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    // regex_match has to cover the whole line, and \S+ cannot cross a space, so the first
    // "file:line: " ends the prefix and colons inside the message stay in group 1.
    const std::regex re(R"(^\S+ +[A-Z]+ ThreadId\(\d+\) \S+: \S+:\d+: (.*)$)");
    while (std::getline(in, line)) {
      std::smatch m;
      // A line of the wrong shape is kept with a marker instead of skipped, so it breaks both
      // content and count comparisons and shows up in the failure output.
      out.push_back(std::regex_match(line, m, re) ? m[1].str() : "UNPARSED: " + line);
    }
    return out;
  }

  fs::path dir_;
  CapturedConsole console_;
};

// The braced field list lives only until the call ends, which suffices because log() formats on
// the calling thread. The source path carries a /build/ prefix that the expected lines lack, so
// the formatter's path shortening is checked too.
void emit(Logger& logger, Level level, std::string_view target, std::string_view message,
          std::initializer_list<LogField> fields = {}) {
  logger.log(level, target, message, std::span<const LogField>(fields.begin(), fields.size()),
             SourceLocation{"/build/src/server/connection.cpp", 42});
}

TEST_F(LogDir, WritesFormattedEventsThroughTheWriterThread) {
  Logger logger(options(true), console_.console());
  ASSERT_TRUE(logger.start_writer().ok());
  const std::string user = "admin";
  emit(logger, Level::kInfo, kServerTarget, "CONNECT: 127.0.0.1:40000 | User: admin | Protocol: TLS 1.3");
  emit(logger, Level::kInfo, kEngineTarget, "Query Executed",
       {{"user", user}, {"db", "shop"}, {"stmt", "SELECT * FROM t"}, {"ms", 3}});
  logger.flush();

  // The number is taken on the test thread, so a match shows that the line carries the emitter's
  // id and not the writer thread's. It is padded to two digits: 7 gives "07", 12 stays "12".
  const std::string number = (thread_sequence_number() < 10 ? "0" : "") +
                             std::to_string(thread_sequence_number());
  // The dot does not match a newline, so group 1 is the rest of exactly one line, including its
  // "\n".
  const std::regex line_re(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO ThreadId\()" +
                           number + R"(\) (.*\n))");
  const std::string want[] = {
      "vorndb: src/server/connection.cpp:42: CONNECT: 127.0.0.1:40000 | User: admin | Protocol: "
      "TLS 1.3\n",
      "vorndb::sql::engine: src/server/connection.cpp:42: Query Executed user=\"admin\" "
      "db=\"shop\" stmt=\"SELECT * FROM t\" ms=3\n",
  };
  const std::string text = log_text();
  std::string_view rest = text;
  // match_continuous pins each match to the start of rest, and the matched text is then cut off.
  // Stray text before or between the two lines therefore fails the search, and extra text at the
  // end fails the final empty check.
  for (const std::string& w : want) {
    std::match_results<std::string_view::const_iterator> m;
    ASSERT_TRUE(std::regex_search(rest.begin(), rest.end(), m, line_re,
                                  std::regex_constants::match_continuous))
        << text;
    EXPECT_EQ(m[1].str(), w);
    rest.remove_prefix(static_cast<std::size_t>(m.length(0)));
  }
  EXPECT_TRUE(rest.empty()) << text;
}

TEST_F(LogDir, FilterDecidesWhatIsWritten) {
  // Two directives: warn applies to targets without their own entry, debug to the engine target.
  // Info is thus refused for the server but debug is let through for the engine.
  Logger logger(options(true, "warn,vorndb::sql::engine=debug"), console_.console());
  ASSERT_TRUE(logger.start_writer().ok());
  EXPECT_FALSE(logger.enabled(Level::kInfo, kServerTarget));
  EXPECT_TRUE(logger.enabled(Level::kDebug, kEngineTarget));
  emit(logger, Level::kInfo, kServerTarget, "server info");
  emit(logger, Level::kWarn, kServerTarget, "server warn");
  emit(logger, Level::kTrace, kEngineTarget, "engine trace");
  emit(logger, Level::kDebug, kEngineTarget, "engine debug");
  // The new filter replaces both directives, but only for later events. "server warn" and "engine
  // debug" passed the old filter when they were emitted, so they reach the file even if the writer
  // has not taken them yet.
  ASSERT_TRUE(logger.set_filter(LogFilter::parse_or_info("error")).ok());
  emit(logger, Level::kWarn, kServerTarget, "after change");
  emit(logger, Level::kError, kServerTarget, "server error");
  logger.flush();
  EXPECT_EQ(messages_of(log_text()),
            (std::vector<std::string>{"server warn", "engine debug", "server error"}));
}

// The text is not a valid filter, so the fallback applies: debug is dropped, info is written.
TEST_F(LogDir, UnparsableLevelLogsAtInfo) {
  Logger logger(options(true, "verbose please"), console_.console());
  ASSERT_TRUE(logger.start_writer().ok());
  emit(logger, Level::kDebug, kServerTarget, "debug");
  emit(logger, Level::kInfo, kServerTarget, "info");
  logger.flush();
  EXPECT_EQ(messages_of(log_text()), std::vector<std::string>{"info"});
}

TEST_F(LogDir, DisabledLoggingCreatesAnEmptyFile) {
  Logger logger(options(false), console_.console());
  // The writer thread starts normally even with logging off; it is the enabled flag that stops the
  // event.
  ASSERT_TRUE(logger.start_writer().ok());
  EXPECT_FALSE(logger.enabled(Level::kError, kServerTarget));
  emit(logger, Level::kError, kServerTarget, "never written");
  logger.flush_and_stop();
  ASSERT_TRUE(fs::exists(dir_ / "logs" / "vorndb.log"));
  EXPECT_EQ(log_text(), "");
}

TEST_F(LogDir, FullQueueDropsLinesInsteadOfBlocking) {
  Logger logger(options(true), console_.console(), /*queue_capacity=*/3);
  // No writer thread yet, so nothing leaves the queue.
  for (int i = 0; i < 5; ++i) emit(logger, Level::kInfo, kServerTarget, "line " + std::to_string(i));
  EXPECT_EQ(logger.dropped_lines(), 2u);
  ASSERT_TRUE(logger.start_writer().ok());
  logger.flush();
  EXPECT_EQ(messages_of(log_text()), (std::vector<std::string>{"line 0", "line 1", "line 2"}));
  // The returned flush() proves the queue was emptied, so this line is accepted. The drop counter
  // is a running total and stays at 2.
  emit(logger, Level::kInfo, kServerTarget, "room again");
  logger.flush();
  EXPECT_EQ(messages_of(log_text()).back(), "room again");
  EXPECT_EQ(logger.dropped_lines(), 2u);
}

TEST_F(LogDir, QueueHoldsAtMost128000Lines) {
  Logger logger(options(true), console_.console());
  for (int i = 0; i < 128'001; ++i) emit(logger, Level::kInfo, kServerTarget, "x");
  EXPECT_EQ(logger.dropped_lines(), 1u);
  logger.flush_and_stop();  // lines queued before any writer thread ran are still written
  EXPECT_EQ(messages_of(log_text()).size(), 128'000u);
}

TEST_F(LogDir, FlushAndStopWritesEverythingQueuedThenIgnoresEvents) {
  Logger logger(options(true), console_.console());
  ASSERT_TRUE(logger.start_writer().ok());
  for (int i = 0; i < 1000; ++i) emit(logger, Level::kInfo, kServerTarget, "m" + std::to_string(i));
  // No flush() comes first: stopping alone must drain the queue.
  logger.flush_and_stop();
  EXPECT_EQ(messages_of(log_text()).size(), 1000u);
  emit(logger, Level::kError, kServerTarget, "after stop");
  // A second stop and a flush() without a writer thread must both return instead of waiting for a
  // thread that has ended.
  logger.flush_and_stop();
  logger.flush();
  EXPECT_EQ(messages_of(log_text()).size(), 1000u);
  EXPECT_FALSE(logger.set_filter(LogFilter::parse_or_info("info")).ok());
}

TEST_F(LogDir, ConcurrentEmittersLoseNoLine) {
  Logger logger(options(true), console_.console());
  ASSERT_TRUE(logger.start_writer().ok());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // Releases the four threads together so that their emits really overlap. Their 8000 lines fit in
  // the default queue even if the writer takes none, so a missing line cannot be an ordinary drop.
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; the other captures are references, valid
    // because all threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        emit(logger, Level::kInfo, kServerTarget, "t" + std::to_string(t) + " " + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  logger.flush();
  const auto msgs = messages_of(log_text());
  ASSERT_EQ(msgs.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Each thread's lines keep their order.
  std::vector<int> next(kThreads, 0);
  // Lines of different threads may interleave freely, so next holds one expected counter per
  // thread. The index comes from a single digit, which works for at most 10 threads. An "UNPARSED"
  // line starts with 'U' and ends the test before it can be used as an index.
  for (const std::string& m : msgs) {
    ASSERT_EQ(m[0], 't') << m;
    const int t = m[1] - '0';
    EXPECT_EQ(m, "t" + std::to_string(t) + " " + std::to_string(next[t]++));
  }
}

TEST_F(LogDir, SizeLimitStopsLoggingWithOneAlert) {
  fs::create_directories(dir_ / "logs");
  // The limit of 1 MB is 1'048'576 bytes, which leaves 76. The first event has 200 bytes of
  // message alone, and even "short" makes a line of about 91 bytes with its prefix. The file must
  // therefore keep its exact size, without a partial line.
  std::ofstream(dir_ / "logs" / "vorndb.log") << std::string(1'048'500, 'o');
  Logger logger(options(true, "info", 1), console_.console());
  ASSERT_TRUE(logger.start_writer().ok());
  emit(logger, Level::kInfo, kServerTarget, std::string(200, 'x'));
  emit(logger, Level::kInfo, kServerTarget, "short");
  logger.flush();
  EXPECT_EQ(fs::file_size(dir_ / "logs" / "vorndb.log"), 1'048'500u);
  // Reaching the limit clears the shared enabled flag, and two refused lines still give just one
  // alert.
  EXPECT_FALSE(logger.control()->enabled.load());
  EXPECT_EQ(console_.err(), std::vector<std::string>{
                                "LOGGING ALERT: Log file size limit (1 MB) reached. Logging disabled."});
}

// Watcher fixture: a configuration file whose content is "level enabled max_mb" (or anything
// else for a parse error), read by the reload function.
class WatcherTest : public LogDir {
 protected:
  // The base SetUp must run first, because config_ is built from the directory it creates. The
  // file has to exist before a watcher starts, so that the first write in a test counts as a
  // change.
  void SetUp() override {
    LogDir::SetUp();
    config_ = (dir_ / "vorndb.toml").string();
    write_config("info 1 50");
  }

  void write_config(const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement. Were it still open
    // at utimensat, the later write would overwrite the modification time set there.
    std::ofstream(config_, std::ios::trunc) << text;
    // Move the modification time forward by a whole second each time, so every change is
    // "later" regardless of the file system's timestamp granularity.
    ++mtime_;
    const struct timespec times[2] = {{mtime_, 0}, {mtime_, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, config_.c_str(), times, 0), 0);
  }

  // Starts from options(false) so the log directory stays set, then overwrites the three values
  // read. "not a config" yields level "not" and then fails to read "a" as an integer, which gives
  // the error. A word such as "loud" is accepted here; judging the level is left to the filter.
  Result<LoggingOptions> reload() const {
    std::ifstream in(config_);
    LoggingOptions o = options(false);
    int enabled = 0;
    if (!(in >> o.level >> enabled >> o.max_log_size_mb)) {
      return Error{ErrorCode::kInvalidArgument, "expected level, enabled and size"};
    }
    o.enabled = enabled != 0;
    return o;
  }

  // The callbacks keep references to the fixture and the logger, so both must outlive the watcher.
  ConfigWatcher::Options watch_options(Logger& logger) {
    ConfigWatcher::Options o;
    o.config_path = config_;
    o.poll_period = 5ms;
    o.reload = [this] { return reload(); };
    o.replace_filter = [&logger](LogFilter f) { return logger.set_filter(std::move(f)); };
    o.console = console_.console();
    return o;
  }

  // Waits for `n` further poll rounds of the watcher.
  static bool wait_rounds(const ConfigWatcher& w, std::uint64_t n) {
    // Counts from the current value: with 4 rounds done and n = 3 it waits for 7. A round under
    // way at the call may be counted, so n = 1 would not prove that a full round followed.
    const std::uint64_t target = w.rounds() + n;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (w.rounds() < target) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::string config_;
  // Advanced by one second before each write, so the first file is stamped 1'700'000'001; the
  // actual clock plays no part.
  time_t mtime_ = 1'700'000'000;
};

constexpr std::string_view kDetected = "CONFIG DETECTED: Reloading logging configuration...";

TEST_F(WatcherTest, LevelChangeTakesEffectWhileRunning) {
  Logger logger(options(true), console_.console());
  ASSERT_TRUE(logger.start_writer().ok());
  auto watcher = ConfigWatcher::start(watch_options(logger), logger.control());
  ASSERT_TRUE(watcher.ok());

  emit(logger, Level::kInfo, kServerTarget, "CONNECT before");
  write_config("warn 1 50");
  // The test relies on this message being printed after the filter was replaced; without the wait,
  // "CONNECT after" could still pass the old info filter.
  ASSERT_TRUE(console_.wait_for("LOGGING: Level updated to 'warn'"));
  emit(logger, Level::kInfo, kServerTarget, "CONNECT after");
  emit(logger, Level::kWarn, kServerTarget, "BLOCK after");
  logger.flush();
  EXPECT_EQ(messages_of(log_text()), (std::vector<std::string>{"CONNECT before", "BLOCK after"}));
  EXPECT_EQ(console_.out(), (std::vector<std::string>{std::string(kDetected),
                                                      "LOGGING: Level updated to 'warn'"}));
  EXPECT_TRUE(console_.err().empty());
}

TEST_F(WatcherTest, AppliesEnabledAndLimitAndReportsBadFiles) {
  Logger logger(options(true), console_.console());
  ASSERT_TRUE(logger.start_writer().ok());
  auto watcher = ConfigWatcher::start(watch_options(logger), logger.control());
  ASSERT_TRUE(watcher.ok());
  // The same control object that the logger and the watcher share, so the checks below see the
  // watcher's changes directly.
  const auto& control = *logger.control();

  write_config("info 0 50");  // switch off
  ASSERT_TRUE(console_.wait_for("LOGGING: Level updated to 'info'", 1));
  EXPECT_FALSE(control.enabled.load());
  emit(logger, Level::kError, kServerTarget, "while off");

  write_config("not a config");  // parse error: state stays
  ASSERT_TRUE(console_.wait_for("CONFIG ERROR: Failed to parse vorndb.toml: expected level, enabled and size"));
  EXPECT_FALSE(control.enabled.load());

  write_config("loud 1 7");  // unparsable level: reported as read, info applies
  ASSERT_TRUE(console_.wait_for("LOGGING: Level updated to 'loud'"));
  EXPECT_TRUE(control.enabled.load());
  // 7 MB is stored as 7'340'032 bytes: the limit changes in the running logger, without reopening
  // it.
  EXPECT_EQ(control.max_bytes.load(), 7u * 1'048'576u);
  emit(logger, Level::kDebug, kServerTarget, "debug after loud");
  emit(logger, Level::kInfo, kServerTarget, "info after loud");

  // Touching the file without changing it reloads again.
  write_config("loud 1 7");
  // Asks for the second occurrence, since the first is already recorded and would end the wait at
  // once.
  ASSERT_TRUE(console_.wait_for("LOGGING: Level updated to 'loud'", 2));

  logger.flush();
  EXPECT_EQ(messages_of(log_text()), std::vector<std::string>{"info after loud"});
  // Four detections but three updates: the unparsable file is announced on this stream too, while
  // its error goes to the other one.
  EXPECT_EQ(console_.out(),
            (std::vector<std::string>{std::string(kDetected), "LOGGING: Level updated to 'info'",
                                      std::string(kDetected), std::string(kDetected),
                                      "LOGGING: Level updated to 'loud'", std::string(kDetected),
                                      "LOGGING: Level updated to 'loud'"}));
}

TEST_F(WatcherTest, DeletedOrUnchangedFileIsSkippedSilently) {
  Logger logger(options(true), console_.console());
  ASSERT_TRUE(logger.start_writer().ok());
  auto watcher = ConfigWatcher::start(watch_options(logger), logger.control());
  ASSERT_TRUE(watcher.ok());
  // The file as it was at start is the baseline, so polling it must not trigger a reload.
  ASSERT_TRUE(wait_rounds(**watcher, 3));  // unchanged file
  fs::remove(config_);
  ASSERT_TRUE(wait_rounds(**watcher, 3));  // no file
  EXPECT_TRUE(console_.out().empty());
  EXPECT_TRUE(console_.err().empty());

  write_config("error 1 50");  // comes back: picked up
  ASSERT_TRUE(console_.wait_for("LOGGING: Level updated to 'error'"));
}

TEST_F(WatcherTest, ReportsAFilterThatCannotBeReplaced) {
  Logger logger(options(true), console_.console());
  ASSERT_TRUE(logger.start_writer().ok());
  auto watcher = ConfigWatcher::start(watch_options(logger), logger.control());
  ASSERT_TRUE(watcher.ok());
  // Stops only the logger. The watcher keeps polling, and its next set_filter call returns the
  // error expected below.
  logger.flush_and_stop();
  write_config("warn 1 50");
  ASSERT_TRUE(console_.wait_for("Failed to reload log level: the log sink has been shut down"));
  // wait_for() searches both streams, so this check shows that the failure went to the error
  // stream and that no "Level updated" was claimed.
  EXPECT_EQ(console_.out(), std::vector<std::string>{std::string(kDetected)});
}

TEST_F(WatcherTest, StopEndsTheThreadAtOnce) {
  Logger logger(options(true), console_.console());
  auto o = watch_options(logger);
  // With a period this long, a stop() that did not interrupt the wait would hang the test. Zero
  // rounds also shows that the watcher waits one period before its first poll.
  o.poll_period = std::chrono::hours(1);
  auto watcher = ConfigWatcher::start(std::move(o), logger.control());
  ASSERT_TRUE(watcher.ok());
  (*watcher)->stop();  // returns without waiting for the hour
  EXPECT_EQ((*watcher)->rounds(), 0u);
}

// The process-wide sink; one installation per process, so everything about it is in one test.
TEST_F(WatcherTest, InitInstallsTheProcessWideSink) {
  // These are the free functions, which find no installed logger yet and must return without
  // effect.
  EXPECT_FALSE(enabled(Level::kError, kServerTarget));
  log_event(Level::kError, kServerTarget, "before init: ignored");

  WatchOptions watch;
  watch.config_path = config_;
  watch.poll_period = 5ms;
  watch.reload = [this] { return reload(); };
  auto guard = init(options(true), std::move(watch), console_.console());
  ASSERT_TRUE(guard.ok()) << guard.error().message;
  ASSERT_TRUE(fs::exists(dir_ / "logs" / "vorndb.log"));

  WatchOptions again;
  // The reload function is needed even here: init checks it first and would return
  // kInvalidArgument before reaching the check for an installed sink.
  again.reload = [this] { return reload(); };
  const auto second = init(options(true), std::move(again), console_.console());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, ErrorCode::kAlreadyExists);

  EXPECT_TRUE(enabled(Level::kInfo, kServerTarget));
  EXPECT_FALSE(enabled(Level::kDebug, kServerTarget));
  // Must stay directly above the log_event call, with nothing in between: the call's default
  // argument records its own line, and the check at the end looks for that number in the file.
  const int line = __LINE__ + 1;
  log_event(Level::kInfo, kServerTarget, "VORNDB starting", {{"port", 8888}});
  write_config("warn 1 50");
  ASSERT_TRUE(console_.wait_for("LOGGING: Level updated to 'warn'"));
  EXPECT_FALSE(enabled(Level::kInfo, kServerTarget));
  log_event(Level::kInfo, kServerTarget, "filtered out");

  // The move leaves *guard with null pointers, so its later destruction stops nothing.
  LogGuard moved = std::move(*guard);  // moving the guard keeps the sink running
  log_event(Level::kWarn, kEngineTarget, "still running");
  // The installed logger is never freed and its console callbacks point into this fixture, so it
  // has to be stopped before the test ends.
  moved.flush_and_stop();
  log_event(Level::kError, kServerTarget, "after stop: ignored");

  const std::string text = log_text();
  EXPECT_EQ(messages_of(text),
            (std::vector<std::string>{"VORNDB starting port=8888", "still running"}));
  EXPECT_NE(text.find(" vorndb: src/logging/logger_test.cpp:" + std::to_string(line) + ": "),
            std::string::npos)
      << text;
}

// A client's text in a log field: short, and unable to close its quotes and fake what follows.
TEST(UntrustedField, CutsAndEscapesAClientsText) {
  // Kept in a string of its own so the byte counts in the cases stay visible: 63 + 2 + 1 = 66 and
  // 62 + 2 + 1 = 65.
  const std::string e_acute = "\xC3\xA9";  // two bytes
  struct Case {
    std::string text;
    std::string want;
  };
  // The count in the suffix is the size of the input, not of the part removed. With 63 letters
  // before the two-byte character, the cut at 64 lands on its second byte and moves back to 63;
  // with 62 letters the character ends exactly at 64 and is kept. Exactly 64 bytes get no suffix.
  const Case cases[] = {
      {"admin", "admin"},
      {"", ""},
      {"x' from 10.0.0.1:5", "x\\' from 10.0.0.1:5"},
      {"a\\b", "a\\\\b"},
      {std::string(64, 'u'), std::string(64, 'u')},
      {std::string(65, 'u'), std::string(64, 'u') + "...(65 bytes)"},
      {std::string(10'485'760, 'u'), std::string(64, 'u') + "...(10485760 bytes)"},
      // A character across the cut is left out whole.
      {std::string(63, 'u') + e_acute + "z", std::string(63, 'u') + "...(66 bytes)"},
      {std::string(62, 'u') + e_acute + "z", std::string(62, 'u') + e_acute + "...(65 bytes)"},
  };
  for (const Case& c : cases) {
    // The label is cut to 80 bytes so that a failure of the 10 MB case does not print its whole
    // input.
    EXPECT_EQ(untrusted_field(c.text), c.want) << c.text.substr(0, 80);
  }
}

}  // namespace
}  // namespace vorndb::logging
