// Definition statements: accounts, databases, tables, listings, BACKUP and RESTORE.
//
// Locks follow the engine's order (engine.h): the system catalog's mutex is only ever held
// alone, never while the databases lock is taken, and is released before load_database.
//
// Guarantees beyond the plain statement texts:
// - BACKUP holds every row committed before it began: it flushes first, then copies under the
//   databases lock held exclusively, after syncing the log, so that no flusher cycle or
//   statement changes column files, manifests or the log while they are copied (a copy taken
//   while a flush appends could pair a manifest with a shorter column file).
// - A backup name may never name a database (listed in the system catalog or open) or anything
//   in the data directory that is not a backup folder, so BACKUP cannot replace a live database
//   or a server file, and RESTORE copies only folders whose metadata says "Backup".
// - DROP DATABASE closes the database and removes its folder under the databases lock before
//   it removes the name from the system catalog, so a concurrent USE cannot reopen a folder
//   that is being removed.
#include "sql/commands/ddl.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/system_catalog.h"
#include "index/primary_index.h"
#include "sql/commands/commands.h"
#include "types/file_util.h"
#include "types/record.h"
#include "types/value.h"

namespace vorndb::sql {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Metadata, sizes, names

Result<std::string> encode_db_metadata(const DBMetaData& meta) {
  for (const std::string* s : {&meta.name, &meta.created_at, &meta.db_type,
                               &meta.engine_version, &meta.description}) {
    if (!is_valid_utf8(*s)) {
      return Error{ErrorCode::kInvalidArgument, "metadata text is not valid UTF-8"};
    }
  }
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  obj["name"] = meta.name;
  obj["created_at"] = meta.created_at;
  obj["db_type"] = meta.db_type;
  obj["engine_version"] = meta.engine_version;
  obj["description"] = meta.description;
  return obj.dump(2);
}

std::optional<DBMetaData> decode_db_metadata(std::string_view text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  DBMetaData meta;
  const std::pair<const char*, std::string*> fields[] = {
      {"name", &meta.name},
      {"created_at", &meta.created_at},
      {"db_type", &meta.db_type},
      {"engine_version", &meta.engine_version},
      {"description", &meta.description},
  };
  for (const auto& [key, out] : fields) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return meta;
}

std::optional<DBMetaData> read_db_metadata(const std::string& folder) {
  auto bytes = read_file(folder + "/" + std::string(kDbInfoFile));
  if (!bytes) return std::nullopt;
  const std::string text(bytes->begin(), bytes->end());
  return decode_db_metadata(text);
}

namespace {

// Local wall-clock time, read once per use so that the fields agree.
struct LocalTime {
  int year, month, day, hour, minute, second;
};

LocalTime local_now() {
  const Timestamp t = Timestamp::now_local();
  return LocalTime{t.year(),
                   static_cast<int>(t.month()),
                   static_cast<int>(t.day()),
                   static_cast<int>(t.hour()),
                   static_cast<int>(t.minute()),
                   static_cast<int>(t.second())};
}

std::string format_time(const LocalTime& t, const char* fmt) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

}  // namespace

Status create_db_metadata(const std::string& folder, const std::string& name,
                          std::string_view db_type, const std::string& description) {
  DBMetaData meta{name, format_time(local_now(), "%04d-%02d-%02d %02d:%02d:%02d"),
                  std::string(db_type), std::string(kEngineVersion), description};
  auto text = encode_db_metadata(meta);
  if (!text) return text.error();
  return write_file_atomic(folder + "/" + std::string(kDbInfoFile), *text);
}

namespace {

Error errno_error(int err) { return Error{ErrorCode::kIo, errno_text(err)}; }

Result<std::uint64_t> dir_size_of(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno_error(errno);
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  std::uint64_t total = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return errno_error(errno);
      return total;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno_error(errno);
    if (S_ISDIR(st.st_mode)) {
      auto sub = dir_size_of(path);
      if (!sub) return sub.error();
      total += *sub;
    } else {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
}

}  // namespace

Result<std::uint64_t> get_dir_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::uint64_t{0};
  return dir_size_of(path);
}

std::string format_backup_size(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f KB", static_cast<double>(bytes) / 1024.0);
  return buf;
}

bool is_plain_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;  // continuation bytes after the lead byte
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      const unsigned char lo_k = k == 0 ? lo : 0x80;
      const unsigned char hi_k = k == 0 ? hi : 0xBF;
      if (j >= n || byte(j) < lo_k || byte(j) > hi_k) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, j - i));
    } else {
      out.append(kReplacement);  // the maximal valid prefix i .. j-1 becomes one U+FFFD
    }
    i = j;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Statements

