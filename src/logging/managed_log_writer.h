// The byte sink behind the log queue: appends formatted lines to one file through a 64 KiB
// buffer, and stops writing when the file would exceed its size limit.
//
// The file is opened for appending (created with 0666 before the umask) and never rotated,
// truncated or removed. `current_size` starts at the file's length when it is opened, so the
// limit covers everything the file holds, across restarts.
//
// Not thread-safe: one writer thread owns it. The shared LogControl may be changed by other
// threads at any time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "logging/log_control.h"
#include "types/result.h"

namespace vorndb::logging {

inline constexpr std::size_t kWriteBufferBytes = 65'536;

class ManagedLogWriter {
 public:
  ManagedLogWriter(std::string path, std::shared_ptr<LogControl> control,
                   Console console = Console::standard());
  ~ManagedLogWriter();  // flushes the buffer and closes the file
  ManagedLogWriter(const ManagedLogWriter&) = delete;
  ManagedLogWriter& operator=(const ManagedLogWriter&) = delete;

  // (Re)opens the file for appending. On failure prints
  // "LOGGING ERROR: Failed to open log file: {error}" and leaves the file absent. On success
  // sets current_size to the file's length; a previous file is flushed and closed.
  void open_file();

  // Takes one formatted line of n bytes:
  //   - logging disabled: returns n, writes nothing;
  //   - max_bytes < current_size + n: disables logging, prints
  //     "LOGGING ALERT: Log file size limit ({limit} MB) reached. Logging disabled.", returns n;
  //   - file absent: tries open_file and returns 0 (the line is lost);
  //   - otherwise appends to the buffer and returns n, or prints
  //     "LOGGING ERROR: Write failed: {error}" and returns the error (the line is lost).
  Result<std::size_t> write(std::string_view line);

  // Hands the buffered bytes to the operating system. On failure prints the write-failed
  // message; the buffered bytes are then lost.
  Status flush();
  // flush() and then forces the file's data to disk.
  Status sync();

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  Status write_fd(std::string_view bytes);
  Status flush_buffer();
  void close_file();

  const std::string path_;
  const std::shared_ptr<LogControl> control_;
  const Console console_;
  int fd_ = -1;
  std::string buffer_;  // at most kWriteBufferBytes
};

}  // namespace vorndb::logging
