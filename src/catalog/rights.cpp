/*
 * Keeps the rights, database identities and backup records in memory and mirrors them in a JSON
 * file. Opening comes first: it loads the file, or creates it, and notes whether it was damaged or
 * unreadable, which later decides if and how it may be rewritten. Changes share one path: a copy
 * of the state is edited under the write mutex, encoded, written to disk and then swapped in, so
 * lookups see the state before or after a change and never one in between. Backups are matched to
 * databases by identity, not by name.
 */
#include "catalog/rights.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "types/file_util.h"

namespace vorndb {
namespace {

// Decoding accepts this number alone, so raising it makes existing files count as damaged unless
// decode_rights also learns to read the old version.
constexpr int kRightsVersion = 1;
constexpr std::size_t kIdentityBytes = 16;

// A fresh database identity: 16 random bytes as hex.
Result<std::string> fresh_identity() {
  unsigned char bytes[kIdentityBytes];
  if (RAND_bytes(bytes, static_cast<int>(kIdentityBytes)) != 1) {
    return Error{ErrorCode::kIo, "no random bytes for a database identity"};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    // High half first, so 0x3f becomes "3f" and the 16 bytes give 32 characters.
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// Copies a damaged file to the first free "<path>.corrupt", "<path>.corrupt.1", ... (0600),
// leaving the file itself in place until the caller replaces it.
Status copy_damaged(const std::string& path) {
  Result<std::vector<std::uint8_t>> bytes = read_file(path);
  if (!bytes) {
    // With no file there is nothing to keep, so this counts as success and the rewrite goes ahead.
    if (bytes.error().code == ErrorCode::kNotFound) return {};
    return Error{bytes.error().code, path + ": " + bytes.error().message};
  }
  for (int n = 0;; ++n) {
    const std::string aside = path + ".corrupt" + (n == 0 ? "" : "." + std::to_string(n));
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link counts as taken. Copies set
    // aside earlier are therefore not overwritten.
    if (::lstat(aside.c_str(), &st) == 0) continue;
    return write_file_atomic(aside, *bytes, 0600);
  }
}

}  // namespace

std::string_view right_name(Right right) {
  switch (right) {
    case Right::kRead:
      return "READ";
    case Right::kWrite:
      return "WRITE";
    case Right::kAll:
      return "ALL";
  }
  // Reached only by a value outside the enumerators, which is then named as the lowest right.
  return "READ";
}

std::optional<Right> right_from_name(std::string_view name) {
  // Comparing against right_name keeps the two directions in step; a new level has to be added to
  // this list as well.
  for (const Right r : {Right::kRead, Right::kWrite, Right::kAll}) {
    if (right_name(r) == name) return r;
  }
  return std::nullopt;
}

Result<std::string> encode_rights(const RightsState& state) {
  using ojson = nlohmann::ordered_json;
  // The lists come out sorted because the maps are iterated in key order, and ordered_json keeps
  // the members in the order they are assigned.
  ojson rights = ojson::array();
  for (const auto& [key, right] : state.rights) {
    ojson obj = ojson::object();
    obj["user"] = key.first;
    obj["database"] = key.second;
    obj["right"] = std::string(right_name(right));
    rights.push_back(std::move(obj));
  }
  ojson databases = ojson::array();
  for (const auto& [name, id] : state.databases) {
    ojson obj = ojson::object();
    obj["name"] = name;
    obj["id"] = id;
    databases.push_back(std::move(obj));
  }
  ojson backups = ojson::array();
  for (const auto& [name, id] : state.backups) {
    ojson obj = ojson::object();
    obj["name"] = name;
    obj["database_id"] = id;
    backups.push_back(std::move(obj));
  }
  ojson doc = ojson::object();
  doc["version"] = kRightsVersion;
  doc["rights"] = std::move(rights);
  doc["databases"] = std::move(databases);
  doc["backups"] = std::move(backups);
  // Names are stored unchecked above; dump is the step that throws when one of them is not valid
  // UTF-8.
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception&) {
    return Error{ErrorCode::kInvalidArgument, "a user, database or backup name is not valid UTF-8"};
  }
}

std::optional<RightsState> decode_rights(std::string_view text) {
  using json = nlohmann::json;
  const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto version = doc.find("version");
  // The type test comes before the comparison because the library compares integers and floats by
  // value, so 1.0 would otherwise pass as version 1.
  if (version == doc.end() || !version->is_number_integer() || *version != kRightsVersion) {
    return std::nullopt;
  }
  // The string members `keys` of every object of the array `list`; nullopt when one is missing.
  auto rows = [&](const char* list, std::initializer_list<const char*> keys)
      -> std::optional<std::vector<std::vector<std::string>>> {
    const auto it = doc.find(list);
    if (it == doc.end() || !it->is_array()) return std::nullopt;
    std::vector<std::vector<std::string>> out;
    for (const json& item : *it) {
      if (!item.is_object()) return std::nullopt;
      std::vector<std::string> row;
      // The strings are stored in the order of keys, which is what the indexes r[0], d[1] and so
      // on below rely on.
      for (const char* key : keys) {
        const auto member = item.find(key);
        if (member == item.end() || !member->is_string()) return std::nullopt;
        row.push_back(member->get<std::string>());
      }
      out.push_back(std::move(row));
    }
    return out;
  };
  const auto rights = rows("rights", {"user", "database", "right"});
  const auto databases = rows("databases", {"name", "id"});
  const auto backups = rows("backups", {"name", "database_id"});
  if (!rights || !databases || !backups) return std::nullopt;
  RightsState state;
  for (const auto& r : *rights) {
    const std::optional<Right> level = right_from_name(r[2]);
    // emplace reports false when the pair is already there, so a repeated entry rejects the text
    // instead of one of the two rights winning silently.
    if (!level || !state.rights.emplace(std::pair{r[0], r[1]}, *level).second) {
      return std::nullopt;
    }
  }
  for (const auto& d : *databases) {
    if (!state.databases.emplace(d[0], d[1]).second) return std::nullopt;
  }
  for (const auto& b : *backups) {
    if (!state.backups.emplace(b[0], b[1]).second) return std::nullopt;
  }
  return state;
}

Result<Rights::Opened> Rights::open(const std::string& data_dir,
                                    const std::vector<std::string>& accounts,
                                    const std::vector<std::string>& databases, bool upgrade) {
  const std::string path = data_dir + "/" + std::string(kRightsFile);
  Opened opened;
  Result<std::vector<std::uint8_t>> bytes = read_file(path);
  if (bytes) {
    std::optional<RightsState> state = decode_rights(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (state) {
      (void)::chmod(path.c_str(), 0600);  // tighten a file made by hand
    } else {
      opened.damaged = true;
    }
    // The damaged flag goes along with the empty state, so the first replace knows to copy the
    // file aside. Plain new is used because the constructor is private and std::make_unique could
    // not call it.
    opened.rights.reset(new Rights(path, state.value_or(RightsState{}), opened.damaged,
                                   std::nullopt));
    return opened;
  }
  // Only a file known to be absent leads on to creation. With any other error a file may exist,
  // and writing here would replace its rights with an empty set.
  if (bytes.error().code != ErrorCode::kNotFound) {
    opened.unreadable = bytes.error().message;
    opened.rights.reset(new Rights(path, RightsState{}, false, opened.unreadable));
    return opened;
  }

  // No file yet. Databases that exist have the identity of the time before rights, which their
  // backups (unrecorded) share.
  RightsState state;
  // A set, so an account is counted once however many databases it gets. Accounts admin, ann and
  // bob with databases system, a and b give four entries, two accounts and two databases.
  std::set<std::string> upgraded_accounts;
  for (const std::string& db : databases) {
    if (db == kSystemDatabase) continue;
    state.databases.emplace(db, "");
    if (!upgrade) continue;
    for (const std::string& user : accounts) {
      if (user == "admin") continue;
      state.rights[{user, db}] = Right::kAll;
      upgraded_accounts.insert(user);
    }
  }
  Result<std::string> text = encode_rights(state);
  if (!text) return text.error();
  if (Status written = write_file_atomic(path, *text, 0600); !written) {
    return Error{written.error().code, path + ": " + written.error().message};
  }
  opened.created = true;
  opened.upgraded = upgrade;
  opened.upgraded_accounts = upgraded_accounts.size();
  // When admin is the only account nobody was granted anything, so the count is zero even though
  // databases were recorded.
  opened.upgraded_databases = upgraded_accounts.empty() ? 0 : state.databases.size();
  opened.rights.reset(new Rights(path, std::move(state), false, std::nullopt));
  return opened;
}

std::optional<Right> Rights::right_of(std::string_view user, std::string_view database) const {
  // Tested before the system database is ruled out, so admin passes there too; neither test needs
  // the lock.
  if (user == "admin") return Right::kAll;
  if (database == kSystemDatabase) return std::nullopt;
  std::shared_lock lock(mu_);
  const auto it =
      state_.rights.find(std::pair<std::string_view, std::string_view>(user, database));
  if (it == state_.rights.end()) return std::nullopt;
  return it->second;
}

bool Rights::backup_belongs_to(std::string_view backup, std::string_view database) const {
  std::shared_lock lock(mu_);
  const auto db = state_.databases.find(database);
  if (db == state_.databases.end()) return false;
  // A backup without a record was made before rights existed: it has the empty identity.
  const auto copy = state_.backups.find(backup);
  // A database created through database_created has a non-empty identity, so it cannot claim an
  // unrecorded backup.
  if (copy == state_.backups.end()) return db->second.empty();
  return copy->second == db->second;
}

RightsState Rights::copy() const {
  std::shared_lock lock(mu_);
  return state_;
}

Status Rights::replace(RightsState next) {
  // unreadable_ is set only by the constructor, so this refusal lasts as long as the object; the
  // file has to be opened anew to allow changes.
  if (unreadable_) {
    return Error{ErrorCode::kIo, "the rights file " + path_ + " could not be read (" +
                                     *unreadable_ + "); it is not rewritten"};
  }
  // Encoding comes before any disk access, so a name that cannot be encoded leaves both the file
  // and the state as they were.
  Result<std::string> text = encode_rights(next);
  if (!text) return text.error();
  if (damaged_) {
    if (Status kept = copy_damaged(path_); !kept) return kept;  // never lose what is there
    // Cleared as soon as the copy exists, so a retry after a failed write below does not make a
    // second one.
    damaged_ = false;
  }
  if (Status written = write_file_atomic(path_, *text, 0600); !written) {
    // The new file may be in place (only the sync after the rename failed): what counts is
    // what the file says.
    if (Result<std::vector<std::uint8_t>> now = read_file(path_); now) {
      // If the file cannot be read back or does not decode, the state in memory stays as it was
      // before the change.
      if (std::optional<RightsState> on_disk = decode_rights(std::string_view(
              reinterpret_cast<const char*>(now->data()), now->size()))) {
        std::unique_lock lock(mu_);
        state_ = std::move(*on_disk);
      }
    }
    // The error is returned even when the new content was adopted, so a caller that sees a failure
    // cannot conclude that the change had no effect.
    return written;
  }
  // The lock is taken only for the swap, so lookups do not wait for the disk.
  std::unique_lock lock(mu_);
  state_ = std::move(next);
  return {};
}

Status Rights::change(const std::function<bool(RightsState&)>& edit) {
  std::scoped_lock write(write_mu_);
  // copy releases mu_ before the edit runs. The copy cannot go stale meanwhile, because a second
  // change would need write_mu_.
  RightsState next = copy();
  // An edit that changed nothing succeeds without touching the file, even when the file is
  // unreadable.
  if (!edit(next)) return {};
  return replace(std::move(next));
}

Status Rights::grant(const std::string& user, const std::string& database, Right right) {
  return change([&](RightsState& next) {
    // try_emplace inserts the right or leaves an existing one alone, and max then only raises it:
    // READ granted over WRITE stays WRITE (2 against 1), while ALL over WRITE becomes ALL.
    Right& held = next.rights.try_emplace({user, database}, right).first->second;
    held = std::max(held, right);
    return true;
  });
}

Status Rights::revoke(const std::string& user, const std::string& database, Right right) {
  return change([&](RightsState& next) {
    const auto it =
        next.rights.find(std::pair<std::string_view, std::string_view>(user, database));
    if (it == next.rights.end()) return false;
    if (right == Right::kWrite) {
      // ALL and WRITE drop to READ, as min(3, 1) and min(2, 1) are both 1; READ stays as it is.
      it->second = std::min(it->second, Right::kRead);
    } else {
      next.rights.erase(it);
    }
    return true;
  });
}

Status Rights::forget_user(std::string_view user) {
  return change([&](RightsState& next) {
    // Comparing with zero makes the edit report no change for a user without entries, which saves
    // a rewrite.
    return std::erase_if(next.rights, [&](const auto& item) { return item.first.first == user; }) >
           0;
  });
}

Status Rights::database_created(const std::string& database,
                                const std::optional<std::string>& creator) {
  // Drawn before the change starts, so a failing random source leaves state and file untouched.
  Result<std::string> identity = fresh_identity();
  if (!identity) return identity.error();
  return change([&](RightsState& next) {
    // Clears entries left under this name even if forget_database was not called for the earlier
    // database; it must precede the creator's entry below, which it would otherwise erase.
    std::erase_if(next.rights, [&](const auto& item) { return item.first.second == database; });
    // The edit runs at most once per change, so moving out of the captured identity is sound.
    // Assignment replaces the identity of an earlier database of this name.
    next.databases[database] = std::move(*identity);
    if (creator && *creator != "admin") next.rights[{*creator, database}] = Right::kAll;
    return true;
  });
}

Status Rights::forget_database(std::string_view database) {
  return change([&](RightsState& next) {
    const std::size_t rights = std::erase_if(
        next.rights, [&](const auto& item) { return item.first.second == database; });
    const auto it = next.databases.find(database);
    // grant does not check that the database is recorded, so entries can exist without an
    // identity; removing them still has to be written.
    if (it == next.databases.end()) return rights > 0;
    next.databases.erase(it);
    return true;
  });
}

Status Rights::backup_made(const std::string& backup, std::string_view database) {
  return change([&](RightsState& next) {
    const auto db = next.databases.find(database);
    // A copy of a database the file does not know is admin's: its record matches nothing.
    next.backups[backup] = db == next.databases.end() ? std::string("unknown") : db->second;
    return true;
  });
}

std::vector<RightEntry> Rights::entries(std::optional<std::string_view> user) const {
  std::shared_lock lock(mu_);
  std::vector<RightEntry> out;
  for (const auto& [key, right] : state_.rights) {
    // Without a user every entry is taken, in map order. The names are copied, so the result stays
    // valid after the lock is released.
    if (!user || key.first == *user) out.push_back({key.first, key.second, right});
  }
  return out;
}

}  // namespace vorndb
