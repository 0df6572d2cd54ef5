/*
 * Reads whole files, creates directories and replaces files in steps ordered for power loss. A
 * replacement is written to a temporary file, synced, renamed over the target and completed by a
 * sync of the parent directory; the first failing step ends it. Failures become Error values with
 * the errno text, so errno has to be read before another call can overwrite it. The only state
 * kept between calls is the atomic counter behind the temporary names.
 */
#include "types/file_util.h"
#include "types/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace vorndb {
namespace {

// Works on the text alone: "a/b" gives "a", "/a" gives "/", "a" gives ".", and "a/b/" gives "a/b".
// The result is never empty.
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// One write may take fewer bytes than asked, so the loop moves on by what was taken: 10 bytes with
// 4 taken leaves 6 at data + 4. An interrupted call is repeated with the same range. Empty input
// makes no call and succeeds.
Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = file_system().write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{ErrorCode::kIo, errno_text(errno)};
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

ErrorCode io_error_code(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN:
      return ErrorCode::kUnavailable;
    default:
      return ErrorCode::kIo;
  }
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " +
         std::to_string(err) + ")";
}

Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
  const int fd = file_system().open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Error{err == ENOENT ? ErrorCode::kNotFound : io_error_code(err), errno_text(err)};
  }
  std::vector<std::uint8_t> out;
  struct stat st {};
  if (file_system().fstat(fd, &st) == 0 && st.st_size > 0) {
    // Only saves reallocations. The loop below reads until end of file whatever size fstat gave.
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = file_system().read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may change errno.
      const int err = errno;
      file_system().close(fd);
      return Error{io_error_code(err), errno_text(err)};
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  file_system().close(fd);
  return out;
}

Status create_dirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (file_system().stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error{ErrorCode::kIo, dir + " exists and is not a directory"};
  }
  const std::string parent = parent_of(dir);
  // "/" and "." are their own parents, which ends the recursion.
  if (parent != dir) {
    if (Status made = create_dirs(parent); !made) return made;
  }
  if (file_system().mkdir(dir.c_str(), 0777) != 0) {
    if (errno == EEXIST) return {};  // made meanwhile by someone else, who syncs it
    return Error{ErrorCode::kIo, errno_text(errno)};
  }
  // The new entry is durable only with its parent directory. Without that, take it away again:
  // a retry must not find it and take it for durable.
  if (Status synced = sync_dir(parent); !synced) {
    (void)::rmdir(dir.c_str());  // best effort: the failure is reported either way
    return synced;
  }
  return {};
}

Status sync_dir(const std::string& dir) {
  const int fd = file_system().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{ErrorCode::kIo, errno_text(errno)};
  const int rc = file_system().fsync(fd);
  // Saved before close can change it; it has meaning only when rc is not 0.
  const int err = errno;
  file_system().close(fd);
  if (rc != 0) return Error{ErrorCode::kIo, errno_text(err)};
  return {};
}

Status write_file_atomic(const std::string& path, std::span<const std::uint8_t> bytes,
                         mode_t mode) {
  // The process id keeps processes apart and the counter keeps calls within one apart, so
  // concurrent writers of one path use different temporary files.
  static std::atomic<std::uint64_t> counter{0};
  const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." +
                          std::to_string(counter.fetch_add(1));
  const int fd = file_system().open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error{ErrorCode::kIo, errno_text(errno)};
  if (mode == 0600) file_system().fchmod(fd, 0600);  // secrets: never wider, whatever the umask
  Status st = write_all(fd, bytes.data(), bytes.size());
  // Must come before the rename, or the new name could become durable ahead of its bytes.
  if (st && file_system().fsync(fd) != 0) st = Error{ErrorCode::kIo, errno_text(errno)};
  file_system().close(fd);
  if (st && file_system().rename(tmp.c_str(), path.c_str()) != 0) {
    st = Error{ErrorCode::kIo, errno_text(errno)};
  }
  if (!st) {
    // The rename failed or was never tried, so `path` still has its old content and only the
    // temporary file goes.
    file_system().unlink(tmp.c_str());
    return st;
  }
  // Without the directory synced, power loss may bring the old content back: the new content
  // is in place (whole), but not yet durable, and the caller is told so.
  return sync_dir(parent_of(path));
}

Status write_file_atomic(const std::string& path, std::string_view text, mode_t mode) {
  return write_file_atomic(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                          text.size()),
      mode);
}

}  // namespace vorndb