namespace {

constexpr std::string_view kNoDatabase = "Error: No database selected.";

std::string db_folder(SQLEngine& engine, std::string_view db) {
  return engine.data_dir() + "/" + std::string(db);
}

std::string data_type_label(DataType t) {
  std::string out(data_type_name(t));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

TableResult text_table(std::vector<std::string> headers,
                       const std::vector<std::vector<std::string>>& rows) {
  TableResult t;
  t.headers = std::move(headers);
  t.kinds.assign(t.headers.size(), Value::Kind::kText);
  t.rows.reserve(rows.size());
  for (const auto& r : rows) {
    ResultRow row;
    row.reserve(r.size());
    for (const auto& v : r) row.push_back(Value::from_text(v));
    t.rows.push_back(std::move(row));
  }
  return t;
}

// Removes `path` with everything below it; failures are ignored (the statement has already
// changed the catalogs).
void remove_folder_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Refuses a name that could not become the file or folder name it is stored under: longer than
// kMaxNameBytes (kMaxBackupNameBytes for a backup; file names derived from it add at most a few dozen bytes, far below the file
// system's 255), or holding a control character. `kind` starts the message ("Table").
std::optional<std::string> unstorable_name(std::string_view kind, const std::string& name) {
  const std::size_t most = kind == "Backup" ? kMaxBackupNameBytes : kMaxNameBytes;
  if (name.size() > most) {
    return "Error: " + std::string(kind) + " name '" + name + "' is too long (" +
           std::to_string(name.size()) + " bytes; at most " + std::to_string(most) +
           ").";
  }
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "Error: " + std::string(kind) + " name '" + name + "' holds a control character.";
    }
  }
  return std::nullopt;
}

// ---- accounts ----

bool is_admin(const Session& session) { return session.user && *session.user == kAdminUser; }

ExecResult create_user(SQLEngine& engine, const CreateUser& s, Session& session) {
  if (!is_admin(session)) return message("Error: Access Denied. Only 'admin' can create users.");
  // Hashed before the catalog lock is taken: logins copy stored hashes under that lock and
  // must not wait for this Argon2 evaluation.
  Result<std::string> hash = SystemCatalog::hash_new_password(s.password);
  if (!hash) return message("Error: " + hash.error().message);
  std::scoped_lock lock(engine.system_catalog_mutex());
  if (engine.system_catalog().users().contains(s.username)) {
    return message("Error: User '" + s.username + "' already exists.");
  }
  // A new account starts with no right, even where rights of an earlier account of its name
  // could not be removed when that account was dropped.
  if (Status forgotten = engine.rights().forget_user(s.username); !forgotten) {
    return message("Error: Failed to create user: " + forgotten.error().message);
  }
  const Status created = engine.system_catalog().add_user(s.username, std::move(*hash));
  if (created) return message("Query OK. User '" + s.username + "' created.");
  if (created.error().code == ErrorCode::kAlreadyExists) {
    return message("Error: User '" + s.username + "' already exists.");
  }
  return message("Error: Failed to create user: " + created.error().message);
}

ExecResult drop_user(SQLEngine& engine, const DropUser& s, Session& session) {
  std::scoped_lock lock(engine.system_catalog_mutex());
  if (!is_admin(session)) return message("Error: Access Denied. Only 'admin' can drop users.");
  if (s.username == kAdminUser) return message("Error: Cannot drop the root 'admin' user.");
  const Status dropped = engine.system_catalog().drop_user(s.username);
  if (dropped) {
    if (Status forgotten = engine.rights().forget_user(s.username); !forgotten) {
      return message("Error: User '" + s.username + "' was dropped but their rights could not " +
                     "be removed: " + forgotten.error().message);
    }
    return message("Query OK. User '" + s.username + "' dropped.");
  }
  if (dropped.error().code == ErrorCode::kNotFound) {
    return message("Error: User '" + s.username + "' not found.");
  }
  return message("Error: Failed to drop user: " + dropped.error().message);
}

// ---- databases ----

bool database_listed(SQLEngine& engine, std::string_view name) {
  std::scoped_lock lock(engine.system_catalog_mutex());
  return engine.system_catalog().db_exists(name);
}

