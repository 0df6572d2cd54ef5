/*
 * Lines pass from write through an in-memory buffer to the descriptor, and the shared LogControl
 * decides whether each is taken at all. Write checks the enabled flag, then the size limit, then
 * whether a file is open, so a disabled or full log never triggers an open. Flush, sync, reopening
 * and destruction all drain the same buffer.
 */
#include "logging/managed_log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "types/file_util.h"

namespace vorndb::logging {

ManagedLogWriter::ManagedLogWriter(std::string path, std::shared_ptr<LogControl> control,
                                   Console console)
    : path_(std::move(path)), control_(std::move(control)), console_(std::move(console)) {
  buffer_.reserve(kWriteBufferBytes);
}

ManagedLogWriter::~ManagedLogWriter() { close_file(); }

void ManagedLogWriter::close_file() {
  if (fd_ < 0) return;
  (void)flush_buffer();
  ::close(fd_);
  fd_ = -1;
}

void ManagedLogWriter::open_file() {
  // The new descriptor is obtained before the old one is closed, so a failed open returns with fd_
  // and the buffer untouched.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    console_.print_err("LOGGING ERROR: Failed to open log file: " + errno_text(errno));
    return;
  }
  // Draining the old buffer must precede fstat, or the measured length would miss those bytes.
  close_file();
  fd_ = fd;
  struct stat st {};
  if (::fstat(fd_, &st) == 0) control_->current_size.store(static_cast<std::uint64_t>(st.st_size));
}

Status ManagedLogWriter::write_fd(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{ErrorCode::kIo, errno_text(errno)};
    }
    if (n == 0) return Error{ErrorCode::kIo, "failed to write whole buffer"};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status ManagedLogWriter::flush_buffer() {
  if (buffer_.empty() || fd_ < 0) return {};
  Status st = write_fd(buffer_);
  buffer_.clear();  // on failure the buffered lines are lost rather than retried forever
  return st;
}

Result<std::size_t> ManagedLogWriter::write(std::string_view line) {
  const std::size_t n = line.size();
  if (!control_->enabled.load()) return n;
  const std::uint64_t limit = control_->max_bytes.load();
  const std::uint64_t size = control_->current_size.load();
  // Comparing the remaining room avoids overflow in size + n; testing size > limit first keeps the
  // unsigned subtraction from wrapping.
  if (size > limit || limit - size < n) {
    control_->enabled.store(false);
    console_.print_err("LOGGING ALERT: Log file size limit (" + std::to_string(limit / kBytesPerMb) +
                       " MB) reached. Logging disabled.");
    return n;
  }
  if (fd_ < 0) {
    open_file();
    return std::size_t{0};
  }
  Status st;
  // Flushing before a write-through keeps lines in order.
  if (buffer_.size() + n > kWriteBufferBytes) st = flush_buffer();
  if (st) {
    if (n >= kWriteBufferBytes) {
      st = write_fd(line);
    } else {
      buffer_.append(line);
    }
  }
  if (!st) {
    console_.print_err("LOGGING ERROR: Write failed: " + st.error().message);
    return std::move(st).error();
  }
  // Bytes count once accepted, even while still buffered.
  control_->current_size.fetch_add(n);
  return n;
}

Status ManagedLogWriter::flush() {
  Status st = flush_buffer();
  if (!st) console_.print_err("LOGGING ERROR: Write failed: " + st.error().message);
  return st;
}

Status ManagedLogWriter::sync() {
  if (Status st = flush(); !st) return st;
  if (fd_ >= 0 && ::fdatasync(fd_) != 0) return Error{ErrorCode::kIo, errno_text(errno)};
  return {};
}

}  // namespace vorndb::logging
