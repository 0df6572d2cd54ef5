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

std::vector<ColumnSpec> column_specs(const TableSchema& schema) {
  std::vector<ColumnSpec> specs;
  specs.reserve(schema.columns.size());
  for (const auto& c : schema.columns) specs.push_back(ColumnSpec{c.name, c.data_type});
  return specs;
}

// The schema position of the table's first primary-key column, if any.
std::optional<std::size_t> primary_column(const TableSchema& schema) {
  for (std::size_t i = 0; i < schema.columns.size(); ++i) {
    if (schema.columns[i].is_primary) return i;
  }
  return std::nullopt;
}

// Reads a Serial key's text as an unsigned decimal (an optional leading "+").
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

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
                     std::shared_ptr<std::mutex> system_catalog_mu, EngineOptions options)
    : options_(std::move(options)),
      system_catalog_(std::move(system_catalog)),
      system_catalog_mu_(std::move(system_catalog_mu)),
      column_store_(options_.encryption_key) {
  {
    std::scoped_lock lock(*system_catalog_mu_);
    if (!system_catalog_->db_exists("system")) {
      // Failures leave the system database unlisted or unopened; every other database is
      // served all the same, and the next start tries again.
      (void)create_dirs(db_path("system"));
      (void)system_catalog_->add_db("system");
      (void)system_catalog_->save();
    }
  }
  (void)load_database("system");
  if (options_.start_flusher) {
    flusher_ = std::thread([this] { flusher_loop(); });
  }
}

SQLEngine::~SQLEngine() { shutdown(); }

std::string SQLEngine::db_path(std::string_view db) const {
  return options_.data_dir + "/" + std::string(db);
}

