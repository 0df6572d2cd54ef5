// Small file-system helpers shared by every subsystem that persists files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

#include "types/result.h"

namespace vorndb {

// Reads a whole file. kNotFound when it does not exist, kUnavailable when the process is out
// of descriptors or memory (io_error_code), kIo on other failures.
Result<std::vector<std::uint8_t>> read_file(const std::string& path);

// The error code of a failed file call's errno: kUnavailable for a shortage of descriptors or
// memory, which says nothing about the file; kIo otherwise.
ErrorCode io_error_code(int err);

// Replaces `path` atomically with `bytes`: writes a temporary file beside it, syncs it, renames
// it over the old file and syncs the directory. A crash at any moment leaves either the old or
// the new content, never a truncated file. A failure after the rename (the directory sync) is
// given too: the new content is then in place but may not survive power loss. `mode` is the permission of the new file (before the
// process umask, except that 0600 files are always created 0600).
Status write_file_atomic(const std::string& path, std::span<const std::uint8_t> bytes,
                         mode_t mode = 0644);
Status write_file_atomic(const std::string& path, std::string_view text, mode_t mode = 0644);

// Creates `dir` and its missing parents (like mkdir -p), each durably (its parent directory
// synced after the entry was made).
Status create_dirs(const std::string& dir);

// Syncs a directory so that renames and new entries inside it are durable.
Status sync_dir(const std::string& dir);

// The operating system's text for errno `err`.
std::string errno_text(int err);

}  // namespace vorndb
