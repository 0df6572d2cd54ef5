/*
 * Checks which changes outlast a simulated power loss and which calls fail when a fault is armed,
 * on real files in a temporary directory made for each test. The fixture makes the fault file
 * system the current one, so calls through file_system() pass through it. Tests then change files
 * with or without syncs, call power_loss() or arm a fault, and compare the text left on disk.
 */
#include "types/fault_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "types/file_util.h"

namespace vorndb {
namespace {

namespace stdfs = std::filesystem;

class FaultFileSystemTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directory.
    root_ = (stdfs::temp_directory_path() /
             ("vorndb_faultfs_" + std::to_string(::getpid()) + "_" +
              testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    // Written before the fault file system exists, so its first scan takes "old" as durable
    // content.
    write_raw("kept", "old");
    fs_.emplace(root_);
    scope_.emplace(*fs_);
  }
  void TearDown() override {
    // The scope points at the object in fs_, so the previous file system has to be back in place
    // before that object is destroyed.
    scope_.reset();
    fs_.reset();
    stdfs::remove_all(root_);
  }
  void write_raw(const std::string& name, const std::string& text) {
    ASSERT_TRUE(write_file_atomic(root_ + "/" + name, text));
  }
  std::string text(const std::string& name) {
    auto bytes = read_file(root_ + "/" + name);
    if (!bytes) return "<missing>";
    return std::string(bytes->begin(), bytes->end());
  }
  // Appends through the current file system; syncs the file when asked.
  void append(const std::string& name, const std::string& data, bool sync) {
    const int fd = file_system().open((root_ + "/" + name).c_str(),
                                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // A failed ASSERT leaves only this helper; the test is marked as failed, but its body goes on.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(file_system().write(fd, data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    if (sync) {
      ASSERT_EQ(file_system().fsync(fd), 0);
    }
    ASSERT_EQ(file_system().close(fd), 0);
  }

  std::string root_;
  std::optional<FaultFileSystem> fs_;
  std::optional<ScopedFileSystem> scope_;
};

TEST_F(FaultFileSystemTest, PowerLossKeepsOnlyWhatWasSynced) {
  append("kept", "+synced", true);
  append("kept", "+lost", false);
  append("new-unsynced-dir-entry", "data", true);  // content synced, its entry not
  ASSERT_TRUE(sync_dir(root_ + "/.."));             // not its directory: no effect
  fs_->power_loss();
  EXPECT_EQ(text("kept"), "old+synced");
  EXPECT_EQ(text("new-unsynced-dir-entry"), "<missing>");

  // Both syncs are needed: the file's own makes the bytes durable, the directory's makes the name
  // durable.
  append("durable", "data", true);
  ASSERT_TRUE(sync_dir(root_));
  fs_->power_loss();
  EXPECT_EQ(text("durable"), "data");
}

TEST_F(FaultFileSystemTest, RenameWithoutDirectorySyncIsUndone) {
  append("tmp", "new", true);
  // The rename takes the old "kept" off the disk, yet the directory's durable entry still names
  // its id, whose content "old" is written back. "tmp" was never a durable entry and is removed.
  ASSERT_EQ(file_system().rename((root_ + "/tmp").c_str(), (root_ + "/kept").c_str()), 0);
  EXPECT_EQ(text("kept"), "new");
  fs_->power_loss();
  EXPECT_EQ(text("kept"), "old");
  EXPECT_EQ(text("tmp"), "<missing>");

  // write_file_atomic syncs the directory: its result survives.
  ASSERT_TRUE(write_file_atomic(root_ + "/kept", std::string("newer")));
  fs_->power_loss();
  EXPECT_EQ(text("kept"), "newer");
}

TEST_F(FaultFileSystemTest, NewDirectoriesNeedTheirParentSynced) {
  ASSERT_TRUE(create_dirs(root_ + "/made/inner"));
  // A bare mkdir leaves the root's durable entries as they were, so the new name is dropped,
  // unlike the directories made by create_dirs().
  ASSERT_EQ(file_system().mkdir((root_ + "/raw").c_str(), 0700), 0);  // after the last sync
  fs_->power_loss();
  EXPECT_FALSE(stdfs::exists(root_ + "/raw"));
  EXPECT_TRUE(stdfs::is_directory(root_ + "/made/inner"));
}

// Directories keep their identity through renames: a swapped-in directory survives with the
// entries synced inside it under its old name, once the parent is synced.
TEST_F(FaultFileSystemTest, DirectorySwapIsDurableOnlyWithItsParentSynced) {
  ASSERT_TRUE(create_dirs(root_ + "/db"));
  ASSERT_TRUE(write_file_atomic(root_ + "/db/f", std::string("old")));
  ASSERT_TRUE(create_dirs(root_ + "/.db.copy"));
  ASSERT_TRUE(write_file_atomic(root_ + "/.db.copy/f", std::string("new")));
  // Both names now hold a directory with the other's id. Without a sync of the root, each is
  // removed and rebuilt from the entries of the id it had before.
  ASSERT_EQ(file_system().exchange((root_ + "/.db.copy").c_str(), (root_ + "/db").c_str()), 0);
  EXPECT_EQ(text("db/f"), "new");
  fs_->power_loss();
  EXPECT_EQ(text("db/f"), "old");  // the swap was never made durable

  ASSERT_TRUE(write_file_atomic(root_ + "/.db.copy/f", std::string("new")));
  ASSERT_EQ(file_system().exchange((root_ + "/.db.copy").c_str(), (root_ + "/db").c_str()), 0);
  ASSERT_TRUE(sync_dir(root_));
  fs_->power_loss();
  EXPECT_EQ(text("db/f"), "new");
  // The exchange works both ways, so the former directory must survive under the other name.
  EXPECT_EQ(text(".db.copy/f"), "old");
}

TEST_F(FaultFileSystemTest, TornTailKeepsAPrefixOfTheUnsyncedBytes) {
  // Appends nothing; the sync alone sets "old" as the durable content.
  append("kept", "", true);
  append("kept", "0123456789", false);
  fs_->power_loss(/*keep_torn_tails=*/true, /*seed=*/7);
  const std::string after = text("kept");
  // The three durable bytes come before the first change, so no cut can take them; the result has
  // 3 to 13 bytes whatever the seed.
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after, std::string("old0123456789").substr(0, after.size()));
}

// Overwrites in place (a preallocated log) tear too: every outcome is the new bytes up to some
// point and the durable ones after it, never a byte from elsewhere; over many seeds both ends
// (nothing kept, everything kept) occur.
TEST_F(FaultFileSystemTest, TornOverwriteKeepsNewBytesUpToAPointAndOldOnesAfter) {
  const std::string durable = "AAAAAAAAAAAAAAAA";
  // Bytes 12 to 15 are equal in both strings, which leaves a gap between the two changed ranges.
  const std::string written = "AAAAbbbbbbbbAAAAcc";  // overwrites 4..11, appends 16..17
  bool saw_old = false;
  bool saw_new = false;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    ASSERT_TRUE(write_file_atomic(root_ + "/f", durable));
    ASSERT_TRUE(sync_dir(root_));
    const int fd = file_system().open((root_ + "/f").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(file_system().pwrite(fd, written.data() + 4, 8, 4), 8);
    ASSERT_EQ(file_system().pwrite(fd, written.data() + 16, 2, 16), 2);
    file_system().close(fd);
    fs_->power_loss(/*keep_torn_tails=*/true, seed);
    const std::string after = text("f");
    // Works the cut out from the result. Beyond 16 bytes the size is the cut; otherwise the run of
    // b's from 4 ends at it, so "AAAAbb" followed by ten A's gives 6. Cuts from 12 to 16 look
    // alike and all read as 12, which gives the same expected text.
    const std::size_t cut = after.size() > durable.size() ? after.size() : [&] {
      std::size_t at = 4;
      while (at < 12 && after[at] == 'b') ++at;
      return at;
    }();
    EXPECT_EQ(after, written.substr(0, cut) + (cut < durable.size() ? durable.substr(cut) : ""));
    // The cut is one of the 15 points from 4 to 18; 4 gives the durable text and 18 the written
    // one, so 60 seeds leave ample room for both.
    saw_old = saw_old || after == durable;
    saw_new = saw_new || after == written;
  }
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new);
}