std::string SQLEngine::table_dir(std::string_view db, std::string_view table) const {
  return db_path(db) + "/" + std::string(table);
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
      std::holds_alternative<Restore>(statement);
  if (writes_files) {
    if (Status st = sync_logs(); !st) {
      return message("Critical: WAL Error: " + st.error().message);
    }
  }
  const std::uint64_t tx = tx_manager_.begin();
  ExecResult result = message("Internal Error: Statement not handled.");
  try {
    if (auto* ins = std::get_if<Insert>(&statement)) {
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
  std::vector<KeyErasure> erasures;
  {
    std::scoped_lock lock(erasures_mu_);
    if (auto it = erasures_.find(tx); it != erasures_.end()) {
      erasures = std::move(it->second);
      erasures_.erase(it);
    }
  }
  for (const KeyErasure& e : erasures) e.index->index.erase_if_maps_to(e.key, e.row);

  if (options_.audit) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    options_.audit(user_label, db_label, stmt_label, static_cast<std::uint64_t>(micros));
  }
  return result;
}

void SQLEngine::erase_key_after_commit(std::uint64_t tx, std::shared_ptr<IndexHandle> index,
                                       std::string key, std::uint64_t row) {
  std::scoped_lock lock(erasures_mu_);
  erasures_[tx].push_back(KeyErasure{std::move(index), std::move(key), row});
}

Status SQLEngine::sync_logs() {
  std::shared_lock lock(databases_mu_);
  for (auto& [name, db] : databases_) {
    if (Status st = db->wal.fsync(); !st) return st;
  }
  return ok_status();
}

Status SQLEngine::log_commits(std::uint64_t tx) {
  // Held shared through the syncs too: the logs belong to the open databases, which only an
  // exclusive holder removes.
  std::shared_lock lock(databases_mu_);
  Status outcome = ok_status();
  for (auto& [name, db] : databases_) {
    Result<std::uint64_t> end = db->wal.log_commit(tx);
    if (!end) {
      if (outcome) outcome = end.error();
      continue;
    }
    if (*end == 0 || !options_.sync_commit) continue;
    if (Status st = db->wal.sync_through(*end); !st && outcome) outcome = st;
  }
  return outcome;
}

OpenDatabase* SQLEngine::find_database(std::string_view name) {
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
  // A catalog that cannot be read keeps the database closed too: opened without its tables,
  // it would answer as if they did not exist.
  Result<Catalog> catalog = Catalog::open(path + "/catalog.bin");
  if (!catalog) return std::move(catalog).error();
  auto db = std::make_unique<OpenDatabase>(name, path, std::move(*catalog));
  // A log that cannot be read keeps the database closed: opened without its logged rows, it
  // would answer without them and a later flush would empty the log they are in.
  if (Status st = replay_into(*db); !st) return st;
  databases_.emplace(name, std::move(db));
  return {};
}

void SQLEngine::close_database_locked(const std::string& name) {
  auto it = databases_.find(name);
  if (it == databases_.end()) return;
  column_store_.forget_database(it->second->path);
  databases_.erase(it);
}

Status SQLEngine::replay_log_locked(OpenDatabase& db) {
  column_store_.forget_database(db.path);
  evict_database(db.name);
  db.memtable.clear();
  // The file came from elsewhere: its transaction ids may be ours again.
  db.wal.new_segment();
  return replay_into(db);
}

// Rebuilds the memory table of `db` from the committed state of its column files, then replays
// the log: rows already in the files are skipped, later ones are restored with their ids, and
// deletions become final. Keys of replayed rows go back into the primary index and raise the
// Serial counter, so numbering continues and duplicate keys stay refused after a crash.
Status SQLEngine::replay_into(OpenDatabase& db) {
  struct TableInfo {
    const TableSchema* schema;
    std::optional<std::size_t> pk;
    std::shared_ptr<IndexHandle> index;
    std::vector<std::uint64_t> deleted_ahead;
    std::vector<std::uint64_t> undeleted;  // rows whose deletion record did not count
  };
  std::unordered_map<std::string, TableInfo> tables;
  for (const auto& [name, schema] : db.catalog.tables()) {
    TableInfo info{&schema, primary_column(schema), nullptr, {}, {}};
    const auto specs = column_specs(schema);
    auto state = column_store_.table_state(db.path, name, specs);
    // Opened as empty, the table would hide its flushed rows and hand their positions out again.
    if (!state) return std::move(state).error();
    std::uint64_t rows = 0;
    std::vector<std::uint64_t> deleted;
    {
      const TableFileState& st = **state;
      rows = st.row_count;
      for (std::size_t w = 0; w < st.deleted.size(); ++w) {
        std::uint64_t word = st.deleted[w];
        while (word != 0) {
          const int bit = __builtin_ctzll(word);
          deleted.push_back(w * 64 + static_cast<std::uint64_t>(bit));
          word &= word - 1;
        }
      }
      info.deleted_ahead.assign(st.deleted_ahead.begin(), st.deleted_ahead.end());
    }
    db.memtable.open_table(name, rows, deleted, schema.columns.size());
    if (info.pk) info.index = get_primary_index(db.name, name);
    tables.emplace(name, std::move(info));
  }

  Status replayed = db.wal.replay([&](const std::string& table, const Row& logged) {
    auto it = tables.find(table);
    if (it == tables.end()) return;  // a table the catalog does not know
    TableInfo& info = it->second;
    if (logged.deleted() != 0) {
      db.memtable.replay_delete(table, logged.row_id);
      return;
    }
    Row row = logged;
    if (info.pk && info.index) {
      const std::size_t pk = *info.pk;
      const auto& col = info.schema->columns[pk];
      if (pk < row.values.size()) {
        std::scoped_lock key_lock(info.index->write_mu);
        PrimaryIndex& index = info.index->index;
        if (col.data_type == DataType::kSerial) {
          Value& key = row.values[pk];
          if (key.kind() == Value::Kind::kInt && key.as_int() == 0) {
            key = Value::from_int(static_cast<std::int32_t>(index.take_next_row_id()));
          } else if (auto n = parse_unsigned(key.to_string()); n && *n != UINT64_MAX) {
            index.raise_next_row_id(*n + 1);
          }
        }
        index.insert(row.values[pk].to_string(), row.row_id);
      }
    }
    db.memtable.replay_insert(table, row);
  }, [&](const std::string& table, const Row& dropped) {
    // A statement the crash cut off: its deletions do not count. A saved index may already lack
    // the key of such a row (the index is saved while statements run); it is put back below.
    auto it = tables.find(table);
    if (it != tables.end() && dropped.deleted() != 0) {
      it->second.undeleted.push_back(dropped.row_id);
    }
  });

  for (auto& [name, info] : tables) {
    for (std::uint64_t position : info.deleted_ahead) db.memtable.replay_delete(name, position);
    // Keys saved for rows that the crash lost would point at positions that new rows reuse.
    if (info.index) info.index->index.erase_rows_from(db.memtable.counts(name).next_row_id);
    if (info.index && !info.undeleted.empty()) {
      if (Status st = restore_keys(db, name, *info.schema, *info.pk, *info.index, info.undeleted);
          !st) {
        return st;
      }
    }
  }
  return replayed;
}

Status SQLEngine::restore_keys(OpenDatabase& db, const std::string& table,
                               const TableSchema& schema, std::size_t pk, IndexHandle& index,
                               const std::vector<std::uint64_t>& positions) {
  const TableSnapshot mem = db.memtable.snapshot(table);
  std::shared_ptr<const ColumnData> flushed;  // the key column of the files, read once if needed
  std::scoped_lock key_lock(index.write_mu);
  for (const std::uint64_t p : positions) {
    if (p >= mem.end() || db.memtable.deletion_stamp(table, p).value_or(1) != 0) continue;
    Value key;
    if (p < mem.flushed_count) {
      if (!flushed) {
        auto read = column_store_.read_column(
            db.path, table, ColumnSpec{schema.columns[pk].name, schema.columns[pk].data_type});
        if (!read) return std::move(read).error();
        flushed = std::move(*read);
      }
      if (p >= flushed->size()) continue;
      key = flushed->value_at(static_cast<std::size_t>(p));
    } else if (const Row* row = mem.row_at(p); row != nullptr && pk < row->values.size()) {
      key = row->values[pk];
    } else {
      continue;
    }
    index.index.insert(key.to_string(), p);
  }
  return ok_status();
}

std::shared_ptr<IndexHandle> SQLEngine::get_primary_index(std::string_view db,
                                                          std::string_view table) {
  std::string key = std::string(db) + "/" + std::string(table);
  {
    std::shared_lock lock(index_cache_mu_);
    auto it = index_cache_.find(key);
    if (it != index_cache_.end()) return it->second;
  }
  std::unique_lock lock(index_cache_mu_);
  auto it = index_cache_.find(key);
  if (it != index_cache_.end()) return it->second;
  auto handle = std::make_shared<IndexHandle>(table_dir(db, table));
  index_cache_.emplace(std::move(key), handle);
  return handle;
}

Result<std::shared_ptr<const ColumnData>> SQLEngine::get_column(std::string_view db,
                                                                std::string_view table,
                                                                const vorndb::ColumnDef& column,
                                                                std::uint64_t min_rows) {
  std::string key =
      std::string(db) + "/" + std::string(table) + "/" + column.name;
  {
    std::shared_lock lock(column_cache_mu_);
    auto it = column_cache_.find(key);
    if (it != column_cache_.end() && it->second->size() >= min_rows) return it->second;
  }
  // Read without any cache lock held.
  auto read = column_store_.read_column(db_path(db), std::string(table),
                                        ColumnSpec{column.name, column.data_type});
  if (!read) return std::move(read).error();
  std::shared_ptr<const ColumnData> data = std::move(*read);
  std::unique_lock lock(column_cache_mu_);
  auto& slot = column_cache_[key];
  if (!slot || slot->size() < data->size()) slot = data;
  return slot->size() >= data->size() ? slot : data;
}

void SQLEngine::evict_table(std::string_view db, std::string_view table) {
  {
    std::unique_lock lock(index_cache_mu_);
    index_cache_.erase(std::string(db) + "/" + std::string(table));
  }
  evict_columns(db, table);
}

void SQLEngine::evict_columns(std::string_view db, std::string_view table) {
  const std::string prefix = std::string(db) + "/" + std::string(table) + "/";
  std::unique_lock lock(column_cache_mu_);
  std::erase_if(column_cache_, [&](const auto& entry) {
    return entry.first.compare(0, prefix.size(), prefix) == 0;
  });
}

void SQLEngine::extend_columns(std::string_view db, const TableSchema& schema,
                               std::uint64_t first,
                               std::span<const std::shared_ptr<const Row>> rows) {
  const std::string prefix = std::string(db) + "/" + schema.name + "/";
  struct Extension {
    std::size_t column;
    std::string key;
    std::shared_ptr<const ColumnData> base;
    std::shared_ptr<const ColumnData> extended;
  };
  std::vector<Extension> work;
  {
    std::shared_lock lock(column_cache_mu_);
    for (std::size_t c = 0; c < schema.columns.size(); ++c) {
      std::string key = prefix + schema.columns[c].name;
      auto it = column_cache_.find(key);
      if (it == column_cache_.end()) continue;
      work.push_back({c, std::move(key), it->second, nullptr});
    }
  }
  // Built without the cache lock: readers keep using the old copies meanwhile.
  for (Extension& e : work) {
    const DataType type = schema.columns[e.column].data_type;
    if (type == DataType::kTimestamp || e.base->size() != first || e.base->type() != type) {
      continue;
    }
    const std::size_t index = e.column;
    ColumnDataBuilder builder(*e.base, rows.size());
    for (const auto& row : rows) {
      if (index < row->values.size()) {
        builder.append_value(row->values[index]);
      } else {
        builder.append_null();
      }
    }
    e.extended = builder.finish();
  }
  std::unique_lock lock(column_cache_mu_);
  for (Extension& e : work) {
    auto it = column_cache_.find(e.key);
    if (it == column_cache_.end()) continue;
    if (e.extended == nullptr) {
      // Stale or not extensible: re-read on demand, unless a reader already loaded the new
      // length from the files.
      if (it->second->size() < first + rows.size()) column_cache_.erase(it);
    } else if (it->second->size() < e.extended->size()) {
      it->second = std::move(e.extended);
    }
  }
}

void SQLEngine::evict_database(std::string_view db) {
  const std::string prefix = std::string(db) + "/";
  auto starts = [&](const std::string& key) { return key.compare(0, prefix.size(), prefix) == 0; };
  std::unique_lock index_lock(index_cache_mu_);
  std::unique_lock column_lock(column_cache_mu_);
  std::erase_if(index_cache_, [&](const auto& entry) { return starts(entry.first); });
  std::erase_if(column_cache_, [&](const auto& entry) { return starts(entry.first); });
}

}  // namespace vorndb::sql
