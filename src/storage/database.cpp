#include "storage/database.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "types/file_system.h"

namespace vorndb {
namespace {

std::vector<ColumnSpec> column_specs(const TableSchema& schema) {
  std::vector<ColumnSpec> specs;
  specs.reserve(schema.columns.size());
  for (const auto& c : schema.columns) specs.push_back(ColumnSpec{c.name, c.data_type});
  return specs;
}

// The schema position of the table's primary-key column, if any.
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

// A keyed table without an open index: never written unchecked. Open and add_table open the
// index of every keyed table, so this only guards against a table added some other way.
Error index_missing(const std::string& table) {
  return Error{ErrorCode::kNotFound, "the primary index of table '" + table + "' is not open"};
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return file_system().stat(path.c_str(), &st) == 0;
}

}  // namespace

Database::Database(std::string name, std::string path, Catalog catalog, std::unique_ptr<WAL> wal,
                   ColumnStore& columns, TransactionManager& transactions)
    : name_(std::move(name)), path_(std::move(path)), catalog_(std::move(catalog)),
      wal_(std::move(wal)), columns_(columns), transactions_(transactions) {}

Database::~Database() { columns_.forget_database(path_); }

Result<std::unique_ptr<Database>> Database::open(std::string name, std::string path,
                                                 ColumnStore& columns,
                                                 TransactionManager& transactions,
                                                 Report report) {
  // A catalog that cannot be read keeps the database closed: opened without its tables, it
  // would answer as if they did not exist.
  Result<Catalog> catalog = Catalog::open(path + "/catalog.bin");
  if (!catalog) return std::move(catalog).error();
  Result<std::unique_ptr<WAL>> wal =
      WAL::open(path, columns.keys().log, WAL::kDefaultCompactBytes, report);
  if (!wal) return std::move(wal).error();
  std::unique_ptr<Database> db(new Database(std::move(name), std::move(path),
                                            std::move(*catalog), std::move(*wal), columns,
                                            transactions));
  // Column state first (an index rebuilt from the files needs it), then every index, then the
  // log, whose records go into both.
  std::unordered_map<std::string, std::vector<std::uint64_t>> deleted_ahead;  // by table
  for (const auto& [table, schema] : db->catalog_.tables()) {
    const auto specs = column_specs(schema);
    auto state = columns.table_state(db->path_, table, specs);
    // Opened as empty, the table would hide its flushed rows and hand their positions out again.
    if (!state) return std::move(state).error();
    std::vector<std::uint64_t> deleted;
    const TableFileState& st = **state;
    for (std::size_t w = 0; w < st.deleted.size(); ++w) {
      std::uint64_t word = st.deleted[w];
      while (word != 0) {
        const int bit = __builtin_ctzll(word);
        deleted.push_back(w * 64 + static_cast<std::uint64_t>(bit));
        word &= word - 1;
      }
    }
    db->memtable_.open_table(table, st.row_count, deleted, schema.columns.size());
    deleted_ahead[table].assign(st.deleted_ahead.begin(), st.deleted_ahead.end());
    if (const auto pk = primary_column(schema)) {
      auto index = db->open_index(schema, *pk, report);
      if (!index) return std::move(index).error();
      db->indexes_.emplace(table, std::move(*index));
    }
  }
  if (Status st = db->replay(deleted_ahead); !st) return std::move(st).error();
  return db;
}

Result<std::shared_ptr<IndexHandle>> Database::open_index(const TableSchema& schema,
                                                          std::size_t pk,
                                                          const Report& report) {
  const std::string dir = ColumnStore::table_dir(path_, schema.name);
  auto opened = PrimaryIndex::open(dir, columns_.keys().index);
  const std::uint64_t flushed = memtable_.counts(schema.name).flushed_count;
  // A missing file is a table whose index was never saved, unless the files hold rows: then
  // the file was lost, and an empty index would accept their keys again.
  const bool lost = !opened && opened.error().code == ErrorCode::kCorruption;
  const bool missing = opened && flushed > 0 && !file_exists(dir + "/primary.idx");
  if (!opened && !lost) return std::move(opened).error();
  if (!lost && !missing) return std::make_shared<IndexHandle>(std::move(*opened));

  // Rebuilt from the key column of the files; replay adds the logged rows afterwards.
  std::unique_ptr<PrimaryIndex> index = PrimaryIndex::empty(dir, columns_.keys().index);
  const ColumnDef& key_column = schema.columns[pk];
  auto keys = columns_.read_column(path_, schema.name,
                                   ColumnSpec{key_column.name, key_column.data_type});
  if (!keys) return std::move(keys).error();
  const TableSnapshot mem = memtable_.snapshot(schema.name);
  std::uint64_t next = 1;
  for (std::size_t p = 0; p < (*keys)->size() && p < flushed; ++p) {
    const Value key = (*keys)->value_at(p);
    if (key.is_null()) continue;
    if (key_column.data_type == DataType::kSerial) {
      if (auto n = parse_unsigned(key.to_string()); n && *n != UINT64_MAX) {
        next = std::max(next, *n + 1);
      }
    }
    if (mem.deleted_tx_of(p) == 0) index->insert(key.to_string(), p);
  }
  index->raise_next_row_id(next);
  index->mark_changed();  // saved by the next flush, also when the table holds no live row
  if (report) {
    report("Primary index of " + name_ + "." + schema.name + " was " +
           (lost ? "damaged (" + opened.error().message + ")" : "missing") +
           "; rebuilt from the table's rows");
  }
  return std::make_shared<IndexHandle>(std::move(index));
}

// Replays the log into the memory table opened from the column files' state: rows already in
// the files are skipped, later ones are restored with their ids, and deletions become final.
// Keys of replayed rows go back into the primary index and raise the Serial counter, so
// numbering continues and duplicate keys stay refused after a crash.
Status Database::replay(
    std::unordered_map<std::string, std::vector<std::uint64_t>>& deleted_ahead) {
  struct TableInfo {
    const TableSchema* schema;
    std::optional<std::size_t> pk;
    std::shared_ptr<IndexHandle> index;
    std::vector<std::uint64_t> deleted_ahead;
    std::vector<std::uint64_t> undeleted;  // rows whose deletion record did not count
  };
  std::unordered_map<std::string, TableInfo> tables;
  std::set<std::string> unknown;  // tables the log names and the catalog does not list
  for (const auto& [name, schema] : catalog_.tables()) {
    tables.emplace(name, TableInfo{&schema, primary_column(schema), primary_index(name),
                                   std::move(deleted_ahead[name]), {}});
  }

  Status replayed = wal_->replay([&](const std::string& table, const Row& logged) {
    auto it = tables.find(table);
    if (it == tables.end()) {
      // A table dropped since the last flush, unless the catalog was damaged (below).
      if (unknown.size() < 8) unknown.insert(table);
      return;
    }
    TableInfo& info = it->second;
    if (logged.deleted() != 0) {
      memtable_.replay_delete(table, logged.row_id);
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
    memtable_.replay_insert(table, row);
  }, [&](const std::string& table, const Row& dropped) {
    // A statement the crash cut off: its deletions do not count. A saved index may already lack
    // the key of such a row (the index is saved while statements run); it is put back below.
    auto it = tables.find(table);
    if (it != tables.end() && dropped.deleted() != 0) {
      it->second.undeleted.push_back(dropped.row_id);
    }
  });

  if (catalog_.damaged() && !unknown.empty()) {
    // The log holds rows of tables a damaged catalog no longer lists: opened, the database
    // would answer without them and its next flush would empty the log they are in.
    std::string names;
    for (const std::string& name : unknown) names += (names.empty() ? "" : ", ") + name;
    return Error{ErrorCode::kCorruption,
                 catalog_.path() + " is damaged and the log holds rows of tables it does not "
                 "list (" + names + "); the database stays closed so that they are kept"};
  }
  for (auto& [name, info] : tables) {
    for (std::uint64_t position : info.deleted_ahead) memtable_.replay_delete(name, position);
    // Keys saved for rows that the crash lost would point at positions that new rows reuse.
    if (info.index) info.index->index.erase_rows_from(memtable_.counts(name).next_row_id);
    if (info.index && !info.undeleted.empty()) {
      if (Status st = restore_keys(*info.schema, *info.pk, *info.index, info.undeleted); !st) {
        return st;
      }
    }
  }
  return replayed;
}

Status Database::restore_keys(const TableSchema& schema, std::size_t pk, IndexHandle& index,
                              const std::vector<std::uint64_t>& positions) {
  const std::string& table = schema.name;
  const TableSnapshot mem = memtable_.snapshot(table);
  std::shared_ptr<const ColumnData> flushed;  // the key column of the files, read once if needed
  std::scoped_lock key_lock(index.write_mu);
  for (const std::uint64_t p : positions) {
    if (p >= mem.end() || memtable_.deletion_stamp(table, p).value_or(1) != 0) continue;
    Value key;
    if (p < mem.flushed_count) {
      if (!flushed) {
        auto read = columns_.read_column(
            path_, table, ColumnSpec{schema.columns[pk].name, schema.columns[pk].data_type});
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

// ---- Reads ----

std::shared_ptr<IndexHandle> Database::primary_index(std::string_view table) const {
  std::shared_lock lock(indexes_mu_);
  auto it = indexes_.find(table);
  return it == indexes_.end() ? nullptr : it->second;
}

bool Database::key_is_live(std::string_view table, std::string_view key) const {
  const auto index = primary_index(table);
  if (!index) return false;
  const auto row = index->index.lookup(key);
  if (!row) return false;
  const auto stamp = memtable_.deletion_stamp(table, *row);
  return stamp && *stamp == 0;
}

Result<std::shared_ptr<const ColumnData>> Database::column(std::string_view table,
                                                           const ColumnDef& column,
                                                           std::uint64_t min_rows) {
  std::string key = std::string(table) + "/" + column.name;
  {
    std::shared_lock lock(columns_mu_);
    auto it = column_cache_.find(key);
    if (it != column_cache_.end() && it->second->size() >= min_rows) return it->second;
  }
  // Read without any cache lock held.
  auto read = columns_.read_column(path_, std::string(table),
                                   ColumnSpec{column.name, column.data_type});
  if (!read) return std::move(read).error();
  std::shared_ptr<const ColumnData> data = std::move(*read);
  std::unique_lock lock(columns_mu_);
  auto& slot = column_cache_[key];
  if (!slot || slot->size() < data->size()) slot = data;
  return slot->size() >= data->size() ? slot : data;
}

void Database::evict_columns(std::string_view table) {
  const std::string prefix = std::string(table) + "/";
  std::unique_lock lock(columns_mu_);
  std::erase_if(column_cache_, [&](const auto& entry) {
    return entry.first.compare(0, prefix.size(), prefix) == 0;
  });
}

void Database::evict_table(std::string_view table) {
  {
    std::unique_lock lock(indexes_mu_);
    if (auto it = indexes_.find(table); it != indexes_.end()) indexes_.erase(it);
  }
  evict_columns(table);
  columns_.forget_table(path_, std::string(table));
}

void Database::extend_columns(const TableSchema& schema, std::uint64_t first,
                              std::span<const std::shared_ptr<const Row>> rows) {
  const std::string prefix = schema.name + "/";
  struct Extension {
    std::size_t column;
    std::string key;
    std::shared_ptr<const ColumnData> base;
    std::shared_ptr<const ColumnData> extended;
  };
  std::vector<Extension> work;
  {
    std::shared_lock lock(columns_mu_);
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
    // Timestamp columns hold their file form (text): re-read on demand instead.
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
  std::unique_lock lock(columns_mu_);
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

// ---- Changes ----

bool Database::key_taken(const TableSchema& schema, IndexHandle& index, const std::string& key,
                         std::optional<std::uint64_t> except_row, std::uint64_t tx) const {
  const auto existing = index.index.lookup(key);
  if (!existing || existing == except_row) return false;
  // The key is taken while its row is live or its deleter has not committed yet: a snapshot
  // taken before that commit still sees the old row and must not see two. A key whose row is
  // stamped deleted for good, or by this transaction, is free.
  const auto stamp = memtable_.deletion_stamp(schema.name, *existing);
  return stamp && (*stamp == 0 || (*stamp != kFinalDeleted && *stamp != tx &&
                                   transactions_.is_active(*stamp)));
}

Result<Database::Written> Database::insert(const TableSchema& schema, std::vector<Value> values,
                                           std::uint64_t tx) {
  Written out;
  const auto pk = primary_column(schema);
  const auto index = pk ? primary_index(schema.name) : nullptr;
  if (pk && !index) return index_missing(schema.name);
  if (!index) {
    auto id = memtable_.insert_logged(schema.name, std::move(values), tx, wal_.get());
    if (!id) return std::move(id).error();
    out.row_id = *id;
    return out;
  }
  // Check, log, publish and index as one step: two statements never both find a key free.
  std::scoped_lock key_lock(index->write_mu);
  Value& key_value = values[*pk];
  if (schema.columns[*pk].data_type == DataType::kSerial &&
      (key_value.is_null() ||
       (key_value.kind() == Value::Kind::kInt && key_value.as_int() == 0))) {
    // Numbers are handed out once and never wrap: past the largest INT the table is full.
    if (index->index.next_row_id() > static_cast<std::uint64_t>(kMaxSerial)) {
      out.status = WriteStatus::kSerialLimit;
      return out;
    }
    key_value = Value::from_int(static_cast<std::int32_t>(index->index.take_next_row_id()));
  }
  out.key = key_value.to_string();
  if (key_taken(schema, *index, out.key, std::nullopt, tx)) {
    out.status = WriteStatus::kDuplicateKey;
    return out;
  }
  auto id = memtable_.insert_logged(schema.name, std::move(values), tx, wal_.get());
  if (!id) return std::move(id).error();
  index->index.insert(out.key, *id);
  out.row_id = *id;
  return out;
}

Result<Database::Written> Database::replace(const TableSchema& schema, std::uint64_t position,
                                            const std::string& old_key,
                                            std::vector<Value> values, std::uint64_t tx) {
  Written out;
  const auto pk = primary_column(schema);
  const auto index = pk ? primary_index(schema.name) : nullptr;
  if (pk && !index) return index_missing(schema.name);
  // Held across the whole step: an INSERT must never see the old version stamped while the
  // key does not yet name the new one, or it could take the key.
  std::unique_lock<std::mutex> key_lock;
  if (index) {
    key_lock = std::unique_lock(index->write_mu);
    out.key = values[*pk].to_string();
    if (out.key != old_key && key_taken(schema, *index, out.key, position, tx)) {
      out.status = WriteStatus::kDuplicateKey;
      return out;
    }
  }
  auto replaced = memtable_.replace_logged(schema.name, position, std::move(values), tx,
                                           wal_.get());
  if (!replaced) return std::move(replaced).error();
  if (replaced->outcome == DeleteOutcome::kAlreadyDeleted) {
    out.status = WriteStatus::kLocked;
    return out;
  }
  if (replaced->outcome == DeleteOutcome::kNotFound) {
    out.status = WriteStatus::kGone;
    return out;
  }
  out.row_id = replaced->new_row_id;
  if (index) {
    index->index.insert(out.key, out.row_id);
    if (out.key != old_key) erase_key_after_commit(tx, index, old_key, position);
  }
  return out;
}

Result<DeleteOutcome> Database::erase(const TableSchema& schema, std::uint64_t position,
                                      std::string key, std::uint64_t tx) {
  auto stamped = memtable_.mark_delete(schema.name, position, tx, wal_.get());
  if (!stamped) return stamped;
  if (*stamped == DeleteOutcome::kDeleted) {
    if (auto index = primary_index(schema.name)) {
      erase_key_after_commit(tx, std::move(index), std::move(key), position);
    }
  }
  return stamped;
}

void Database::erase_key_after_commit(std::uint64_t tx, std::shared_ptr<IndexHandle> index,
                                      std::string key, std::uint64_t row) {
  std::scoped_lock lock(erasures_mu_);
  auto& list = erasures_[tx];
  if (list.empty()) pending_erasures_.fetch_add(1);
  list.push_back(KeyErasure{std::move(index), std::move(key), row});
}

void Database::settle(std::uint64_t tx) {
  if (pending_erasures_.load() == 0) return;
  std::vector<KeyErasure> erasures;
  {
    std::scoped_lock lock(erasures_mu_);
    auto it = erasures_.find(tx);
    if (it == erasures_.end()) return;
    erasures = std::move(it->second);
    erasures_.erase(it);
    pending_erasures_.fetch_sub(1);
  }
  for (const KeyErasure& e : erasures) e.index->index.erase_if_maps_to(e.key, e.row);
}

// ---- Definitions ----

bool Database::log_free_of(const std::string& table) {
  if (wal_->record_count() == 0) return true;
  bool found = false;
  const Status read = wal_->replay([&](const std::string& logged_table, const Row&) {
    if (logged_table == table) found = true;
  });
  return read && !found;  // a log that cannot be read may hold such records
}

Status Database::add_table(TableSchema schema) {
  const std::string table = schema.name;
  const std::size_t width = schema.columns.size();
  evict_table(table);
  std::shared_ptr<IndexHandle> index;
  if (primary_column(schema)) {
    auto opened = PrimaryIndex::open(ColumnStore::table_dir(path_, table), columns_.keys().index);
    if (!opened) return std::move(opened).error();
    index = std::make_shared<IndexHandle>(std::move(*opened));
    // The table's first file: a missing index file later means a lost one (see open_index).
    if (Status st = index->index.save(); !st) return st;
  }
  if (Status st = catalog_.add_table(std::move(schema)); !st) {
    // Nothing may stay half-created: without its catalog entry on disk the table would vanish
    // at the next start. Best effort: the file was not changed when its write failed before
    // the replace, so dropping the entry from memory again restores what the file says.
    if (catalog_.get_table(table) != nullptr) (void)catalog_.drop_table(table);
    return st;
  }
  memtable_.open_table(table, 0, {}, width);
  if (index) {
    std::unique_lock lock(indexes_mu_);
    indexes_[table] = std::move(index);
  }
  return ok_status();
}

Status Database::drop_table(const std::string& table) {
  const TableSchema* found = catalog_.get_table(table);
  if (found == nullptr) return Error{ErrorCode::kNotFound, "Unknown table '" + table + "'"};
  TableSchema kept = *found;
  if (Status st = catalog_.drop_table(table); !st) {
    // The file still lists the table: keep it listed in memory too, and change nothing else.
    (void)catalog_.add_table(std::move(kept));  // best effort: memory first, the file as it was
    return st;
  }
  memtable_.drop_table(table);
  evict_table(table);
  return ok_status();
}

// ---- Flushing ----
//
// One flush:
//   1. sync the log; note its end position P. Every record before P is already published in
//      its table's memory entry (records are appended inside the table's critical section).
//   2. per table: copy the list (references) and the deletions to persist, append the rows
//      that every snapshot can see (below the visibility horizon) as one batch and commit it in
//      the manifest, append the deletions, then remove exactly the written rows from the list.
//      A failed batch stays in the list for the next flush.
//   3. save every changed primary index (atomically); periodic flushes do so at most every
//      index_save_interval, and leave the log whole in the flushes between.
//   4. only when every step succeeded: empty or compact the log through P. When the only steps
//      that did not succeed are failures of particular tables (a column file that cannot be
//      written, an index that cannot be saved), the log keeps just those tables' records
//      before P (WAL::retain_through), so one failing table never keeps the rest of the log
//      from being emptied.
// A crash anywhere leaves the log holding every record whose effect is not yet durable.
Status Database::flush(std::uint64_t horizon, bool periodic,
                       std::chrono::milliseconds index_save_interval, const FlushNote& note) {
  std::scoped_lock cycle(flush_mu_);
  // Order matters: every transaction below the horizon has committed, so all its log records
  // lie before log_end, and the sync below makes them durable. Only such changes may become
  // durable elsewhere (column files, manifests): a deletion persisted ahead of its statement's
  // other records (an UPDATE's new version) would lose the row in a crash.
  const std::uint64_t log_end = wal_->end_position();
  // Why records before log_end may still be needed: changes that wait for a later flush
  // (`pending`), or tables whose flush failed (`failed`: only their records are kept).
  bool pending = false;
  std::set<std::string> failed;
  const Status log_synced = wal_->fsync();
  note("(log)", log_synced);
  if (!log_synced) return ok_status();  // nothing may move ahead of a log that is not on disk

  for (const auto& [table, schema] : catalog_.tables()) {
    // Only rows every snapshot can see may move: the column files keep no creation stamp. Rows
    // of transactions that are still running (or that some running snapshot must not see yet)
    // wait in the list, and so does everything after them, since positions are written in order.
    FlushBatch batch = memtable_.take_for_flush(table);
    const auto unsettled = std::find_if(batch.rows.begin(), batch.rows.end(), [&](const auto& row) {
      return row->created_tx >= horizon;
    });
    if (unsettled != batch.rows.end()) {
      batch.rows.erase(unsettled, batch.rows.end());
      pending = true;
    }
    // Deletions of transactions at or above the horizon wait for a later flush.
    std::vector<std::uint64_t> later;
    std::erase_if(batch.deleted_positions, [&](std::uint64_t position) {
      const std::uint64_t stamp = memtable_.deletion_stamp(table, position).value_or(0);
      const bool settled = stamp == kFinalDeleted || (stamp != 0 && stamp < horizon);
      if (!settled && stamp != 0) later.push_back(position);
      return !settled;
    });
    if (!later.empty()) {
      memtable_.return_unpersisted(table, later);
      pending = true;
    }
    if (batch.rows.empty() && batch.deleted_positions.empty()) {
      // Nothing left to write (a batch reported failed may have committed after all).
      note(table, ok_status());
      continue;
    }
    Status outcome = ok_status();

    if (!batch.rows.empty()) {
      const auto specs = column_specs(schema);
      Status written = columns_.batch_write(path_, table, specs, batch.rows, batch.first_row_id);
      if (!written) {
        note(table, written);
        memtable_.return_unpersisted(table, batch.deleted_positions);
        failed.insert(table);
        // A manifest append that failed and could not be taken back may still have committed
        // the batch: the files are the truth, so rows they already hold leave the list.
        columns_.forget_table(path_, table);
        auto state = columns_.table_state(path_, table);
        if (state && (*state)->row_count > batch.first_row_id) {
          const std::uint64_t committed =
              std::min<std::uint64_t>((*state)->row_count - batch.first_row_id, batch.rows.size());
          // The rows it cannot remove stay listed and are flushed again, harmlessly: the
          // manifest's row count decides which positions exist.
          (void)memtable_.complete_flush(table, committed);
        }
        continue;
      }
    }
    if (!batch.deleted_positions.empty()) {
      Status persisted = columns_.append_deleted(path_, table, batch.deleted_positions);
      if (!persisted) {
        memtable_.return_unpersisted(table, batch.deleted_positions);
        failed.insert(table);
        outcome = persisted;
      }
    }
    if (!batch.rows.empty()) {
      // Before the rows leave the list, so that a reader whose snapshot counts them as flushed
      // finds them in the cached columns too (column() re-reads a column that is too short).
      extend_columns(schema, batch.first_row_id, batch.rows);
      if (Status done = memtable_.complete_flush(table, batch.rows.size()); !done) {
        failed.insert(table);
        if (outcome) outcome = done;
      }
    }
    note(table, outcome);
  }

  // Save changed indexes; the log keeps their keys until they are saved.
  std::vector<std::pair<std::string, std::shared_ptr<IndexHandle>>> indexes;  // (table, index)
  {
    std::shared_lock lock(indexes_mu_);
    for (const auto& [table, handle] : indexes_) {
      if (handle->index.dirty()) indexes.emplace_back(table, handle);
    }
  }
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [table, handle] : indexes) {
    if (periodic && now - handle->saved_at < index_save_interval) {
      pending = true;  // the log keeps the keys until the next save
      continue;
    }
    // The log is synced after the index state is taken: see PrimaryIndex::save.
    const Status saved = handle->index.save([this] { return wal_->fsync(); });
    note(table + " (primary index)", saved);
    if (!saved) {
      failed.insert(table);
      continue;
    }
    handle->saved_at = now;
  }

  if (pending) return ok_status();
  // An explicit flush (CREATE TABLE waiting for a dropped table's records to leave, BACKUP,
  // shutdown) rewrites the log even for a few bytes; periodic ones wait for enough.
  return failed.empty() ? wal_->truncate_through(log_end)
                        : wal_->retain_through(log_end, failed, !periodic);
}

}  // namespace vorndb
