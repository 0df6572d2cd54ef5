// Helpers of the definition statements (handle_ddl in commands.h): the metadata file of database
// and backup folders, folder sizes, and the rules for backup names.
//
// File "db_info.json" in a database or backup folder: one JSON object with the string members
// name, created_at, db_type, engine_version, description, in that order, pretty-printed with
// two-space indentation and no final line break, e.g.
//   {
//     "name": "shop",
//     "created_at": "2024-03-05 14:07:09",
//     "db_type": "Backup",
//     "engine_version": "VornDB v12.0",
//     "description": "Snapshot of shop"
//   }
// The file is replaced atomically. A reader accepts any object holding the five members as
// strings (other members ignored); anything else is unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/result.h"

namespace vorndb::sql {

inline constexpr std::string_view kDbInfoFile = "db_info.json";
inline constexpr std::string_view kEngineVersion = "VornDB v12.0";
inline constexpr std::string_view kDbTypeStandard = "Standard";
inline constexpr std::string_view kDbTypeBackup = "Backup";

struct DBMetaData {
  std::string name;
  std::string created_at;  // local time, "%Y-%m-%d %H:%M:%S"
  std::string db_type;     // "Standard" or "Backup"
  std::string engine_version;
  std::string description;

  friend bool operator==(const DBMetaData&, const DBMetaData&) = default;
};

// The text of db_info.json. Fails for text that is not valid UTF-8.
Result<std::string> encode_db_metadata(const DBMetaData& meta);
// Parses db_info.json; nullopt when the text is not a readable metadata object.
std::optional<DBMetaData> decode_db_metadata(std::string_view text);
// Reads folder + "/db_info.json"; nullopt when it is missing or unreadable.
std::optional<DBMetaData> read_db_metadata(const std::string& folder);

// Writes folder + "/db_info.json" with created_at = now (local time) and the engine version.
Status create_db_metadata(const std::string& folder, const std::string& name,
                          std::string_view db_type, const std::string& description);

// Total size in bytes of everything below `path`: 0 when `path` is not a directory; entries are
// examined without following symbolic links (a directory is summed, anything else counts its
// own length). The first error listing a directory or reading an entry's metadata is given.
Result<std::uint64_t> get_dir_size(const std::string& path);

// A size as shown by SHOW BACKUPS: bytes / 1024 with two decimals and " KB" ("1.50 KB").
std::string format_backup_size(std::uint64_t bytes);

// True for a name usable as one folder directly inside the data directory: not empty, not "."
// or "..", and without "/", "\" or NUL.
bool is_plain_folder_name(std::string_view name);

// The longest database, table, column or backup name CREATE and BACKUP accept, in bytes of UTF-8.
// Names become file and folder names; a limit this far below the file system's 255 bytes leaves
// room for every suffix (".bin", ".tmp.<pid>.<n>", "_backup_<time>").
inline constexpr std::size_t kMaxNameBytes = 64;
// Backup names are longer: the default one is the database's name with "_backup_<time>" added.
inline constexpr std::size_t kMaxBackupNameBytes = 128;

// Replaces every ill-formed UTF-8 sequence (each maximal ill-formed subpart) by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vorndb::sql
