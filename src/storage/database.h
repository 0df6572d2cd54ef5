// Database: the one owner of an open database's storage. Everything that reads or changes a
// database's files or its in-memory state goes through here: opening (catalog, column stores,
// primary indexes, log replay), the changes of statements (key check, log record, memory
// table, index: one step per row), reads of flushed columns (cached), flushing, and closing.
// Statement executors keep parsing, conversions, matching rows and the messages.
//
// Files of a database directory (formats documented where they are owned):
//   catalog.bin            catalog/catalog.h
//   wal.log                storage/wal.h
//   <table>/...            storage/column_store.h, storage/table_manifest.h
//   <table>/primary.idx    index/primary_index.h
//
// Locks. The engine's databases lock is outside this class: statements and flush cycles hold
// it shared for as long as they use a Database; definition statements (add_table, drop_table)
// and closing hold it exclusively. Inside, outermost first, never taken in another order:
//   1. flush_mu_               serialises flush(); guards IndexHandle::saved_at.
//   2. IndexHandle::write_mu   per table: makes "check the key, log, publish, index" one step
//                              for INSERT and UPDATE (and the replay of a key).
//   3. the memory table's locks, then the log's lock (inside MemTable and WAL).
//   4. indexes_mu_, columns_mu_, erasures_mu_ (leaf locks), and the leaf locks inside
//      PrimaryIndex, TransactionManager and ColumnStore.
// No lock of this class is held across file I/O except flush_mu_ (only flushes wait on it)
// and write_mu while a log append writes out a full buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/catalog.h"
#include "index/primary_index.h"
#include "storage/column_data.h"
#include "storage/column_store.h"
#include "storage/memory.h"
#include "storage/wal.h"
#include "transaction/transaction_manager.h"
#include "types/result.h"
#include "types/value.h"

namespace vorndb {

// The primary index of one table with the lock that makes "check the key, then change it" one
// step. Plain lookups need no lock (PrimaryIndex locks itself).
class IndexHandle {
 public:
  explicit IndexHandle(std::unique_ptr<PrimaryIndex> opened)
      : owned_(std::move(opened)), index(*owned_) {}

 private:
  std::unique_ptr<PrimaryIndex> owned_;

 public:
  PrimaryIndex& index;
  std::mutex write_mu;
  // When the index was last saved (guarded by the database's flush_mu_).
  std::chrono::steady_clock::time_point saved_at{};
};

class Database {
 public:
  // Called with a line for the server's error log (damaged files found, flush failures).
  using Report = std::function<void(std::string_view message)>;
  // The outcome of one table's part of a flush, for the caller's failure reports; `table` is
  // "(log)" for the log's sync and "<table> (primary index)" for an index save.
  using FlushNote = std::function<void(const std::string& table, const Status& outcome)>;

  // Opens the database `name` in directory `path`: reads its catalog, opens each table's column
  // state and primary index, rebuilds the memory table and replays the log. Any failure keeps
  // the database closed and is given: opened without its tables, its flushed rows or its logged
  // rows, it would answer without them, and a later flush would empty the log they are in. A
  // primary index file that does not decode is rebuilt from the table's rows (and reported);
  // the next flush saves the rebuilt one over it.
  static Result<std::unique_ptr<Database>> open(std::string name, std::string path,
                                                ColumnStore& columns,
                                                TransactionManager& transactions,
                                                Report report = {});
  // Writes out the log's buffer (see WAL) and forgets the column store's state of the folder.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  // Changes only through add_table / drop_table.
  const Catalog& catalog() const { return catalog_; }

  // ---- Reads ----
  TableSnapshot snapshot(std::string_view table) const { return memtable_.snapshot(table); }
  std::optional<std::uint64_t> deletion_stamp(std::string_view table, std::uint64_t row) const {
    return memtable_.deletion_stamp(table, row);
  }
  TableCounts counts(std::string_view table) const { return memtable_.counts(table); }
  // The primary index of `table`; null when the table has no primary key.
  std::shared_ptr<IndexHandle> primary_index(std::string_view table) const;
  // Whether `key` names a row of `table` that carries no deletion stamp (foreign-key checks).
  bool key_is_live(std::string_view table, std::string_view key) const;
  // The committed values of one column, at least `min_rows` of them (the table's flushed row
  // count in the caller's snapshot); cached until a flush replaces it or a definition
  // statement drops it. A failed read is given as the error and nothing is cached.
  Result<std::shared_ptr<const ColumnData>> column(std::string_view table, const ColumnDef& column,
                                                   std::uint64_t min_rows);
  // Drops the cached columns of `table`; they are read again on demand.
  void evict_columns(std::string_view table);

