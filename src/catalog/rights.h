// Rights of accounts on databases.
//
// Three levels, each holding the one below: READ (SELECT, SHOW TABLES, DESCRIBE), WRITE (READ
// and INSERT, UPDATE, DELETE, CREATE/DROP TABLE), ALL (WRITE and DROP DATABASE, BACKUP,
// RESTORE, GRANT/REVOKE on that database). The account "admin" holds every right without an
// entry; nobody else has any right on the database "system".
//
// File "rights.json" directly inside the data directory, permission bits 0600, replaced
// atomically:
//   {"version": 1, "rights": [{"user": ..., "database": ..., "right": "READ"|"WRITE"|"ALL"}]}
// pretty-printed with two-space indentation, entries sorted by user then database, at most one
// entry per (user, database). Reading allows unknown keys; a version other than 1, a missing or
// wrongly typed member, an unknown right or a repeated (user, database) makes the file damaged.
//
// A damaged file counts as empty (nobody but admin has a right: the failure closes, never
// opens) and is moved aside to "rights.json.corrupt" before the next rewrite. A file that
// cannot be read also counts as empty, and is never rewritten while that lasts (grants then
// fail), so the rights it holds are not lost.
//
// Upgrade: a data directory written before rights existed has no file. open() then gives every
// account but admin ALL on every database but "system" (what worked before keeps working) and
// writes the file; it says so in its outcome, once, since the file exists afterwards.
//
// Thread-safe. Lookups (one per statement) take `mu_` shared, for a map lookup only; changes
// are serialised by `write_mu_`, which is held across the file rewrite, and swap the new map in
// under `mu_` once the file is durable. Lock order: write_mu_, then mu_. Callers may hold the
// system catalog's mutex while calling in (it comes first).
#pragma once

#include <cstdint>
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

// The text of rights.json for `entries` (sorted as the file keeps them). Fails only for text
// that is not valid UTF-8.
Result<std::string> encode_rights(std::vector<RightEntry> entries);
// Parses rights.json; nullopt when the text is not a valid rights file.
std::optional<std::vector<RightEntry>> decode_rights(std::string_view text);

class Rights {
 public:
  struct Opened;
  // Reads "<data_dir>/rights.json". When there is none, writes it: with the upgrade grants for
  // `accounts` on `databases` (admin and "system" are left out).
  static Result<Opened> open(const std::string& data_dir, const std::vector<std::string>& accounts,
                             const std::vector<std::string>& databases);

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
  // Every entry of `user` / on `database` is removed (DROP USER, DROP DATABASE).
  Status forget_user(std::string_view user);
  Status forget_database(std::string_view database);

  // The entries, sorted by user then database; only those of `user` when given.
  std::vector<RightEntry> entries(std::optional<std::string_view> user = std::nullopt) const;

 private:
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
  using Map = std::map<std::pair<std::string, std::string>, Right, KeyLess>;
  Rights(std::string path, Map map, bool damaged, std::optional<std::string> unreadable)
      : path_(std::move(path)),
        map_(std::move(map)),
        damaged_(damaged),
        unreadable_(std::move(unreadable)) {}
  // Writes `next` as the file, then makes it the map. Called with write_mu_ held.
  Status replace(Map next);

  const std::string path_;
  std::mutex write_mu_;  // serialises changes (held across the file rewrite); taken before mu_
  mutable std::shared_mutex mu_;  // guards map_ (never held across file I/O)
  Map map_;
  // Guarded by write_mu_: the file is damaged (set aside before the next rewrite) or could not
  // be read (then never rewritten).
  bool damaged_ = false;
  std::optional<std::string> unreadable_;
};

struct Rights::Opened {
  std::unique_ptr<Rights> rights;
  // The file was damaged and counts as empty until rewritten.
  bool damaged = false;
  // Why the file could not be read, when it could not (it counts as empty, grants fail).
  std::optional<std::string> unreadable;
  // The file did not exist and was written with the upgrade grants: how many accounts got ALL
  // on how many databases.
  bool created = false;
  std::size_t upgraded_accounts = 0;
  std::size_t upgraded_databases = 0;
};

}  // namespace vorndb
