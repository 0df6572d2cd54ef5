// Recursive directory copies and the replace-by-swap of backup and restore (see backup.h).
#include "storage/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "types/file_system.h"
#include "types/file_util.h"

namespace vorndb {
namespace {

namespace fs = std::filesystem;

Error os_error(int err) { return Error{ErrorCode::kIo, errno_text(err)}; }

Error os_error(const std::error_code& ec) {
  return Error{ErrorCode::kIo, ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) file_system().close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close error (a delayed write error on some file systems).
  int close() {
    const int rc = file_system().close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status copy_file(const std::string& from, const std::string& to) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  Fd in(file_system().open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.get() < 0) return os_error(errno);
  struct stat st {};
  if (file_system().fstat(in.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) {
    return Error{ErrorCode::kIo, "Not a regular file: " + from};
  }
  // Created private, then given the source's bits: never wider than the source, whatever the
  // umask, and never readable by others while a secret is being copied.
  Fd out(file_system().open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                            0600));
  if (out.get() < 0) return os_error(errno);
  std::vector<char> buf(1 << 18);
  for (;;) {
    const ssize_t n = file_system().read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w =
          file_system().write(out.get(), buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      done += static_cast<std::size_t>(w);
    }
  }
  if (file_system().fchmod(out.get(), st.st_mode & 07777) != 0) return os_error(errno);
  if (file_system().fsync(out.get()) != 0) return os_error(errno);
  if (out.close() != 0) return os_error(errno);
  return {};
}

std::string parent_of(const std::string& path) {
  const fs::path p = fs::path(path).parent_path();
  return p.empty() ? std::string(".") : p.string();
}

std::string name_of(const std::string& path) {
  fs::path p(path);
  if (!p.has_filename()) p = p.parent_path();  // "a/b/" names b
  return p.filename().string();
}

// True when `inner` is `outer` or lies below it (after resolving both).
bool contains(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

std::string unique_sibling(const std::string& destination, std::string_view what) {
  static std::atomic<std::uint64_t> counter{0};
  return parent_of(destination) + "/." + name_of(destination) + "." + std::string(what) + "-" +
         std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Copies `source` beside `destination`, then swaps the copy into its place.
Status replace_with_copy(const std::string& source, const std::string& destination,
                         std::string_view missing_prefix, bool* swapped,
                         const StagedCheck& check = {}) {
  *swapped = false;
  struct stat st {};
  if (file_system().stat(source.c_str(), &st) != 0) {
    return Error{ErrorCode::kNotFound, std::string(missing_prefix) + source};
  }
  std::error_code ec;
  const fs::path src_real = fs::weakly_canonical(source, ec);
  if (ec) return os_error(ec);
  const fs::path dst_real = fs::weakly_canonical(destination, ec);
  if (ec) return os_error(ec);
  if (contains(src_real, dst_real) || contains(dst_real, src_real)) {
    return Error{ErrorCode::kInvalidArgument,
                 "Cannot copy " + source + " to " + destination + ": one lies inside the other"};
  }

  const std::string parent = parent_of(destination);
  if (Status s = create_dirs(parent); !s) return s;
  const std::string staged = unique_sibling(destination, "copy");
  remove_quietly(staged);
  if (Status s = copy_dir_all(source, staged); !s) {
    remove_quietly(staged);
    return s;
  }
  if (check) {
    if (Status s = check(staged); !s) {
      remove_quietly(staged);
      return s;
    }
  }

  struct stat dst_st {};
  if (::lstat(destination.c_str(), &dst_st) != 0) {
    if (errno != ENOENT) {
      const int err = errno;
      remove_quietly(staged);
      return os_error(err);
    }
    if (file_system().rename(staged.c_str(), destination.c_str()) != 0) {
      const int err = errno;
      remove_quietly(staged);
      return os_error(err);
    }
    // Not durable without its directory: put the copy out of the way again and fail.
    if (Status synced = sync_dir(parent); !synced) {
      if (file_system().rename(destination.c_str(), staged.c_str()) == 0) {
        remove_quietly(staged);
      } else {
        *swapped = true;
      }
      return synced;
    }
    return {};
  }

  // Swap atomically: afterwards `staged` names the old destination.
  std::string old = staged;
  bool exchanged = true;
  if (file_system().exchange(staged.c_str(), destination.c_str()) != 0) {
    exchanged = false;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      const int err = errno;
      remove_quietly(staged);
      return os_error(err);
    }
    // No atomic exchange on this file system: move the old one aside, then the copy in.
    old = unique_sibling(destination, "old");
    if (file_system().rename(destination.c_str(), old.c_str()) != 0) {
      const int err = errno;
      remove_quietly(staged);
      return os_error(err);
    }
    if (file_system().rename(staged.c_str(), destination.c_str()) != 0) {
      const int err = errno;
      // Best effort: the failure is reported either way, and the database's folder only
      // disappears if the old one cannot come back either.
      if (file_system().rename(old.c_str(), destination.c_str()) == 0) {
        remove_quietly(staged);
      } else {
        *swapped = true;
      }
      return os_error(err);
    }
  }
  // The swap is durable only with its directory. Without that, put the old destination back
  // (what power loss could also bring back) and fail, so that what callers see and what
  // survives agree.
  if (Status synced = sync_dir(parent); !synced) {
    bool back = false;
    if (exchanged) {
      back = file_system().exchange(old.c_str(), destination.c_str()) == 0;
    } else if (file_system().rename(destination.c_str(), staged.c_str()) == 0) {
      back = file_system().rename(old.c_str(), destination.c_str()) == 0;
      // Never leave the name empty: the copy goes back in place when the old one cannot.
      if (!back) (void)file_system().rename(staged.c_str(), destination.c_str());
    }
    if (back) {
      remove_quietly(exchanged ? old : staged);
      (void)sync_dir(parent);  // best effort: either state is whole
    } else {
      *swapped = true;
    }
    return synced;
  }
  // The new copy is in place; the old one is only garbage now. A failure to remove it leaves
  // a hidden directory behind but does not undo the completed copy.
  remove_quietly(old);
  return {};
}

}  // namespace

Status copy_dir_all(const std::string& source, const std::string& destination) {
  if (Status s = create_dirs(destination); !s) return s;
  DIR* dir = ::opendir(source.c_str());
  if (dir == nullptr) return os_error(errno);
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{dir};

  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return os_error(errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string from = source + "/" + std::string(name);
    const std::string to = destination + "/" + std::string(name);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return os_error(errno);
    if (S_ISDIR(st.st_mode)) {
      if (Status s = copy_dir_all(from, to); !s) return s;
    } else if (Status s = copy_file(from, to); !s) {
      return s;
    }
  }
  if (Status s = sync_dir(destination); !s) return s;
  return {};
}

Status backup_database(const std::string& source, const std::string& destination) {
  bool swapped = false;
  return replace_with_copy(source, destination, "Source DB not found: ", &swapped);
}

Status restore_database(const std::string& backup, const std::string& destination,
                        bool* swapped, const StagedCheck& check) {
  bool ignored = false;
  return replace_with_copy(backup, destination, "Backup not found: ",
                           swapped != nullptr ? swapped : &ignored, check);
}

}  // namespace vorndb