ExecResult create_database(SQLEngine& engine, const CreateDatabase& s, const Session& session) {
  if (database_listed(engine, s.name)) {
    return message("Error: Database '" + s.name + "' already exists.");
  }
  const std::string folder = db_folder(engine, s.name);
  if (!is_plain_folder_name(s.name)) {
    return message("Error: Failed to create directory: Invalid database name '" + s.name + "'");
  }
  if (auto refusal = unstorable_name("Database", s.name)) return message(std::move(*refusal));
  // Backups live beside the databases: a database of a backup's name would take its folder
  // over (and the backup would leave SHOW BACKUPS).
  if (const auto meta = read_db_metadata(folder); meta && meta->db_type == kDbTypeBackup) {
    return message("Error: '" + s.name + "' is the name of a backup; choose another name.");
  }
  // A folder that was there before (a leftover, or another statement's) is never removed here.
  struct stat before {};
  const bool created = ::lstat(folder.c_str(), &before) != 0;
  const auto undo = [&] {
    if (created) remove_folder_quietly(folder);
  };
  if (Status st = create_dirs(folder); !st) {
    return message("Error: Failed to create directory: " + st.error().message);
  }
  if (Status st = create_db_metadata(folder, s.name, kDbTypeStandard, "User Database"); !st) {
    undo();
    return message("Error: Failed to create database: " + st.error().message);
  }
  // Before the database is listed: it has its own identity, its creator holds ALL on it, and
  // nobody else any right (none left from an earlier database of the name carries over).
  const std::optional<std::string> creator =
      is_admin(session) ? std::nullopt : std::optional<std::string>(*session.user);
  if (Status st = engine.rights().database_created(s.name, creator); !st) {
    undo();
    return message("Error: Failed to create database: the rights on it cannot be saved: " +
                   st.error().message);
  }
  {
    std::scoped_lock lock(engine.system_catalog_mutex());
    SystemCatalog& sc = engine.system_catalog();
    Status added = sc.add_db(s.name);
    if (added) added = sc.save();
    if (!added) {
      // Not listed: the database must exist neither in memory nor on disk. A failure after the
      // file was replaced (its directory sync) leaves the name in the file: write it again
      // without the name.
      std::erase(sc.dbs, s.name);
      (void)engine.rights().forget_database(s.name);  // a later CREATE replaces it anyway
      if (Status rewritten = sc.save(); !rewritten) {
        return message("Error: Failed to create database: " + added.error().message +
                       "; the database list could not be written back: " +
                       rewritten.error().message);
      }
      undo();
      return message("Error: Failed to create database: " + added.error().message);
    }
  }
  if (Status st = engine.load_database(s.name); !st) {
    return message("Error: Failed to load database: " + st.error().message);
  }
  return message("Query OK. Database '" + s.name + "' created.");
}

// The right a statement naming `database` needs, checked once the database is known to exist
// (it may have been created a moment ago, with its creator's right).
std::optional<std::string> lacks_right(SQLEngine& engine, const Session& session,
                                       const std::string& database, Right needed) {
  const std::optional<Right> held = engine.rights().right_of(*session.user, database);
  if (held && *held >= needed) return std::nullopt;
  return access_denied(*session.user, database, held ? std::optional(needed) : std::nullopt);
}

ExecResult drop_database(SQLEngine& engine, const DropDatabase& s, Session& session) {
  if (!database_listed(engine, s.name)) {
    return message("Error: Can't drop database '" + s.name + "'; database doesn't exist.");
  }
  if (auto refusal = lacks_right(engine, session, s.name, Right::kAll)) {
    return message(std::move(*refusal));
  }
  // Its rights go first: a database of the name created once this one is no longer listed
  // must not lose its creator's right to this statement's late removal.
  if (Status forgotten = engine.rights().forget_database(s.name); !forgotten) {
    return message("Error: Can't drop database '" + s.name + "': its rights cannot be " +
                   "removed: " + forgotten.error().message);
  }
  const std::string folder = db_folder(engine, s.name);
  {
    auto databases = engine.databases_exclusive();
    databases.close(s.name);
    engine.column_store().forget_database(folder);
    if (is_plain_folder_name(s.name)) remove_folder_quietly(folder);
  }
  {
    std::scoped_lock lock(engine.system_catalog_mutex());
    SystemCatalog& sc = engine.system_catalog();
    std::erase(sc.dbs, s.name);
    if (Status st = sc.save(); !st) {
      // The folder is gone; the name stays listed on disk until a later save succeeds.
      return message("Error: Database '" + s.name + "' was removed but the system catalog " +
                     "could not be saved: " + st.error().message);
    }
  }
  if (session.current_db && *session.current_db == s.name) session.current_db.reset();
  return message("Query OK. Database '" + s.name + "' dropped.");
}

