#include "sql/engine/engine.h"

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include "sql/commands/commands.h"
#include "types/file_util.h"

namespace vorndb::sql {
namespace {

bool directory_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string_view statement_label(const Statement& statement) {
  return std::visit(
      [](const auto& s) -> std::string_view {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, CreateTable>) return "CREATE_TABLE";
        if constexpr (std::is_same_v<T, Insert>) return "INSERT";
        if constexpr (std::is_same_v<T, Select>) return "SELECT";
        if constexpr (std::is_same_v<T, Update>) return "UPDATE";
        if constexpr (std::is_same_v<T, Delete>) return "DELETE";
        return "DDL/OTHER";
      },
      statement);
}

SQLEngine::SQLEngine(std::shared_ptr<SystemCatalog> system_catalog,
                     std::shared_ptr<std::mutex> system_catalog_mu, EngineOptions options,
                     const security::StorageKeys& keys)
    : options_(std::move(options)),
      system_catalog_(std::move(system_catalog)),
      system_catalog_mu_(std::move(system_catalog_mu)),
      column_store_(keys) {}

Result<std::unique_ptr<SQLEngine>> SQLEngine::open(std::shared_ptr<SystemCatalog> system_catalog,
                                                   std::shared_ptr<std::mutex> system_catalog_mu,
                                                   EngineOptions options) {
  // One key per kind of file, derived from the configured key.
  Result<security::StorageKeys> keys = security::derive_storage_keys(options.encryption_key);
  if (!keys) return std::move(keys).error();
  std::unique_ptr<SQLEngine> engine(new SQLEngine(
      std::move(system_catalog), std::move(system_catalog_mu), std::move(options), *keys));
  {
    std::scoped_lock lock(*engine->system_catalog_mu_);
    SystemCatalog& cat = *engine->system_catalog_;
    if (!cat.db_exists("system")) {
      // The folder first, then the list that names it; the next start tries again after a
      // failure.
      if (Status st = create_dirs(engine->db_path("system")); !st) return std::move(st).error();
      if (Status st = cat.add_db("system"); !st) return std::move(st).error();
    }
  }
  {
    std::vector<std::string> accounts;
    std::vector<std::string> databases;
    {
      std::scoped_lock lock(*engine->system_catalog_mu_);
      for (const auto& [user, hash] : engine->system_catalog_->users()) accounts.push_back(user);
      databases = engine->system_catalog_->dbs;
    }
    Result<Rights::Opened> rights =
        Rights::open(engine->options_.data_dir, accounts, databases,
                     engine->options_.rights_upgrade);
    if (!rights) return std::move(rights).error();
    engine->rights_opened_ = std::move(*rights);
  }
  if (Status st = engine->load_database("system"); !st && engine->options_.log_error) {
    engine->options_.log_error("Database 'system' cannot be opened: " + st.error().message);
  }
  if (engine->options_.start_flusher) {
    engine->flusher_ = std::thread([e = engine.get()] { e->flusher_loop(); });
  }
  return engine;
}

SQLEngine::~SQLEngine() { shutdown(); }

std::string SQLEngine::db_path(std::string_view db) const {
  return options_.data_dir + "/" + std::string(db);
}

std::string SQLEngine::table_dir(std::string_view db, std::string_view table) const {
  return db_path(db) + "/" + std::string(table);
}

std::string access_denied(std::string_view user, std::string_view database,
                          std::optional<Right> lacking, std::string_view why) {
  std::string text = "Error: Access Denied. User '" + std::string(user) + "' ";
  if (lacking) {
    text += "lacks the " + std::string(right_name(*lacking)) + " right on";
  } else {
    text += "has no right on";
  }
  text += " database '" + std::string(database) + "'";
  if (!why.empty()) text += " (" + std::string(why) + ")";
  return text + ".";
}

std::optional<std::string> SQLEngine::refusal(const Statement& statement,
                                               const Session& session) {
  const std::string& user = *session.user;
  if (user == kAdminUser) return std::nullopt;
  struct Need {
    const std::string* database;
    Right right;
  };
  const std::string* current = session.current_db ? &*session.current_db : nullptr;
  const std::optional<Need> need = std::visit(
      [&](const auto& s) -> std::optional<Need> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Select> || std::is_same_v<T, ShowTables> ||
                      std::is_same_v<T, Describe>) {
          return Need{current, Right::kRead};
        } else if constexpr (std::is_same_v<T, Insert> || std::is_same_v<T, Update> ||
                             std::is_same_v<T, Delete> || std::is_same_v<T, CreateTable> ||
                             std::is_same_v<T, DropTable>) {
          return Need{current, Right::kWrite};
        } else if constexpr (std::is_same_v<T, Backup> || std::is_same_v<T, Restore>) {
          return Need{current, Right::kAll};
        } else if constexpr (std::is_same_v<T, Use>) {
          return Need{&s.name, Right::kRead};
        } else {
          return std::nullopt;
        }
      },
      statement);
  // Without a current database the statement reports that itself.
  if (!need || need->database == nullptr) return std::nullopt;
  const std::string& db = *need->database;
  const std::optional<Right> held = rights().right_of(user, db);
  if (held && *held >= need->right) return std::nullopt;
  {
    // Rare: only refusals look the database up. One that does not exist is reported by the
    // statement in its own words.
    std::scoped_lock lock(*system_catalog_mu_);
    if (!system_catalog_->db_exists(db)) return std::nullopt;
  }
  // USE needs any right at all: refused, the user holds none.
  if (std::holds_alternative<Use>(statement) || !held) return access_denied(user, db, {});
  return access_denied(user, db, need->right);
}

