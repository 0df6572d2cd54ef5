// Whole-directory copies for BACKUP and RESTORE of a database.
//
// backup_database and restore_database never leave a half-copied destination behind: the copy
// is made in a hidden sibling directory ("." + destination name + ".copy-..."), synced, and
// only then swapped in place of the destination (atomically where the file system supports
// it), after which the old destination is removed. A failed copy leaves the destination as it
// was. The operations lock nothing: callers make sure nothing writes the source meanwhile.
#pragma once

#include <functional>
#include <string>

#include "types/result.h"

namespace vorndb {

// Copies the database directory `source` to `destination`, replacing it completely.
// kNotFound "Source DB not found: <source>" when `source` cannot be reached; kInvalidArgument
// when one directory lies inside the other; otherwise failures give the operating system's
// error text.
Status backup_database(const std::string& source, const std::string& destination);

// The same from a backup directory: kNotFound "Backup not found: <backup>" when it cannot be
// reached. `check` (when given) is called with the staged copy before it is swapped in: its
// failure is the restore's, and the database directory is left as it was (a backup this server
// cannot read must never replace a database it can). On failure `swapped` (when given) tells
// whether the destination may hold the copy after all: a failure after the swap that could not
// be undone. Otherwise the database directory is as it was.
using StagedCheck = std::function<Status(const std::string& staged)>;
Status restore_database(const std::string& backup, const std::string& destination,
                        bool* swapped = nullptr, const StagedCheck& check = {});

// Copies `source` recursively into `destination` (created with missing parents): directories
// are recreated, regular files copied with their contents and permission bits (replacing
// files of the same name) and synced to disk. Entries are visited in directory order; the
// first failure stops the copy and gives the operating system's error text, leaving what was
// copied so far. Symbolic links are followed for files and never for directories; any entry
// that is not a regular file or directory is refused.
Status copy_dir_all(const std::string& source, const std::string& destination);

}  // namespace vorndb
