// System catalog: the names of all databases and the user accounts of the server.
//
// Files directly inside the data directory:
//   "system.cat"  record encoding of the list of database names, no header:
//                 u64 count N, then N strings (u64 byte length, UTF-8 bytes), little-endian.
//                 Bytes after the last name are ignored.
//   "users.json"  JSON array of {"username": ..., "password_hash": ...} objects (keys in that
//                 order), pretty-printed with two-space indentation, LF line ends, no final LF;
//                 "[]" when empty. Permission bits 0600: it holds password hashes.
// On reading users.json, whitespace around the array and unknown keys are allowed; a missing or
// repeated "username"/"password_hash", a value that is not a string, or trailing text make the
// whole file unreadable.
//
// Invariants:
// - Both files are replaced atomically, so a crash leaves the old or the new content.
// - A file that exists but cannot be read or decoded counts as empty, and is moved aside to
//   "<name>.corrupt" before it would be rewritten, so no database name or account is destroyed
//   silently.
// - The account "admin" can never be dropped.
//
// Not thread-safe: the server holds the single instance behind one mutex, and every operation
// runs with that mutex held, so rewrites of the two files never interleave.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/catalog.h"
#include "types/result.h"

namespace vorndb {

inline constexpr std::string_view kSystemCatalogFile = "system.cat";
inline constexpr std::string_view kUsersFile = "users.json";
inline constexpr std::string_view kAdminUser = "admin";

struct UserRecord {
  std::string username;
  std::string password_hash;  // PHC string (catalog/password.h)

  friend bool operator==(const UserRecord&, const UserRecord&) = default;
};

// The bytes of system.cat for `dbs`.
std::vector<std::uint8_t> encode_database_names(const std::vector<std::string>& dbs);
// Decodes system.cat; kEndOfData or kCorruption when the bytes are not a list of names.
Result<std::vector<std::string>> decode_database_names(std::span<const std::uint8_t> bytes);

// The text of users.json for `records`. Fails only for text that is not valid UTF-8.
Result<std::string> encode_users(const std::vector<UserRecord>& records);
// Parses users.json; nullopt when the text is not a valid account list.
std::optional<std::vector<UserRecord>> decode_users(std::string_view text);

class SystemCatalog {
 public:
  // Opens the catalog of `data_dir` (created with its parents when missing). Reads system.cat
  // and users.json; whatever cannot be read counts as empty. When no account "admin" exists it
  // is created with `admin_password`; when that is absent or empty no account is created (the
  // server checks this before start-up with admin_account_missing). system.cat is not written.
  SystemCatalog(std::string data_dir, const std::optional<std::string>& admin_password);

  // True when users.json of `data_dir` holds no readable account "admin", i.e. opening the
  // catalog has to create it.
  static bool admin_account_missing(const std::string& data_dir);

  // Writes `dbs` to system.cat.
  Status save();
  // Appends `name` to `dbs` (unless it is already there: then nothing happens), creates the
  // directory "<data_dir>/<name>" and saves. A name that is not valid UTF-8 is refused.
  Status add_db(const std::string& name);
  // Exact, case-sensitive.
  bool db_exists(std::string_view name) const;

  // Adds an account with a fresh Argon2id hash of `password`, rewriting users.json from the
  // accounts the file holds. kInvalidArgument for an empty password and kAlreadyExists when
  // `username` exists, both with nothing changed. The account is known in memory only once the
  // file holding it is durable; a failed write gives kIo and leaves the account unknown, in
  // memory and (after the old list is written back when the failure came after the replace) in
  // the file.
  Status create_user(const std::string& username, std::string_view password);
  // The two steps of create_user, for a caller that holds the catalog lock only for the
  // second: the hash costs one Argon2 evaluation (tens of milliseconds), and logins copy
  // stored hashes under that lock. hash_new_password gives kInvalidArgument for an empty
  // password; add_user stores `hash` (from hash_new_password) as create_user does.
  static Result<std::string> hash_new_password(std::string_view password);
  Status add_user(const std::string& username, std::string hash);
  // Removes every account `username` from users.json, then from memory. kNotFound when unknown
  // or when `username` is "admin"; kIo, with the account kept, when the file cannot be written.
  Status drop_user(std::string_view username);
  // True only when `username` exists and `password` verifies against its stored hash, using the
  // parameters named in the stored string. Costs one Argon2 evaluation, also for an unknown
  // user (see verify_password_or_decoy).
  bool check_auth(std::string_view username, std::string_view password) const;
  // A copy of the stored hash of `username`; nullopt when there is no such account. The server
  // copies it under the catalog lock and verifies outside it.
  std::optional<std::string> password_hash(std::string_view username) const;

  // The accounts in users.json; empty when it cannot be read or parsed.
  std::vector<UserRecord> load_users_from_file() const;
  // Replaces users.json with `records` (permission bits 0600, also for an existing file).
  Status save_users_to_file(const std::vector<UserRecord>& records) const;

  const std::string& data_dir() const { return data_dir_; }
  // User name to password hash.
  const std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>& users() const {
    return users_;
  }

  // Names of all databases, in the order they were added. Dropping a database removes its name
  // here directly and then calls save().
  std::vector<std::string> dbs;

 private:
  // kDamaged: read but not decodable (set aside before a rewrite). kUnreadable: the read
  // failed; nothing is known about the file, so it is neither set aside nor rewritten.
  enum class FileState { kMissing, kReadable, kDamaged, kUnreadable };
  std::vector<UserRecord> load_users(FileState* state) const;
  std::string file_path(std::string_view name) const;
  // Moves a damaged users.json aside before it is rewritten.
  Status keep_damaged_users(FileState state) const;
  // Writes `records` as the new users.json; on failure writes `before` back (the failure may
  // have come after the file was replaced) and gives the first error.
  Status replace_users(const std::vector<UserRecord>& records,
                       const std::vector<UserRecord>& before) const;

  std::string data_dir_;
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> users_;
  // system.cat existed but could not be read or decoded; it is kept aside before the next save.
  bool damaged_system_cat_ = false;
  // Why the database list could not be read, when it could not: save() then refuses.
  std::optional<std::string> unreadable_system_cat_;
};

}  // namespace vorndb