ExecResult use_database(SQLEngine& engine, const Use& s, Session& session) {
  if (!database_listed(engine, s.name)) {
    return message("Error: Unknown database '" + s.name + "'.");
  }
  if (Status st = engine.load_database(s.name); !st) {
    return message("Error: Failed to load database: " + st.error().message);
  }
  session.current_db = s.name;
  return message("Database changed to '" + s.name + "'.");
}

// ---- tables ----

// True when the folder of a new table may be (re)used: it is absent, or a leftover that holds no
// rows (nothing, or only a primary index), which is then cleared. A leftover with column files
// or a manifest belongs to a table the catalog no longer knows (for example a catalog kept aside
// as damaged): it is kept, and the table is refused, rather than destroyed or adopted.
Status prepare_table_folder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return create_dirs(dir);
    return errno_error(errno);
  }
  if (!S_ISDIR(st.st_mode)) return create_dirs(dir);  // gives the operating system's refusal
  std::error_code ec;
  bool holds_rows = false;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "primary.idx") holds_rows = true;
  }
  if (ec) return Error{ErrorCode::kIo, ec.message()};
  if (holds_rows) {
    return Error{ErrorCode::kAlreadyExists,
                 "Folder '" + dir + "' of an earlier table still holds data"};
  }
  fs::remove_all(dir, ec);
  if (ec) return Error{ErrorCode::kIo, ec.message()};
  return create_dirs(dir);
}

ExecResult create_table(SQLEngine& engine, const CreateTable& s, const std::string& db_name) {
  if (!database_listed(engine, db_name)) return message("Error: Database not found.");

  for (int attempt = 0;; ++attempt) {
    auto databases = engine.databases_exclusive();
    Database* db = databases.find(db_name);
    if (db == nullptr) {
      // Opened with its log replayed: a database opened without replay would later count as
      // open, so rows still only in its log would never reach its memory table.
      if (Status st = databases.open(db_name); !st) {
        return message("Error: Database not found.");
      }
      db = databases.find(db_name);
      if (db == nullptr) return message("Error: Database not found.");
    }
    if (db->catalog().get_table(s.table) != nullptr) {
      return message("Error: Table '" + s.table + "' already exists.");
    }

    std::set<std::string_view> seen;
    std::size_t primary_count = 0;
    for (const ColumnDef& c : s.columns) {
      if (!seen.insert(c.name).second) {
        return message("Error: Duplicate column name '" + c.name + "'.");
      }
      if (c.data_type == DataType::kSerial && !c.is_primary) {
        return message("Error: SERIAL column must be defined as PRIMARY KEY.");
      }
      if (c.is_primary) ++primary_count;
    }
    if (primary_count >= 2) return message("Error: Multiple primary keys defined.");

    if (!db->log_free_of(s.table)) {
      if (attempt == 0) {
        // A table of this name was dropped since the last flush: let a cycle empty the log.
        databases.unlock();
        engine.flush_once();
        continue;
      }
      return message("Error: Table '" + s.table +
                     "' was dropped moments ago and the log still holds its rows; try again.");
    }

    TableSchema schema(s.table);
    for (const ColumnDef& c : s.columns) {
      schema.add_column(c.name, c.data_type, c.is_primary);
      schema.columns.back().foreign = c.foreign;
    }

    const std::string dir = engine.table_dir(db_name, s.table);
    if (!is_plain_folder_name(s.table)) {
      return message("Error: IO Error: Invalid table name '" + s.table + "'");
    }
    if (auto refusal = unstorable_name("Table", s.table)) return message(std::move(*refusal));
    for (const ColumnDef& c : s.columns) {
      if (auto refusal = unstorable_name("Column", c.name)) return message(std::move(*refusal));
    }
    if (Status st = prepare_table_folder(dir); !st) {
      return message("Error: IO Error: " + st.error().message);
    }
    if (Status st = db->add_table(std::move(schema)); !st) {
      // Nothing may stay half-created: without its catalog entry on disk the table would vanish
      // at the next start while its folder stayed behind.
      remove_folder_quietly(dir);
      return message("Error: IO Error: " + st.error().message);
    }
    return message("Query OK. Table '" + s.table + "' created.");
  }
}

