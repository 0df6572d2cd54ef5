// Rights of accounts on databases, and which database each backup is a copy of.
//
// Three levels, each holding the one below: READ (SELECT, SHOW TABLES, DESCRIBE), WRITE (READ
// and INSERT, UPDATE, DELETE, CREATE/DROP TABLE), ALL (WRITE and DROP DATABASE, BACKUP,
// RESTORE, GRANT/REVOKE on that database). The account "admin" holds every right without an
// entry; nobody else has any right on the database "system".
//
// Rights follow a database, not its name: every database gets an identity when it is created
// (16 random bytes, hex), and every backup records the identity of the database it copies.
// A backup belongs to the database of its recorded name only while that database has the
// identity the backup recorded, so a database dropped and created again under the same name
// (by anyone) does not inherit the old one's backups; those are left to admin. Databases from
// before rights existed have the empty identity, which backups of that time (unrecorded) share.
// A backup of a database the file does not know records "unknown", which matches nothing.
//
// File "rights.json" directly inside the data directory, permission bits 0600, replaced
// atomically (a damaged file is copied aside first, so the file is never missing):
//   {"version": 1,
//    "rights":    [{"user": ..., "database": ..., "right": "READ"|"WRITE"|"ALL"}, ...],
//    "databases": [{"name": ..., "id": ...}, ...],
//    "backups":   [{"name": ..., "database_id": ...}, ...]}
// pretty-printed with two-space indentation, each list sorted by its names. Reading allows
// unknown keys; another version, a missing or wrongly typed member, an unknown right, or a
// repeated (user, database), database or backup makes the file damaged.
//
// A damaged file counts as empty (nobody but admin has a right, no backup belongs to anyone:
// the failure closes, never opens) and is copied to "rights.json.corrupt" before the next
// rewrite. A file that cannot be read also counts as empty, and is never rewritten while that
// lasts (changes then fail), so the rights it holds are not lost.
//
// Upgrade: a data directory written before rights existed has no file. When the caller says
// this is such a directory (open's `upgrade`), every account but admin gets ALL on every
// database but "system" (what worked before keeps working); otherwise a missing file grants
// nothing. Either way the file is written, and open() says what it did, once.
//
// Thread-safe. Lookups (one per statement) take `mu_` shared, for a map lookup only; changes
// are serialised by `write_mu_`, which is held across the file rewrite, and swap the new state
// in under `mu_` once the file is written. Lock order: write_mu_, then mu_. Callers may hold
// the system catalog's mutex or the engine's databases lock while calling in (they come
// first); nothing here calls out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/result.h"

namespace vorndb {

inline constexpr std::string_view kRightsFile = "rights.json";
inline constexpr std::string_view kSystemDatabase = "system";

enum class Right : std::uint8_t { kRead = 1, kWrite = 2, kAll = 3 };

// "READ", "WRITE" or "ALL".
std::string_view right_name(Right right);
// The right named (exactly, upper case) by `name`.
std::optional<Right> right_from_name(std::string_view name);

struct RightEntry {
  std::string user;
  std::string database;
  Right right = Right::kRead;
  friend bool operator==(const RightEntry&, const RightEntry&) = default;
};

// Everything rights.json holds.
struct RightsState {
  // (user, database) -> right; looked up with a pair of views, without copying the names.
  struct KeyLess {
    using is_transparent = void;
    using View = std::pair<std::string_view, std::string_view>;
    static View view(const std::pair<std::string, std::string>& key) {
      return {key.first, key.second};
    }
    static View view(const View& key) { return key; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };
  std::map<std::pair<std::string, std::string>, Right, KeyLess> rights;
  std::map<std::string, std::string, std::less<>> databases;  // name -> identity
  std::map<std::string, std::string, std::less<>> backups;    // name -> database identity
  friend bool operator==(const RightsState&, const RightsState&) = default;
};

// The text of rights.json. Fails only for text that is not valid UTF-8.
Result<std::string> encode_rights(const RightsState& state);
// Parses rights.json; nullopt when the text is not a valid rights file.
std::optional<RightsState> decode_rights(std::string_view text);

class Rights {
 public:
  struct Opened;
  // Reads "<data_dir>/rights.json". When there is none, writes it: `databases` get the empty
  // identity, and with `upgrade` every account of `accounts` but admin gets ALL on each of
  // them but "system".
  static Result<Opened> open(const std::string& data_dir, const std::vector<std::string>& accounts,
                             const std::vector<std::string>& databases, bool upgrade);

  // The right `user` holds on `database`: every right for admin, none on "system" for others.
  std::optional<Right> right_of(std::string_view user, std::string_view database) const;
  bool holds(std::string_view user, std::string_view database, Right needed) const {
    const std::optional<Right> held = right_of(user, database);
    return held && *held >= needed;
  }

  // `user` holds at least `right` on `database` afterwards (a higher right is kept).
  Status grant(const std::string& user, const std::string& database, Right right);
  // REVOKE READ and REVOKE ALL take every right; REVOKE WRITE leaves at most READ.
  Status revoke(const std::string& user, const std::string& database, Right right);
  // Every entry of `user` is removed (DROP USER, and CREATE USER of a name used before).
  Status forget_user(std::string_view user);

  // A database of this name is being created: it gets a fresh identity, nobody's rights on
  // an earlier database of the name carry over, and `creator` (unless absent) holds ALL.
  Status database_created(const std::string& database,
                          const std::optional<std::string>& creator);
  // The database is dropped: its rights and identity go; its backups then belong to nobody.
  Status forget_database(std::string_view database);
  // `backup` now holds a copy of `database` (as it is now).
  Status backup_made(const std::string& backup, std::string_view database);
  // Whether `backup` is a copy of the database now called `database`.
  bool backup_belongs_to(std::string_view backup, std::string_view database) const;

  // The entries, sorted by user then database; only those of `user` when given.
  std::vector<RightEntry> entries(std::optional<std::string_view> user = std::nullopt) const;

 private:
  Rights(std::string path, RightsState state, bool damaged, std::optional<std::string> unreadable)
      : path_(std::move(path)),
        state_(std::move(state)),
        damaged_(damaged),
        unreadable_(std::move(unreadable)) {}
  RightsState copy() const;
  // Applies `edit` to a copy of the state and, when it says it changed something, writes and
  // keeps the result (replace). Holds write_mu_ throughout.
  Status change(const std::function<bool(RightsState&)>& edit);
  // Writes `next` as the file, then makes it the state. Called with write_mu_ held. When the
  // write fails after the file may have been replaced, the state is read back from the file,
  // so what is in memory is what a restart would find.
  Status replace(RightsState next);

  const std::string path_;
  std::mutex write_mu_;  // serialises changes (held across the file rewrite); taken before mu_
  mutable std::shared_mutex mu_;  // guards state_ (never held across file I/O)
  RightsState state_;
  // Guarded by write_mu_: the file is damaged (copied aside before the next rewrite) or could
  // not be read (then never rewritten).
  bool damaged_ = false;
  std::optional<std::string> unreadable_;
};

struct Rights::Opened {
  std::unique_ptr<Rights> rights;
  // The file was damaged and counts as empty until rewritten.
  bool damaged = false;
  // Why the file could not be read, when it could not (it counts as empty, changes fail).
  std::optional<std::string> unreadable;
  // The file did not exist and was written: as an upgrade (how many accounts got ALL on how
  // many databases), or, when it should have existed, granting nothing.
  bool created = false;
  bool upgraded = false;
  std::size_t upgraded_accounts = 0;
  std::size_t upgraded_databases = 0;
};

}  // namespace vorndb