ExecResult SQLEngine::execute(Statement statement, Session& session) {
  if (!session.user) return message("Error: Access Denied. Handshake required.");
  const auto start = std::chrono::steady_clock::now();
  const std::string user_label = *session.user;
  const std::string db_label = session.current_db.value_or("none");
  const std::string_view stmt_label = statement_label(statement);

  // Only INSERT, UPDATE and DELETE write log records; other statements have nothing to commit.
  const bool logs = std::holds_alternative<Insert>(statement) ||
                    std::holds_alternative<Update>(statement) ||
                    std::holds_alternative<Delete>(statement);
  // Statements that write their own files (definitions, accounts, backups) are durable when
  // they answer. Every change acknowledged before them must be durable first, or power loss
  // could keep such a statement while losing an earlier one.
  const bool writes_files =
      std::holds_alternative<CreateUser>(statement) ||
      std::holds_alternative<DropUser>(statement) ||
      std::holds_alternative<CreateDatabase>(statement) ||
      std::holds_alternative<DropDatabase>(statement) ||
      std::holds_alternative<CreateTable>(statement) ||
      std::holds_alternative<DropTable>(statement) || std::holds_alternative<Backup>(statement) ||
      std::holds_alternative<Restore>(statement) || std::holds_alternative<Grant>(statement) ||
      std::holds_alternative<Revoke>(statement);
  const std::optional<std::string> refused = refusal(statement, session);
  if (writes_files && !refused) {
    if (Status st = sync_logs(); !st) {
      return message("Critical: WAL Error: " + st.error().message);
    }
  }
  const std::uint64_t tx = tx_manager_.begin();
  ExecResult result = message("Internal Error: Statement not handled.");
  try {
    if (refused) {
      result = message(*refused);
    } else if (auto* ins = std::get_if<Insert>(&statement)) {
      result = handle_insert(*this, session, *ins, tx);
    } else if (auto* sel = std::get_if<Select>(&statement)) {
      const TxSnapshot snapshot = tx_manager_.create_snapshot(tx);
      result = handle_select(*this, session, *sel, snapshot);
    } else if (auto* upd = std::get_if<Update>(&statement)) {
      result = handle_update(*this, session, *upd, tx);
    } else if (auto* del = std::get_if<Delete>(&statement)) {
      result = handle_delete(*this, session, *del, tx);
    } else {
      result = handle_ddl(*this, std::move(statement), session);
    }
  } catch (const std::exception& e) {
    // A statement never takes its connection down: report the failure as its outcome.
    result = message(std::string("Error: Internal error: ") + e.what());
  }
  // The statement's records count only with their commit record, which goes to the log before
  // the transaction commits (so every record of a settled transaction precedes the flusher's
  // log position). A failure makes the statement's outcome an error: a crash would drop it.
  // With sync_commit the commit record is on the device before the change becomes visible to
  // other statements, so nothing anyone read can be lost in a crash.
  if (Status st = logs ? log_commits(tx) : ok_status(); !st) {
    result = message("Critical: WAL Error: " + st.error().message);
  }
  tx_manager_.commit_tx(tx);
  if (logs) {
    std::shared_lock lock(databases_mu_);
    for (auto& [name, db] : databases_) db->settle(tx);
  }

  if (options_.audit) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    options_.audit(user_label, db_label, stmt_label, static_cast<std::uint64_t>(micros));
  }
  return result;
}

Status SQLEngine::sync_logs() {
  std::shared_lock lock(databases_mu_);
  for (auto& [name, db] : databases_) {
    if (Status st = db->sync_log(); !st) return st;
  }
  return ok_status();
}

Status SQLEngine::log_commits(std::uint64_t tx) {
  // Held shared through the syncs too: the logs belong to the open databases, which only an
  // exclusive holder removes.
  std::shared_lock lock(databases_mu_);
  Status outcome = ok_status();
  for (auto& [name, db] : databases_) {
    Result<std::uint64_t> end = db->log_commit(tx);
    if (!end) {
      if (outcome) outcome = end.error();
      continue;
    }
    if (*end == 0 || !options_.sync_commit) continue;
    if (Status st = db->sync_log_through(*end); !st && outcome) outcome = st;
  }
  return outcome;
}

Database* SQLEngine::find_database(std::string_view name) {
  auto it = databases_.find(name);
  return it == databases_.end() ? nullptr : it->second.get();
}

Status SQLEngine::load_database(const std::string& name) {
  std::unique_lock lock(databases_mu_);
  return load_database_locked(name);
}

Status SQLEngine::load_database_locked(const std::string& name) {
  if (databases_.count(name) != 0) return {};
  const std::string path = db_path(name);
  if (!directory_exists(path)) {
    return Error{ErrorCode::kNotFound, "Database '" + name + "' directory does not exist"};
  }
  auto db = Database::open(name, path, column_store_, tx_manager_, options_.log_error);
  if (!db) return std::move(db).error();
  databases_.emplace(name, std::move(*db));
  return {};
}

void SQLEngine::close_database_locked(const std::string& name) {
  auto it = databases_.find(name);
  if (it == databases_.end()) return;
  databases_.erase(it);
}

}  // namespace vorndb::sql