TEST_F(FaultFileSystemTest, ChosenCallFailsAndCrashStopsEveryLaterChange) {
  // Only writes count, so the open inside append() does not; its write is the first and the "2"
  // below is the second.
  fs_->fail_at(2, ENOSPC, FaultFileSystem::kWrite);
  append("a", "1", false);
  const int fd = file_system().open((root_ + "/a").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(file_system().write(fd, "2", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(file_system().write(fd, "3", 1), 1);  // only the chosen call fails
  file_system().close(fd);
  EXPECT_TRUE(fs_->triggered());
  EXPECT_EQ(text("a"), "13");

  // Arming again clears triggered() and restarts the count, now over syncs only.
  fs_->crash_at(1, FaultFileSystem::kSync);
  append("b", "x", false);  // no sync yet: goes through
  EXPECT_FALSE(fs_->triggered());
  const int fd2 = file_system().open((root_ + "/b").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd2, 0);
  EXPECT_EQ(file_system().fsync(fd2), -1);
  EXPECT_EQ(file_system().write(fd2, "y", 1), -1);  // after the crash nothing changes
  // Closing must still work after the crash, because power_loss() refuses to run with descriptors
  // open.
  EXPECT_EQ(file_system().close(fd2), 0);
  EXPECT_EQ(file_system().open((root_ + "/c").c_str(), O_WRONLY | O_CREAT, 0600), -1);
  EXPECT_EQ(text("b"), "x");  // reads still work
}

TEST_F(FaultFileSystemTest, ShortWriteWritesPartOfTheBytes) {
  fs_->fail_at(1, ENOSPC, FaultFileSystem::kWrite, /*short_write=*/true);
  const int fd = file_system().open((root_ + "/s").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The open is not a write call, so this is the first one counted: half of 6 bytes is written and
  // 3 is returned.
  EXPECT_EQ(file_system().write(fd, "abcdef", 6), 3);
  file_system().close(fd);
  EXPECT_EQ(text("s"), "abc");
}

}  // namespace
}  // namespace vorndb