ExecResult drop_table(SQLEngine& engine, const DropTable& s, const std::string& db_name) {
  auto databases = engine.databases_exclusive();
  Database* db = databases.find(db_name);
  if (db == nullptr) return message("Error: Database not loaded.");
  const TableSchema* found = db->catalog().get_table(s.table);
  if (found == nullptr) return message("Error: Unknown table '" + s.table + "'.");

  if (Status st = db->drop_table(s.table); !st) {
    return message("Error: IO Error: " + st.error().message);
  }
  if (is_plain_folder_name(s.table)) remove_folder_quietly(engine.table_dir(db_name, s.table));
  return message("Query OK. Table '" + s.table + "' dropped.");
}

// ---- listings ----

// Only the databases the session's user holds a right on.
ExecResult show_databases(SQLEngine& engine, const Session& session) {
  std::vector<std::vector<std::string>> rows;
  {
    std::scoped_lock lock(engine.system_catalog_mutex());
    for (const std::string& name : engine.system_catalog().dbs) {
      if (name != "system" && engine.rights().right_of(*session.user, name)) {
        rows.push_back({name});
      }
    }
  }
  return text_table({"Database"}, rows);
}

// SHOW GRANTS [FOR user]: a user's rights, one row per database. Anyone sees their own; only
// admin sees another user's. Admin's own are every right on every database ("*").
ExecResult show_grants(SQLEngine& engine, const ShowGrants& s, const Session& session) {
  const std::string& user = s.user ? *s.user : *session.user;
  if (user != *session.user && !is_admin(session)) {
    return message("Error: Access Denied. Only 'admin' can see the rights of other users.");
  }
  {
    std::scoped_lock lock(engine.system_catalog_mutex());
    if (!engine.system_catalog().users().contains(user)) {
      return message("Error: User '" + user + "' not found.");
    }
  }
  std::vector<std::vector<std::string>> rows;
  if (user == kAdminUser) {
    rows.push_back({user, "*", std::string(right_name(Right::kAll))});
  } else {
    for (const RightEntry& e : engine.rights().entries(user)) {
      rows.push_back({e.user, e.database, std::string(right_name(e.right))});
    }
  }
  return text_table({"User", "Database", "Right"}, rows);
}

Right right_of_name(RightName name) {
  switch (name) {
    case RightName::kRead:
      return Right::kRead;
    case RightName::kWrite:
      return Right::kWrite;
    case RightName::kAll:
      return Right::kAll;
  }
  return Right::kRead;
}

// GRANT and REVOKE, by admin or a holder of ALL on the database. The right is checked before
// the account is looked up, so nobody without it learns which accounts exist.
ExecResult change_right(SQLEngine& engine, const Session& session, RightName name,
                        const std::string& database, const std::string& user, bool revoke) {
  if (!database_listed(engine, database)) {
    return message("Error: Unknown database '" + database + "'.");
  }
  if (auto refusal = lacks_right(engine, session, database, Right::kAll)) {
    return message(std::move(*refusal));
  }
  {
    std::scoped_lock lock(engine.system_catalog_mutex());
    if (!engine.system_catalog().users().contains(user)) {
      return message("Error: User '" + user + "' not found.");
    }
  }
  if (database == kSystemDatabase) {
    return message("Error: Rights on database 'system' cannot change: it is admin's alone.");
  }
  if (user == kAdminUser) {
    return message("Error: 'admin' holds every right; its rights cannot change.");
  }
  const Right right = right_of_name(name);
  const Status changed = revoke ? engine.rights().revoke(user, database, right)
                                : engine.rights().grant(user, database, right);
  if (!changed) {
    return message(std::string("Error: Failed to ") + (revoke ? "revoke" : "grant") +
                   " the right: " + changed.error().message);
  }
  return message("Query OK. " + std::string(right_name(right)) + " on database '" + database +
                 (revoke ? "' revoked from '" : "' granted to '") + user + "'.");
}

