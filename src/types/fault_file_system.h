// FaultFileSystem: the file system of storage tests (never linked into the programs). It
// passes every call to the POSIX one and, on request:
//   - fails one chosen call with a chosen errno (counting, from the last arm, only the calls of
//     the kinds asked for); a failed write can be short instead: half of it is written and
//     that count returned, as a full disk does;
//   - crashes at a chosen call: that call and every later one that would change a file fail
//     with EIO, as if the process had stopped there (reads still work);
//   - simulates power loss (power_loss()): every file and directory under the root is put back
//     to what was durable. A file's durable content is what it held at its last fsync or
//     fdatasync (a file never synced is empty); a directory's durable entries are those it had
//     at its last fsync. So a new file or directory whose parent was not synced after it was
//     made vanishes, and a rename not followed by a sync of its directory is undone (the old
//     file's durable content comes back under the name). With `keep_torn_tails`, a file that
//     did not shrink since its last sync keeps its changed bytes (appended or overwritten) up
//     to a pseudo-random point and its durable bytes after it, as writes reaching the device in
//     file order until the power went would; a file truncated since its last sync (ftruncate,
//     O_TRUNC) tears only where it grew past its durable content, which it must still begin
//     with.
//
// Only paths under the root (and descriptors opened for them) are counted and tracked; other
// calls pass through untouched. Everything under the root when the object is made counts as
// durable. Files are told apart by a generation given when they are created (inode numbers are
// reused). Thread-safe: one mutex guards the bookkeeping; it is never held across a real call
// that can block for long (a sync).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "types/file_system.h"

namespace vorndb {

class FaultFileSystem final : public FileSystem {
 public:
  // Kinds of calls, for counting and for choosing the failing one.
  enum Op : unsigned {
    kOpenRead = 1u << 0,   // open without write access
    kOpenWrite = 1u << 1,  // open with write access, O_CREAT or O_TRUNC
    kRead = 1u << 2,       // read, pread
    kWrite = 1u << 3,      // write, pwrite
    kSync = 1u << 4,       // fsync, fdatasync
    kTruncate = 1u << 5,   // ftruncate
    kRename = 1u << 6,
    kUnlink = 1u << 7,
    kMkdir = 1u << 8,
    kStat = 1u << 9,  // stat, fstat
  };
  static constexpr unsigned kChanging =
      kOpenWrite | kWrite | kSync | kTruncate | kRename | kUnlink | kMkdir;
  static constexpr unsigned kReading = kOpenRead | kRead | kStat;
  static constexpr unsigned kAll = kChanging | kReading;

  // `real_syncs`: pass fsync and fdatasync on to the device too. Off by default: power loss is
  // simulated from the bookkeeping alone, and tests that walk hundreds of failure points run
  // much faster without waiting for the device.
  explicit FaultFileSystem(std::string root, bool real_syncs = false);
  ~FaultFileSystem() override;

  // Calls of the kinds in `ops` made since the last arm or reset.
  std::uint64_t calls(unsigned ops = kChanging) const;
  // Forgets counts and any armed failure or crash.
  void reset();
  // The `n`th call (1-based, from now) of a kind in `ops` fails with `err`; with `short_write`
  // a write writes half its bytes (at least one) and returns that count instead of failing.
  void fail_at(std::uint64_t n, int err, unsigned ops = kChanging, bool short_write = false);
  // The `n`th call (1-based, from now) of a kind in `ops`, and every later changing call, fail
  // with EIO.
  void crash_at(std::uint64_t n, unsigned ops = kChanging);
  // Whether the armed failure or crash has happened.
  bool triggered() const;
  // Puts the tree under the root back to its durable state (see above). Every descriptor
  // opened through this object must be closed first. Afterwards the tree counts as durable and
  // no failure is armed.
  void power_loss(bool keep_torn_tails = false, std::uint32_t seed = 1);

  int open(const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buf, std::size_t n) override;
  ssize_t pread(int fd, void* buf, std::size_t n, off_t offset) override;
  ssize_t write(int fd, const void* buf, std::size_t n) override;
  ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t offset) override;
  int fsync(int fd) override;
  int fdatasync(int fd) override;
  int ftruncate(int fd, off_t length) override;
  int fchmod(int fd, mode_t mode) override;
  int fstat(int fd, struct stat* st) override;
  int stat(const char* path, struct stat* st) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int mkdir(const char* path, mode_t mode) override;
  int exchange(const char* a, const char* b) override;

 private:
  // Files and directories are told apart by a generation given when they are made (inode
  // numbers are reused), so a renamed file or directory keeps its durable state.
  using FileId = std::uint64_t;
  struct Entry {
    FileId id = 0;
    bool directory = false;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  struct Tracked {
    FileId id = 0;
    bool directory = false;
  };

  // What happens to a counted call: go ahead, fail with errno, or write short.
  enum class Verdict { kProceed, kFail, kShort };
  // Starts counting afresh for a new armed failure over calls of the kinds in `ops`.
  void arm_locked(unsigned ops);
  Verdict count_locked(unsigned op, int* err);
  // Counts a call on a descriptor opened through this object (others pass); errno is set
  // when the verdict is kFail.
  Verdict check_fd(unsigned op, int fd);
  // Counts a call on a path under the root; true, with errno set, when it must fail.
  bool refuse_path(unsigned op, const char* path);
  bool under_root(const std::string& path) const;
  std::string normal(const char* path) const;
  FileId new_id_locked(ino_t inode, bool directory);
  FileId id_of_locked(ino_t inode, bool directory);
  int sync_call(int fd, bool data_only);
  void sync_file(int fd, FileId id);
  void sync_directory(int fd, FileId id);
  // The durable entries of directory `dir` (identity `id`), as they are now; files recursively.
  void snapshot_tree_locked(const std::string& dir, FileId id);
  void restore_tree(const std::string& dir, FileId id, bool keep_torn_tails, std::mt19937& rng);

  const std::string root_;
  const bool real_syncs_;
  mutable std::mutex mu_;  // guards every member below
  std::map<int, Tracked> fds_;
  std::map<ino_t, FileId> inode_ids_;              // live files and directories by inode
  std::map<FileId, std::string> durable_content_;  // files
  std::set<FileId> cut_since_sync_;  // files truncated (ftruncate, O_TRUNC) since their last sync
  std::map<FileId, std::map<std::string, Entry>> durable_entries_;  // directories
  FileId root_id_ = 0;
  FileId next_id_ = 1;
  std::uint64_t counted_ = 0;  // calls of armed_ops_ since the last arm/reset
  std::map<unsigned, std::uint64_t> per_op_;  // calls per kind since the last arm/reset
  std::optional<std::uint64_t> fail_at_;
  int fail_errno_ = 0;
  bool short_write_ = false;
  std::optional<std::uint64_t> crash_at_;
  unsigned armed_ops_ = kChanging;
  bool crashed_ = false;
  bool triggered_ = false;
};

}  // namespace vorndb
