/*
 * These tests drive a real writer against files in a fresh temporary directory and check three
 * things together: what reached the disk, what LogControl holds, and which messages went to the
 * captured console. Each test builds a writer with make and then calls open_file, since
 * construction alone opens nothing. Because accepted lines may sit in the buffer, a test flushes
 * or syncs before it compares file contents, except where the buffering itself is under test.
 */
#include "logging/managed_log_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace vorndb::logging {
namespace {

namespace fs = std::filesystem;

// Console that keeps every message.
struct CapturedConsole {
  std::mutex mu;
  std::vector<std::string> out;
  std::vector<std::string> err;

  // The callbacks capture this, so the CapturedConsole must outlive every writer given its
  // console. The fixture member does, because writers are locals of the test bodies.
  Console console() {
    return Console{[this](std::string_view l) {
                     std::scoped_lock lock(mu);
                     out.emplace_back(l);
                   },
                   [this](std::string_view l) {
                     std::scoped_lock lock(mu);
                     err.emplace_back(l);
                   }};
  }
};

class LogWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vorndb_logwriter_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "vorndb.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call installs a new LogControl, so control_ refers to the most recently made writer. An
  // empty path selects the fixture's own log file.
  std::unique_ptr<ManagedLogWriter> make(bool enabled, std::uint64_t mb, std::string path = {}) {
    control_ = std::make_shared<LogControl>(enabled, mb);
    return std::make_unique<ManagedLogWriter>(path.empty() ? path_ : path, control_,
                                              console_.console());
  }

  // Reads only what is on disk, so lines still in the writer's buffer do not appear.
  std::string file_text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<LogControl> control_;
  CapturedConsole console_;
};

TEST_F(LogWriterTest, DisabledWriterCreatesTheFileButWritesNothing) {
  auto w = make(false, 50);
  w->open_file();
  ASSERT_TRUE(fs::exists(path_));
  const auto n = w->write("line\n");
  ASSERT_TRUE(n.ok());
  // A disabled writer reports the full length, 5 here, so the caller sees the line as handled
  // although current_size stays 0.
  EXPECT_EQ(*n, 5u);
  ASSERT_TRUE(w->flush().ok());
  EXPECT_EQ(fs::file_size(path_), 0u);
  EXPECT_EQ(control_->current_size.load(), 0u);
  EXPECT_TRUE(console_.err.empty());
}

TEST_F(LogWriterTest, AppendsLinesAndCountsTheirBytes) {
  std::ofstream(path_) << "old\n";
  auto w = make(true, 50);
  w->open_file();
  EXPECT_EQ(control_->current_size.load(), 4u);
  ASSERT_TRUE(w->write("a\n").ok());
  ASSERT_TRUE(w->write("bc\n").ok());
  // The 4 bytes found at opening plus 2 and 3 give 9, before anything has been flushed.
  EXPECT_EQ(control_->current_size.load(), 9u);
  ASSERT_TRUE(w->flush().ok());
  EXPECT_EQ(file_text(), "old\na\nbc\n");
}