ExecResult show_tables(SQLEngine& engine, const std::string& db_name) {
  std::vector<std::string> names;
  {
    const auto databases = engine.databases_shared();
    Database* db = databases.find(db_name);
    if (db == nullptr) return message("Error: Database not loaded.");
    names.reserve(db->catalog().tables().size());
    for (const auto& entry : db->catalog().tables()) names.push_back(entry.first);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::vector<std::string>> rows;
  rows.reserve(names.size());
  for (auto& n : names) rows.push_back({std::move(n)});
  return text_table({"Tables_in_" + db_name}, rows);
}

ExecResult describe(SQLEngine& engine, const Describe& s, const std::string& db_name) {
  std::vector<std::vector<std::string>> rows;
  {
    const auto databases = engine.databases_shared();
    Database* db = databases.find(db_name);
    if (db == nullptr) return message("Error: Database not loaded.");
    const TableSchema* schema = db->catalog().get_table(s.table);
    if (schema == nullptr) return message("Error: Table '" + s.table + "' does not exist.");
    for (const vorndb::ColumnDef& c : schema->columns) {
      rows.push_back({c.name, data_type_label(c.data_type), c.is_primary ? "PRI" : ""});
    }
  }
  return text_table({"Field", "Type", "Key"}, rows);
}

// Only the backups of databases the session's user holds a right on.
ExecResult show_backups(SQLEngine& engine, const Session& session) {
  struct Entry {
    DBMetaData meta;
    std::string filename;
    std::uint64_t size_bytes;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(engine.data_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    const std::string folder = it->path().string();
    auto meta = read_db_metadata(folder);
    if (!meta || meta->db_type != kDbTypeBackup) continue;
    std::string filename = utf8_lossy(it->path().filename().string());
    if (!is_admin(session) && (!engine.rights().backup_belongs_to(filename, meta->name) ||
                               !engine.rights().right_of(*session.user, meta->name))) {
      continue;
    }
    auto size = get_dir_size(folder);
    entries.push_back(Entry{std::move(*meta), std::move(filename), size ? *size : 0});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.meta.created_at > b.meta.created_at;
  });
  std::vector<std::vector<std::string>> rows;
  rows.reserve(entries.size());
  for (const Entry& e : entries) {
    rows.push_back({e.meta.created_at, e.meta.name, e.filename,
                    format_backup_size(e.size_bytes), e.meta.description});
  }
  return text_table({"Created At", "Database", "Filename", "Size", "Description"}, rows);
}

// ---- backup and restore ----

std::optional<std::string> backup_name_refusal(SQLEngine& engine, const std::string& name) {
  if (!is_plain_folder_name(name)) return "Error: Invalid backup name '" + name + "'.";
  bool is_database = name == "system";
  {
    std::scoped_lock lock(engine.system_catalog_mutex());
    const auto& dbs = engine.system_catalog().dbs;
    is_database = is_database || std::find(dbs.begin(), dbs.end(), name) != dbs.end();
  }
  if (is_database) return "Error: Backup name '" + name + "' is the name of a database.";
  return std::nullopt;
}

// With the databases lock held: whether BACKUP may put a copy at `folder`. Only nothing or an
// earlier backup may be replaced; anything else (an open database, a server file, a folder of
// unknown content) is refused.
std::optional<std::string> backup_target_refusal(const SQLEngine::ExclusiveDatabases& databases,
                                                 const std::string& name,
                                                 const std::string& folder) {
  if (databases.find(name) != nullptr) {
    return "Error: Backup name '" + name + "' is the name of a database.";
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto meta = read_db_metadata(folder);
  if (S_ISDIR(st.st_mode) && meta && meta->db_type == kDbTypeBackup) return std::nullopt;
  return "Error: Backup name '" + name + "' is taken by something that is not a backup.";
}

std::string default_backup_name(const std::string& db_name) {
  return db_name + "_backup_" + format_time(local_now(), "%04d%02d%02d_%02d%02d%02d");
}

// A backup is a copy of its database: replacing or restoring it takes the right that copy
// stands for, on the database it was taken of (`needed`: ALL to replace, READ to restore). A
// copy of a database that no longer exists (dropped, perhaps created again since) is admin's.
// Called with the databases lock held, so the folder cannot change before it is used.
std::optional<std::string> backup_right_refusal(SQLEngine& engine, const Session& session,
                                                const std::string& name, Right needed) {
  if (is_admin(session)) return std::nullopt;
  const auto meta = read_db_metadata(db_folder(engine, name));
  if (!meta || meta->db_type != kDbTypeBackup) return std::nullopt;
  if (!engine.rights().backup_belongs_to(name, meta->name)) {
    return "Error: Access Denied. Backup '" + name + "' is a copy of a database that no " +
           "longer exists; only 'admin' can use it.";
  }
  if (engine.rights().holds(*session.user, meta->name, needed)) return std::nullopt;
  return access_denied(*session.user, meta->name, needed,
                       "backup '" + name + "' is a snapshot of it");
}

ExecResult backup(SQLEngine& engine, const Backup& s, const std::string& db_name,
                  const Session& session) {
  const std::string name = s.name ? *s.name : default_backup_name(db_name);
  if (auto refusal = backup_name_refusal(engine, name)) return message(std::move(*refusal));
  // Only new backups: one made before names were limited stays restorable.
  if (auto refusal = unstorable_name("Backup", name)) return message(std::move(*refusal));

  // Rows still in memory tables go to the column files first, so that the copy holds every row
  // committed before this statement began even if a later flush removes them from the log.
  engine.flush_once();

  const std::string source = db_folder(engine, db_name);
  const std::string target = db_folder(engine, name);
  auto databases = engine.databases_exclusive();
  Database* db = databases.find(db_name);
  if (db == nullptr) return message("Error: Database not found.");
  if (auto refusal = backup_target_refusal(databases, name, target)) {
    return message(std::move(*refusal));
  }
  if (auto refusal = backup_right_refusal(engine, session, name, Right::kAll)) {
    return message(std::move(*refusal));
  }
  if (Status st = db->sync_log(); !st) return message("Backup Failed: " + st.error().message);
  if (Status st = engine.column_store().backup_database(source, target); !st) {
    return message("Backup Failed: " + st.error().message);
  }
  // Without its metadata the copy could never be restored: report that as a failure.
  if (Status st = create_db_metadata(target, db_name, kDbTypeBackup, "Snapshot of " + db_name);
      !st) {
    return message("Backup Failed: " + st.error().message);
  }
  if (Status st = engine.rights().backup_made(name, db_name); !st) {
    return message("Error: Backup '" + name + "' was written, but which database it copies " +
                   "cannot be saved, so only 'admin' can use it: " + st.error().message);
  }
  return message("Backup Successful.\nLocation: " + name);
}

ExecResult restore(SQLEngine& engine, const Restore& s, const std::string& db_name,
                   const Session& session) {
  if (!s.name) return message("Error: Backup folder name required.");
  const std::string& name = *s.name;
  if (auto refusal = backup_name_refusal(engine, name)) return message(std::move(*refusal));
  const std::string backup_folder = db_folder(engine, name);
  auto is_backup = [&] {
    const auto meta = read_db_metadata(backup_folder);
    return meta && meta->db_type == kDbTypeBackup;
  };
  if (!is_backup()) return message("Error: Backup '" + name + "' not found.");

  auto databases = engine.databases_exclusive();
  Database* db = databases.find(db_name);
  if (db == nullptr) return message("Error: Database not loaded.");
  // The folder may have changed before the lock was taken.
  if (databases.find(name) != nullptr || !is_backup()) {
    return message("Error: Backup '" + name + "' not found.");
  }
  if (auto refusal = backup_right_refusal(engine, session, name, Right::kRead)) {
    return message(std::move(*refusal));
  }
  const std::string path = db->path();
  bool swapped = false;
  // The staged copy must open as a database here, with this server's keys, before it replaces
  // the open one, and every sealed part of it must read back: a backup written under another
  // key, or damaged, would otherwise take the database's place and leave nothing that reads.
  // The open reports what it had to repair (log records that do not authenticate, an index that
  // does not decode): any of that refuses the copy too. Then every column of every table is
  // read once, one table at a time (each chunk is sealed; the catalog and manifests are not).
  auto readable = [&](const std::string& staged) -> Status {
    std::string why;
    Result<std::unique_ptr<Database>> trial =
        Database::open(db_name, staged, engine.column_store(), engine.tx_manager(),
                       [&why](std::string_view note) {
                         if (why.empty()) why = std::string(note);
                       });
    if (!trial.ok()) {
      why = trial.error().message;
    } else if (why.empty()) {
      Database& copy = **trial;
      for (const auto& [table, schema] : copy.catalog().tables()) {
        const std::uint64_t rows = copy.counts(table).flushed_count;
        for (const vorndb::ColumnDef& column : schema.columns) {
          auto data = copy.column(table, column, rows);
          if (!data.ok()) {
            why = "table '" + table + "', column '" + column.name + "': " + data.error().message;
            break;
          }
        }
        copy.evict_columns(table);
        if (!why.empty()) break;
      }
    }
    if (trial.ok()) trial->reset();
    engine.column_store().forget_database(staged);
    if (why.empty()) return {};
    return Error{ErrorCode::kInvalidArgument,
                 "backup '" + name + "' cannot be read by this server (written with another " +
                     "key, or damaged); the database is unchanged: " + why};
  };
  if (Status st =
          engine.column_store().restore_database(backup_folder, path, &swapped, readable);
      !st) {
    if (swapped) {
      // A failure after the swap that could not be undone: the folder holds the restored
      // database, not the open one. Closed, it is read afresh at the next USE (its log was
      // synced before the restore began). Best effort: the statement fails either way, and
      // without this the folder would pass for a backup.
      databases.close(db_name);
      (void)create_db_metadata(path, db_name, kDbTypeStandard, "Restored Database");
    }
    return message("Restore failed: " + st.error().message);
  }
  // The folder holds the restored database now: its catalog, files, indexes and log replace
  // the open ones (a backup without a catalog file holds no tables, so the tables created
  // after it are gone too). Opened afresh, its log starts a new segment at the first append,
  // so transaction ids of the process that wrote it never mix with ours. One that cannot be
  // opened stays closed: left open without what its files and log hold, its next flush
  // would empty the log. Its metadata is written first: whatever happens next, the folder is
  // this database, and with the backup's metadata it would pass for a backup.
  databases.close(db_name);
  db = nullptr;
  if (Status st = create_db_metadata(path, db_name, kDbTypeStandard, "Restored Database");
      !st) {
    return message("Restore failed: the database's metadata cannot be written: " +
                   st.error().message);
  }
  if (Status st = databases.open(db_name); !st) {
    return message("Restore failed: the restored database cannot be opened: " +
                   st.error().message);
  }
  return message("Restore complete. Database '" + db_name + "' reverted to snapshot '" + name +
                 "'.");
}

}  // namespace

ExecResult handle_ddl(SQLEngine& engine, Statement statement, Session& session) {
  // Statements that work inside the session's database.
  auto in_db = [&](auto&& run) -> ExecResult {
    if (!session.current_db) return message(std::string(kNoDatabase));
    const std::string db_name = *session.current_db;
    return run(db_name);
  };

  if (auto* s = std::get_if<CreateUser>(&statement)) return create_user(engine, *s, session);
  if (auto* s = std::get_if<DropUser>(&statement)) return drop_user(engine, *s, session);
  if (auto* s = std::get_if<CreateDatabase>(&statement)) {
    return create_database(engine, *s, session);
  }
  if (auto* s = std::get_if<DropDatabase>(&statement)) {
    return drop_database(engine, *s, session);
  }
  if (auto* s = std::get_if<Use>(&statement)) return use_database(engine, *s, session);
  if (auto* s = std::get_if<CreateTable>(&statement)) {
    return in_db([&](const std::string& db) { return create_table(engine, *s, db); });
  }
  if (auto* s = std::get_if<DropTable>(&statement)) {
    return in_db([&](const std::string& db) { return drop_table(engine, *s, db); });
  }
  if (auto* s = std::get_if<Backup>(&statement)) {
    return in_db([&](const std::string& db) { return backup(engine, *s, db, session); });
  }
  if (auto* s = std::get_if<Restore>(&statement)) {
    return in_db([&](const std::string& db) { return restore(engine, *s, db, session); });
  }
  if (std::holds_alternative<ShowDatabases>(statement)) return show_databases(engine, session);
  if (std::holds_alternative<ShowTables>(statement)) {
    return in_db([&](const std::string& db) { return show_tables(engine, db); });
  }
  if (std::holds_alternative<ShowBackups>(statement)) return show_backups(engine, session);
  if (auto* s = std::get_if<ShowGrants>(&statement)) return show_grants(engine, *s, session);
  if (auto* s = std::get_if<Grant>(&statement)) {
    return change_right(engine, session, s->right, s->database, s->user, /*revoke=*/false);
  }
  if (auto* s = std::get_if<Revoke>(&statement)) {
    return change_right(engine, session, s->right, s->database, s->user, /*revoke=*/true);
  }
  if (auto* s = std::get_if<Describe>(&statement)) {
    return in_db([&](const std::string& db) { return describe(engine, *s, db); });
  }
  return message("Internal Error: Statement not handled.");
}

}  // namespace vorndb::sql