  // ---- Changes of statements ----
  // The largest Serial number handed out: past it the table is full (numbers never wrap).
  static constexpr std::int32_t kMaxSerial = std::numeric_limits<std::int32_t>::max();
  enum class WriteStatus {
    kDone,          // logged, published, indexed
    kDuplicateKey,  // the key belongs to a live row (or one whose deleter has not committed)
    kSerialLimit,   // a Serial key would have to be numbered past the largest INT
    kLocked,        // the row carries another deletion stamp already (first writer wins)
    kGone,          // no row at that position
  };
  struct Written {
    WriteStatus status = WriteStatus::kDone;
    std::uint64_t row_id = 0;  // the new row's position (kDone)
    std::string key;           // the key text, when the table has a primary key
  };
  // Appends a row of `schema` (values in schema order, already of the columns' kinds) for
  // transaction `tx`. A Serial key given as 0 or Null is numbered from the table's counter
  // first. A log failure is the error; nothing changed then.
  Result<Written> insert(const TableSchema& schema, std::vector<Value> values, std::uint64_t tx);
  // The new version `values` of the row at `position`, whose key was `old_key` (ignored without
  // a primary key): the old version is stamped deleted by `tx` and the new one appended, logged
  // as one pair. The old key leaves the index once `tx` has committed (settle).
  Result<Written> replace(const TableSchema& schema, std::uint64_t position,
                          const std::string& old_key, std::vector<Value> values,
                          std::uint64_t tx);
  // Stamps the row at `position` deleted by `tx`; its key `key` (ignored without a primary
  // key) leaves the index once `tx` has committed (settle).
  Result<DeleteOutcome> erase(const TableSchema& schema, std::uint64_t position,
                              std::string key, std::uint64_t tx);
  // Appends the commit record of `tx` when it wrote here (WAL::log_commit): the log position
  // to sync through, or 0.
  Result<std::uint64_t> log_commit(std::uint64_t tx) { return wal_->log_commit(tx); }
  Status sync_log_through(std::uint64_t position) { return wal_->sync_through(position); }
  // Makes every logged record durable (WAL::fsync).
  Status sync_log() { return wal_->fsync(); }
  // After `tx` committed: takes the keys of rows it deleted or replaced out of the index (only
  // while they still name those rows). Until then an INSERT of such a key is refused: running
  // snapshots still see the old row.
  void settle(std::uint64_t tx);

  // ---- Definitions (the engine's databases lock held exclusively) ----
  // Whether the log holds no record of a table named `table` (and can be read). Records of a
  // dropped table stay in the log until a flush empties it; replay would put them into a new
  // table of that name.
  bool log_free_of(const std::string& table);
  // Adds a table whose folder exists and is empty: an empty primary index file when it has a
  // key, the catalog entry (saved), the memory table's entry. On failure nothing stays added.
  Status add_table(TableSchema schema);
  // Removes the table from the catalog (saved), memory and caches. Its folder is the caller's.
  Status drop_table(const std::string& table);

  // ---- Flushing ----
  // One flush of this database; `horizon` is the transaction manager's visibility horizon,
  // taken by the caller before. Syncs the log; writes each table's settled memory rows and
  // deletions to its column files and manifest; saves changed primary indexes (with
  // `periodic`, each at most every `index_save_interval`); empties or compacts the log once
  // everything in it is durable elsewhere. Each table's outcome goes to `note`; a failed log
  // cut is the result.
  Status flush(std::uint64_t horizon, bool periodic,
               std::chrono::milliseconds index_save_interval, const FlushNote& note);
  // Closes the log without writing out its buffer: what a killed process leaves (crash tests).
  void abandon() { wal_->abandon(); }

 private:
  Database(std::string name, std::string path, Catalog catalog, std::unique_ptr<WAL> wal,
           ColumnStore& columns, TransactionManager& transactions);
  // Opens the primary index of `table` from its file, or rebuilds it from the table's rows
  // when the file does not decode.
  Result<std::shared_ptr<IndexHandle>> open_index(const TableSchema& schema, std::size_t pk,
                                                  const Report& report);
  // Replays the log into the memory table and indexes opened from the files; `deleted_ahead`
  // (by table) are the manifests' deletions of positions the files do not hold yet.
  Status replay(std::unordered_map<std::string, std::vector<std::uint64_t>>& deleted_ahead);
  // Puts the keys of the live rows at `positions` of `table` back into `index`.
  Status restore_keys(const TableSchema& schema, std::size_t pk, IndexHandle& index,
                      const std::vector<std::uint64_t>& positions);
  // Whether the row that `key` names in `index` blocks `key` for transaction `tx`: live, or
  // stamped by a transaction other than `tx` that has not committed yet.
  bool key_taken(const TableSchema& schema, IndexHandle& index, const std::string& key,
                 std::optional<std::uint64_t> except_row, std::uint64_t tx) const;
  void erase_key_after_commit(std::uint64_t tx, std::shared_ptr<IndexHandle> index,
                              std::string key, std::uint64_t row);
  // After `rows` (positions first, first + 1, ...) reached the column files of the table: each
  // cached column that ends at `first` is replaced by a copy extended with their values,
  // exactly what a re-read would give; other cached columns of the table are dropped.
  void extend_columns(const TableSchema& schema, std::uint64_t first,
                      std::span<const std::shared_ptr<const Row>> rows);
  void evict_table(std::string_view table);

  const std::string name_;
  const std::string path_;
  Catalog catalog_;
  MemTable memtable_;
  const std::unique_ptr<WAL> wal_;
  ColumnStore& columns_;
  TransactionManager& transactions_;

  std::mutex flush_mu_;  // serialises flush(); guards IndexHandle::saved_at

  mutable std::shared_mutex indexes_mu_;  // guards indexes_
  std::map<std::string, std::shared_ptr<IndexHandle>, std::less<>> indexes_;  // by table

  std::shared_mutex columns_mu_;  // guards column_cache_
  // "table/column" -> committed values; shared so that readers keep a list after eviction.
  std::unordered_map<std::string, std::shared_ptr<const ColumnData>> column_cache_;

  struct KeyErasure {
    std::shared_ptr<IndexHandle> index;
    std::string key;
    std::uint64_t row = 0;
  };
  std::mutex erasures_mu_;  // guards erasures_
  std::unordered_map<std::uint64_t, std::vector<KeyErasure>> erasures_;  // by transaction
  std::atomic<std::size_t> pending_erasures_{0};  // transactions in erasures_ (a fast "none")
};

}  // namespace vorndb
