// The file-system calls of everything that persists data. The log, column files, manifests,
// catalogs, indexes and backups make their calls through file_system(), so that a test can put
// another implementation in its place: one that fails any chosen call, or that drops whatever
// was not synced, as power loss would (tests/support: FaultFileSystem).
//
// The calls have the POSIX forms and meanings: the result of the system call, -1 with errno
// set on failure. Reading a directory's entries (opendir) and removing whole trees stay direct:
// they write nothing that must survive.
//
// One file system is current per process. Production uses the POSIX one throughout; a test
// installs another with ScopedFileSystem while no storage work runs, and the previous one is
// current again when that scope ends.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace vorndb {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int open(const char* path, int flags, mode_t mode = 0) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void* buf, std::size_t n) = 0;
  virtual ssize_t pread(int fd, void* buf, std::size_t n, off_t offset) = 0;
  virtual ssize_t write(int fd, const void* buf, std::size_t n) = 0;
  virtual ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t offset) = 0;
  virtual int fsync(int fd) = 0;
  virtual int fdatasync(int fd) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual int stat(const char* path, struct stat* st) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int mkdir(const char* path, mode_t mode) = 0;
  // Swaps the entries `a` and `b` atomically (renameat2 with RENAME_EXCHANGE); fails with
  // EINVAL, ENOSYS or ENOTSUP where the file system cannot.
  virtual int exchange(const char* a, const char* b) = 0;
};

// The system's own calls.
FileSystem& posix_file_system();

// The current file system.
FileSystem& file_system();

// Makes `fs` current for the scope's lifetime. Scopes nest; no storage work may run while one
// begins or ends.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& fs);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

}  // namespace vorndb
