/*
 * Keeps one process-wide pointer to the file system in use, which starts at an object that hands
 * calls straight to the operating system. Code asks file_system() for it, and a ScopedFileSystem
 * redirects that answer for its lifetime.
 */
#include "types/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace vorndb {
namespace {

class PosixFileSystem final : public FileSystem {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int close(int fd) override { return ::close(fd); }
  ssize_t read(int fd, void* buf, std::size_t n) override { return ::read(fd, buf, n); }
  ssize_t pread(int fd, void* buf, std::size_t n, off_t offset) override {
    return ::pread(fd, buf, n, offset);
  }
  ssize_t write(int fd, const void* buf, std::size_t n) override { return ::write(fd, buf, n); }
  ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t offset) override {
    return ::pwrite(fd, buf, n, offset);
  }
  int fsync(int fd) override { return ::fsync(fd); }
  int fdatasync(int fd) override { return ::fdatasync(fd); }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int stat(const char* path, struct stat* st) override { return ::stat(path, st); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
  int mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
  int exchange(const char* a, const char* b) override {
    // Swaps the two names in one atomic step, and both must exist; a plain rename would replace b.
    // The call is specific to Linux.
    return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
  }
};

PosixFileSystem posix;
// Not an owner. The release on a swap pairs with the acquire in file_system(), so a thread that
// sees the new pointer also sees the object fully built.
std::atomic<FileSystem*> current{&posix};

}  // namespace

FileSystem& posix_file_system() { return posix; }

FileSystem& file_system() { return *current.load(std::memory_order_acquire); }

// Keeping the replaced pointer lets scopes nest, provided they end in reverse order; fs must
// outlive the scope.
ScopedFileSystem::ScopedFileSystem(FileSystem& fs)
    : previous_(current.exchange(&fs, std::memory_order_acq_rel)) {}

ScopedFileSystem::~ScopedFileSystem() { current.store(previous_, std::memory_order_release); }

}  // namespace vorndb
