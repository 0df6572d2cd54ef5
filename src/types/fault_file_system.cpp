/*
 * Puts a counting layer in front of the POSIX calls, so that a chosen call under one root can
 * fail, and keeps a model of what a power cut would leave behind. An open ties its descriptor to a
 * file id through the inode; a sync then replaces that id's durable content or entries;
 * power_loss() rewrites the tree from this model and builds the model anew by a scan. Calls on
 * paths and on descriptors meet in count_locked(), which decides the outcome. The _locked methods
 * and restore_tree() expect mu_ to be held already, as it is not recursive.
 */
#include "types/fault_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace vorndb {
namespace {

namespace stdfs = std::filesystem;

// The whole content of the file open as `fd` (whatever its access mode), read through a
// descriptor of its own.
std::string content_of_fd(int fd) {
  // Opening the /proc link gives a new open file description, so a write-only descriptor can be
  // read and the caller's file offset does not move.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const int in = ::open(proc.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("FaultFileSystem: cannot reopen descriptor " + proc);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(in);
  return out;
}

std::string content_of_path(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A path that cannot be opened gives an empty string, the same result as an empty file.
  if (fd < 0) return {};
  std::string out = content_of_fd(fd);
  ::close(fd);
  return out;
}

// Truncates an existing file in place, so it keeps its inode; the mode matters only when the file
// has to be created.
void write_whole(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("FaultFileSystem: cannot restore " + path);
  std::size_t done = 0;
  // A write may take fewer bytes than asked: of 10 bytes, if the first call takes 4, the next
  // starts at offset 4 with 6 left. Empty content skips the loop and leaves an empty file.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("FaultFileSystem: cannot restore " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Names in `dir` (without "." and ".."), each with whether it is a directory and its inode.
struct Listed {
  bool directory = false;
  ino_t inode = 0;
};
std::map<std::string, Listed> list_dir(const std::string& dir) {
  std::map<std::string, Listed> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // The lookup is relative to the open directory, so it holds even if that directory is renamed
    // meanwhile. Links are not followed, and being neither directory nor regular file they are
    // left out of the result.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[name] = Listed{true, st.st_ino};
    } else if (S_ISREG(st.st_mode)) {
      out[name] = Listed{false, st.st_ino};
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace

FaultFileSystem::FaultFileSystem(std::string root, bool real_syncs)
    : root_(stdfs::absolute(root).lexically_normal().string()), real_syncs_(real_syncs) {
  std::error_code ec;
  // The error code is not looked at here: if no root came of it, the stat below fails and the
  // constructor throws.
  stdfs::create_directories(root_, ec);
  std::scoped_lock lock(mu_);
  struct stat st {};
  if (::stat(root_.c_str(), &st) != 0) throw std::runtime_error("FaultFileSystem: no root");
  // No directory entry leads to the root, so its id is kept in root_id_ as the starting point for
  // restore_tree().
  root_id_ = new_id_locked(st.st_ino, true);
  snapshot_tree_locked(root_, root_id_);
}

FaultFileSystem::~FaultFileSystem() = default;

// Works on the text alone and resolves no links. The standard normal form keeps a trailing slash,
// which has to go for comparisons with root_: "/t/db/../x/" becomes "/t/x".
std::string FaultFileSystem::normal(const char* path) const {
  std::string p = stdfs::absolute(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool FaultFileSystem::under_root(const std::string& path) const {
  if (path == root_) return true;
  // The slash test keeps out siblings that share the prefix: with root "/t/db", "/t/db/f" is
  // inside and "/t/dbx" is not.
  return path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0 &&
         path[root_.size()] == '/';
}

std::uint64_t FaultFileSystem::calls(unsigned ops) const {
  std::scoped_lock lock(mu_);
  std::uint64_t n = 0;
  for (const auto& [op, count] : per_op_) {
    if ((op & ops) != 0) n += count;
  }
  return n;
}

// Leaves the durable state and armed_ops_ alone. With both targets empty, counted_ may go on
// rising without any effect.
void FaultFileSystem::reset() {
  std::scoped_lock lock(mu_);
  counted_ = 0;
  per_op_.clear();
  fail_at_.reset();
  crash_at_.reset();
  crashed_ = false;
  triggered_ = false;
}

// Does not touch fail_at_, crash_at_ or crashed_: a target still pending is matched against the
// new count and kinds, and a crash lasts until reset() or power_loss().
void FaultFileSystem::arm_locked(unsigned ops) {
  counted_ = 0;
  per_op_.clear();
  armed_ops_ = ops;
  triggered_ = false;
}

void FaultFileSystem::fail_at(std::uint64_t n, int err, unsigned ops, bool short_write) {
  std::scoped_lock lock(mu_);
  arm_locked(ops);
  fail_at_ = n;
  fail_errno_ = err;
  short_write_ = short_write;
}

void FaultFileSystem::crash_at(std::uint64_t n, unsigned ops) {
  std::scoped_lock lock(mu_);
  arm_locked(ops);
  crash_at_ = n;
}

bool FaultFileSystem::triggered() const {
  std::scoped_lock lock(mu_);
  return triggered_;
}

FaultFileSystem::Verdict FaultFileSystem::count_locked(unsigned op, int* err) {
  ++per_op_[op];
  // Tested before the armed kinds, so after a crash a changing call fails whatever kinds were
  // asked for, and counted_ no longer moves for it.
  if (crashed_ && (op & kChanging) != 0) {
    *err = EIO;
    return Verdict::kFail;
  }
  if ((op & armed_ops_) == 0) return Verdict::kProceed;
  ++counted_;
  if (fail_at_ && counted_ == *fail_at_) {
    triggered_ = true;
    // Clearing the target makes the failure happen once. With n = 2 over writes, the first write
    // proceeds, the second fails and the third proceeds again.
    fail_at_.reset();
    *err = fail_errno_;
    // A short result exists only for writes; if the chosen call is of another kind, it fails with
    // the errno even when short_write_ is set.
    return short_write_ && op == kWrite ? Verdict::kShort : Verdict::kFail;
  }
  if (crash_at_ && counted_ == *crash_at_) {
    triggered_ = true;
    crashed_ = true;
    crash_at_.reset();
    *err = EIO;
    return Verdict::kFail;
  }
  return Verdict::kProceed;
}

// Overwriting the inode's mapping is what copes with reused inode numbers: the new file gets its
// own id, while the old id's durable state stays for a durable directory entry that still names
// it.
FaultFileSystem::FileId FaultFileSystem::new_id_locked(ino_t inode, bool directory) {
  const FileId id = next_id_++;
  inode_ids_[inode] = id;
  // Nothing of a new file or directory is durable before it is synced.
  if (directory) {
    durable_entries_[id].clear();
  } else {
    durable_content_[id].clear();
  }
  return id;
}

// An inode not seen before gets a fresh id with nothing durable, so a file that was made without
// passing through open() is restored as empty unless it is synced.
FaultFileSystem::FileId FaultFileSystem::id_of_locked(ino_t inode, bool directory) {
  const auto it = inode_ids_.find(inode);
  return it != inode_ids_.end() ? it->second : new_id_locked(inode, directory);
}

void FaultFileSystem::snapshot_tree_locked(const std::string& dir, FileId id) {
  std::map<std::string, Entry> entries;
  for (const auto& [name, listed] : list_dir(dir)) {
    const std::string path = dir + "/" + name;
    const FileId child = new_id_locked(listed.inode, listed.directory);
    if (listed.directory) {
      snapshot_tree_locked(path, child);
    } else {
      // Replaces the empty content that new_id_locked() has just recorded.
      durable_content_[child] = content_of_path(path);
    }
    entries[name] = Entry{child, listed.directory};
  }
  durable_entries_[id] = std::move(entries);
}

void FaultFileSystem::sync_file(int fd, FileId id) {
  std::string content = content_of_fd(fd);
  std::scoped_lock lock(mu_);
  durable_content_[id] = std::move(content);
  // The new baseline already includes the cut, so later changes are compared with it without the
  // stricter rule for truncated files.
  cut_since_sync_.erase(id);
}

void FaultFileSystem::sync_directory(int fd, FileId id) {
  // Listed through the descriptor: the directory may have been renamed since it was opened.
  const auto listing = list_dir("/proc/self/fd/" + std::to_string(fd));
  std::scoped_lock lock(mu_);
  std::map<std::string, Entry> entries;
  for (const auto& [name, listed] : listing) {
    // Looking ids up by inode lets a renamed file bring its synced content to the new name.
    // Syncing the directory does not make the files' content durable: an entry whose file was
    // never synced comes back empty.
    entries[name] = Entry{id_of_locked(listed.inode, listed.directory), listed.directory};
  }
  durable_entries_[id] = std::move(entries);
}

// Works in two passes: first it removes what must not survive under its name, then it creates or
// rewrites each durable entry, going down into directories.
void FaultFileSystem::restore_tree(const std::string& dir, FileId id, bool keep_torn_tails,
                                   std::mt19937& rng) {
  const std::map<std::string, Entry> durable = durable_entries_[id];
  std::error_code ec;
  std::set<std::string> same_file;  // names whose file now is the durable entry's file
  for (const auto& [name, listed] : list_dir(dir)) {
    const auto known = inode_ids_.find(listed.inode);
    // Tearing makes sense only if the name still holds the same file. After an unsynced rename
    // over it the ids differ, and the old durable content is written back whole.
    if (const auto it = durable.find(name); it != durable.end() && !listed.directory &&
                                            known != inode_ids_.end() &&
                                            known->second == it->second.id) {
      same_file.insert(name);
    }
    const auto it = durable.find(name);
    // A directory with another id is removed and rebuilt from its own entries, which undoes an
    // unsynced swap. A regular file with another id can stay, because write_whole() replaces its
    // content.
    if (it == durable.end() || it->second.directory != listed.directory ||
        (listed.directory && inode_ids_.count(listed.inode) != 0 &&
         inode_ids_[listed.inode] != it->second.id)) {
      stdfs::remove_all(dir + "/" + name, ec);
    }
  }
  for (const auto& [name, entry] : durable) {
    const std::string path = dir + "/" + name;
    if (entry.directory) {
      stdfs::create_directory(path, ec);
      restore_tree(path, entry.id, keep_torn_tails, rng);
      continue;
    }
    std::string content = durable_content_[entry.id];
    if (keep_torn_tails && same_file.count(name) != 0) {
      // The bytes written since the sync reach the device in file order up to a random point:
      // the new bytes before it, the durable ones after it.
      // A file cut since (O_TRUNC, ftruncate) gave its old blocks up: only appends tear.
      const std::string now = content_of_path(path);
      const bool cut_since_sync = cut_since_sync_.count(entry.id) != 0;
      // A file that is now shorter gets its durable content whole. With durable "old", a file cut
      // and rewritten as "oldest" may tear, but one rewritten as "newer" may not.
      if (now.size() >= content.size() &&
          (!cut_since_sync || now.compare(0, content.size(), content) == 0)) {
        std::size_t first_change = 0;
        while (first_change < content.size() && now[first_change] == content[first_change]) {
          ++first_change;
        }
        if (first_change < now.size()) {
          // Both ends are included: the lowest point gives the durable content and the highest
          // gives the present one. For durable "old" and present "old0123456789" the range is 3 to
          // 13, and a cut at 5 leaves "old01".
          std::uniform_int_distribution<std::size_t> cut(first_change, now.size());
          const std::size_t at = cut(rng);
          content = now.substr(0, at) + (at < content.size() ? content.substr(at) : "");
        }
      }
    }
    write_whole(path, content);
  }
}

void FaultFileSystem::power_loss(bool keep_torn_tails, std::uint32_t seed) {
  std::scoped_lock lock(mu_);
  // Tracked descriptors carry ids that are dropped below, so the check comes before anything on
  // disk is changed.
  if (!fds_.empty()) {
    throw std::logic_error("FaultFileSystem: power_loss with " + std::to_string(fds_.size()) +
                           " descriptors still open");
  }
  // Directories are walked in name order, so the same seed on the same tree gives the same cuts.
  std::mt19937 rng(seed);
  restore_tree(root_, root_id_, keep_torn_tails, rng);
  // Restored files can sit on new inodes, so the old mapping is useless. next_id_ is not set back,
  // and ids stay unique for the object's lifetime.
  inode_ids_.clear();
  durable_content_.clear();
  durable_entries_.clear();
  cut_since_sync_.clear();
  struct stat st {};
  if (::stat(root_.c_str(), &st) != 0) throw std::runtime_error("FaultFileSystem: no root");
  root_id_ = new_id_locked(st.st_ino, true);
  snapshot_tree_locked(root_, root_id_);
  counted_ = 0;
  per_op_.clear();
  fail_at_.reset();
  crash_at_.reset();
  // triggered_ is kept, so a test can still ask after the power loss whether its failure point was
  // reached.
  crashed_ = false;
}

int FaultFileSystem::open(const char* path, int flags, mode_t mode) {
  const std::string p = normal(path);
  if (!under_root(p)) return ::open(path, flags, mode);
  // O_RDONLY is zero on Linux and cannot be tested as a bit, so a read-only open is one with none
  // of these flags.
  const bool writes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
  std::scoped_lock lock(mu_);
  int err = 0;
  if (count_locked(writes ? kOpenWrite : kOpenRead, &err) != Verdict::kProceed) {
    errno = err;
    return -1;
  }
  struct stat before {};
  // The inode alone cannot tell a new file from a deleted one whose number came back. Without this
  // look beforehand, a new file could inherit the durable content of the old one.
  const bool existed = ::lstat(p.c_str(), &before) == 0;
  const int fd = ::open(path, flags, mode);
  if (fd < 0) return fd;
  const int saved = errno;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    const bool directory = S_ISDIR(st.st_mode);
    const FileId id =
        existed ? id_of_locked(st.st_ino, directory) : new_id_locked(st.st_ino, directory);
    fds_[fd] = Tracked{id, directory};
    // A file that was just created has empty durable content, so it needs no mark.
    if (existed && (flags & O_TRUNC) != 0) cut_since_sync_.insert(id);
  }
  errno = saved;
  return fd;
}

int FaultFileSystem::close(int fd) {
  {
    std::scoped_lock lock(mu_);
    // Forgotten before the real close: once the number is free, another thread's open may get it,
    // and erasing afterwards would drop that new entry. Closing is never counted and works after a
    // crash.
    fds_.erase(fd);
  }
  return ::close(fd);
}

FaultFileSystem::Verdict FaultFileSystem::check_fd(unsigned op, int fd) {
  std::scoped_lock lock(mu_);
  if (fds_.count(fd) == 0) return Verdict::kProceed;
  int err = 0;
  const Verdict verdict = count_locked(op, &err);
  if (verdict == Verdict::kFail) errno = err;
  return verdict;
}

bool FaultFileSystem::refuse_path(unsigned op, const char* path) {
  if (!under_root(normal(path))) return false;
  std::scoped_lock lock(mu_);
  int err = 0;
  if (count_locked(op, &err) != Verdict::kFail) return false;
  errno = err;
  return true;
}

ssize_t FaultFileSystem::read(int fd, void* buf, std::size_t n) {
  if (check_fd(kRead, fd) == Verdict::kFail) return -1;
  return ::read(fd, buf, n);
}

ssize_t FaultFileSystem::pread(int fd, void* buf, std::size_t n, off_t offset) {
  if (check_fd(kRead, fd) == Verdict::kFail) return -1;
  return ::pread(fd, buf, n, offset);
}

ssize_t FaultFileSystem::write(int fd, const void* buf, std::size_t n) {
  const Verdict verdict = check_fd(kWrite, fd);
  if (verdict == Verdict::kFail) return -1;
  // A single byte is not halved, since zero bytes would be no progress; 6 becomes 3 and 5 becomes
  // 2.
  if (verdict == Verdict::kShort && n > 1) n /= 2;
  return ::write(fd, buf, n);
}

ssize_t FaultFileSystem::pwrite(int fd, const void* buf, std::size_t n, off_t offset) {
  const Verdict verdict = check_fd(kWrite, fd);
  if (verdict == Verdict::kFail) return -1;
  if (verdict == Verdict::kShort && n > 1) n /= 2;
  return ::pwrite(fd, buf, n, offset);
}

int FaultFileSystem::fsync(int fd) { return sync_call(fd, false); }

int FaultFileSystem::fdatasync(int fd) { return sync_call(fd, true); }

int FaultFileSystem::sync_call(int fd, bool data_only) {
  if (check_fd(kSync, fd) == Verdict::kFail) return -1;
  std::optional<Tracked> tracked;
  {
    std::scoped_lock lock(mu_);
    // Copied out under the lock, so that a real sync can run without holding it.
    if (const auto it = fds_.find(fd); it != fds_.end()) tracked = it->second;
  }
  if (!tracked || real_syncs_) {
    const int rc = data_only ? ::fdatasync(fd) : ::fsync(fd);
    // A real sync that fails returns before the durable state is touched.
    if (rc != 0 || !tracked) return rc;
  }
  if (tracked->directory) {
    sync_directory(fd, tracked->id);
  } else {
    sync_file(fd, tracked->id);
  }
  return 0;
}

int FaultFileSystem::ftruncate(int fd, off_t length) {
  if (check_fd(kTruncate, fd) == Verdict::kFail) return -1;
  {
    std::scoped_lock lock(mu_);
    // Growing lengths are marked too; such a file tears only while it still begins with its
    // durable content.
    if (const auto it = fds_.find(fd); it != fds_.end()) cut_since_sync_.insert(it->second.id);
  }
  return ::ftruncate(fd, length);
}

// Neither counted nor refused after a crash; modes are not part of the durable state.
int FaultFileSystem::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

int FaultFileSystem::fstat(int fd, struct stat* st) {
  if (check_fd(kStat, fd) == Verdict::kFail) return -1;
  return ::fstat(fd, st);
}

int FaultFileSystem::stat(const char* path, struct stat* st) {
  if (refuse_path(kStat, path)) return -1;
  return ::stat(path, st);
}

// Only the destination decides whether the call is counted. No id needs updating, because the
// inode moves with the file and the next sync of the directory records the new names.
int FaultFileSystem::rename(const char* from, const char* to) {
  if (refuse_path(kRename, to)) return -1;
  return ::rename(from, to);
}

int FaultFileSystem::exchange(const char* a, const char* b) {
  if (refuse_path(kRename, b)) return -1;
  return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

// The durable entry stays until the directory is synced, so a power loss before that brings the
// file back.
int FaultFileSystem::unlink(const char* path) {
  if (refuse_path(kUnlink, path)) return -1;
  return ::unlink(path);
}

int FaultFileSystem::mkdir(const char* path, mode_t mode) {
  if (refuse_path(kMkdir, path)) return -1;
  const int rc = ::mkdir(path, mode);
  struct stat st {};
  if (rc == 0 && under_root(normal(path)) && ::stat(path, &st) == 0) {
    std::scoped_lock lock(mu_);
    // A fresh id is needed at once: the parent's sync looks up by inode and could otherwise find
    // the id of a deleted directory with the same number.
    new_id_locked(st.st_ino, true);  // nothing inside it is durable yet
  }
  return rc;
}

}  // namespace vorndb