TEST_F(LogWriterTest, BuffersUpTo64KiBBeforeWriting) {
  auto w = make(true, 50);
  w->open_file();
  const std::string line(1000, 'x');
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(w->write(line).ok());
  EXPECT_EQ(fs::file_size(path_), 0u);  // 65,000 bytes still fit the buffer
  // The 66th line would make 66,000 bytes, over 65,536, so the first 65,000 are flushed and this
  // line alone stays buffered.
  ASSERT_TRUE(w->write(line).ok());
  EXPECT_EQ(fs::file_size(path_), 65'000u);
  const std::string big(70'000, 'y');  // larger than the buffer: written through
  ASSERT_TRUE(w->write(big).ok());
  // The 1,000 buffered bytes go out first, making 66,000, and then the 70,000 are written
  // directly. The buffer is left empty, so the flush below adds nothing.
  EXPECT_EQ(fs::file_size(path_), 136'000u);
  ASSERT_TRUE(w->flush().ok());
  EXPECT_EQ(fs::file_size(path_), 136'000u);
}

TEST_F(LogWriterTest, SizeLimitRefusesTheLineThatWouldExceedIt) {
  // The temporary stream closes at the end of this statement, so its bytes are in the file before
  // open_file measures it.
  std::ofstream(path_) << std::string(1'048'500, 'o');
  auto w = make(true, 1);
  w->open_file();

  // 76 bytes bring the file exactly to the limit: written.
  ASSERT_TRUE(w->write(std::string(75, 'a') + "\n").ok());
  // The room left was 1,048,576 - 1,048,500 = 76, which is not less than the 76 bytes offered, so
  // the line fits.
  EXPECT_EQ(control_->current_size.load(), 1'048'576u);
  EXPECT_TRUE(control_->enabled.load());

  // One more byte would exceed it: refused with one alert, and logging stops.
  const auto n = w->write("b\n");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  EXPECT_FALSE(control_->enabled.load());
  // This line stops at the enabled check, before the limit is compared, which is why only one
  // alert is expected.
  ASSERT_TRUE(w->write("c\n").ok());
  ASSERT_TRUE(w->flush().ok());
  EXPECT_EQ(fs::file_size(path_), 1'048'576u);
  EXPECT_EQ(console_.err, std::vector<std::string>{
                              "LOGGING ALERT: Log file size limit (1 MB) reached. Logging disabled."});
}

TEST_F(LogWriterTest, LimitCountsWhatTheFileAlreadyHolds) {
  // The rows cover both halves of the limit test: 76 bytes of room for a 100-byte line, and
  // 3,000,000 bytes already above 2,097,152, where subtracting would wrap. With a zero limit the
  // room is 0, less than the single byte offered.
  struct Case {
    std::string name;
    std::uint64_t existing;
    std::size_t line;
    std::uint64_t mb;
    bool written;
    std::string alert;
  };
  const Case cases[] = {
      {"100-byte line over a 1,048,500-byte file", 1'048'500, 100, 1, false,
       "LOGGING ALERT: Log file size limit (1 MB) reached. Logging disabled."},
      {"file already over the limit refuses the first line", 3'000'000, 1, 2, false,
       "LOGGING ALERT: Log file size limit (2 MB) reached. Logging disabled."},
      {"zero limit refuses everything", 0, 1, 0, false,
       "LOGGING ALERT: Log file size limit (0 MB) reached. Logging disabled."},
      {"room left", 1'000, 100, 1, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new file and an empty message list; make supplies an enabled control again
    // after the previous case switched it off.
    fs::remove(path_);
    console_.err.clear();
    std::ofstream(path_) << std::string(c.existing, 'o');
    auto w = make(true, c.mb);
    w->open_file();
    const std::string line(c.line, 'l');
    ASSERT_TRUE(w->write(line).ok());
    ASSERT_TRUE(w->flush().ok());
    EXPECT_EQ(fs::file_size(path_), c.existing + (c.written ? c.line : 0));
    EXPECT_EQ(control_->enabled.load(), c.written);
    if (c.alert.empty()) {
      EXPECT_TRUE(console_.err.empty());
    } else {
      EXPECT_EQ(console_.err, std::vector<std::string>{c.alert});
    }
  }
}

TEST_F(LogWriterTest, UnopenableFileIsRetriedOnEachLine) {
  // Opening can create the log file but not its parent directory, so the open fails until the test
  // creates that directory.
  const std::string path = (dir_ / "missing" / "vorndb.log").string();
  auto w = make(true, 50, path);
  w->open_file();
  EXPECT_FALSE(w->is_open());
  const std::string open_error =
      "LOGGING ERROR: Failed to open log file: No such file or directory (os error 2)";
  EXPECT_EQ(console_.err, std::vector<std::string>{open_error});

  const auto lost = w->write("lost\n");
  ASSERT_TRUE(lost.ok());
  EXPECT_EQ(*lost, 0u);
  // The second message comes from the open attempt inside write, not from a failed write.
  EXPECT_EQ(console_.err, (std::vector<std::string>{open_error, open_error}));

  fs::create_directory(dir_ / "missing");
  // The open succeeds here, yet write still returns 0 and drops the line that triggered it; the
  // next line is the first one kept.
  EXPECT_EQ(*w->write("also lost: this write opens the file\n"), 0u);
  EXPECT_TRUE(w->is_open());
  EXPECT_EQ(*w->write("kept\n"), 5u);
  ASSERT_TRUE(w->flush().ok());
  // file_text reads the fixture's default path, so this test reads its own path directly.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "kept\n");
}

TEST_F(LogWriterTest, WriteFailuresAreReportedAndTheLineIsLost) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // This device opens normally but fails every write with a no-space error, which separates write
  // failures from open failures.
  auto w = make(true, 50, "/dev/full");
  w->open_file();
  ASSERT_TRUE(w->is_open());
  const std::string expected = "LOGGING ERROR: Write failed: No space left on device (os error 28)";

  ASSERT_TRUE(w->write("buffered\n").ok());  // taken by the buffer
  EXPECT_FALSE(w->flush().ok());
  EXPECT_EQ(console_.err, std::vector<std::string>{expected});

  // At exactly 65,536 bytes with an empty buffer no flush is needed, but the length meets the
  // write-through threshold, so the error comes back from write itself.
  const auto big = w->write(std::string(kWriteBufferBytes, 'x'));  // goes straight to the file
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code, ErrorCode::kIo);
  EXPECT_EQ(console_.err, (std::vector<std::string>{expected, expected}));
  EXPECT_TRUE(w->flush().ok());  // nothing left over from the failed lines
}

TEST_F(LogWriterTest, ReopeningKeepsAppending) {
  auto w = make(true, 50);
  w->open_file();
  ASSERT_TRUE(w->write("one\n").ok());
  w->open_file();  // flushes and replaces the previous file handle
  ASSERT_TRUE(w->write("two\n").ok());
  // Reopening flushes the first 4 bytes before measuring the file, so the count restarts at 4 and
  // the second line brings it to 8.
  EXPECT_EQ(control_->current_size.load(), 8u);
  ASSERT_TRUE(w->sync().ok());
  EXPECT_EQ(file_text(), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The process mask can only be read by setting it, so the lambda sets 0 and puts the old value
  // back at once.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~[] { const mode_t m = ::umask(0); ::umask(m); return m; }());
}

}  // namespace
}  // namespace vorndb::logging
