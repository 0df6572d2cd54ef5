// Memory table of one database: per table, the rows written since the last flush and the
// deletion stamps of every row of the table, flushed or not.
//
// Row ids are positions. A table entry hands out ids from its own counter (next_row_id) in the
// critical section that also appends the log record and the row, so the list of a table holds
// the contiguous ids flushed_count, flushed_count + 1, ..., next_row_id - 1 in that order, and a
// row keeps its position when the flusher moves it into the column files.
//
// Deletions. Every deletion stamp of a table (rows in the list and rows in the column files)
// lives in the table's DeletionStamps, indexed by position: 0 live, kFinalDeleted for deletions
// committed in an earlier run (persisted or replayed), otherwise the deleting transaction. A row
// still in the list also carries the stamp in its own atomic deleted_tx. Moving rows to the
// files therefore moves no stamp, and a snapshot needs no copy of the deletions: it shares the
// stamp store (see TableSnapshot::deleted_tx_of for why reading current stamps is sound).
// Each deletion is logged and added to the table's to-persist list in the critical section that
// sets it; the flusher writes that list to the table manifest before the log may be emptied.
//
// Locks, outermost first: the map of tables (tables_mu_) is only held to find, add or remove an
// entry and is released before an entry's lock is taken; an entry's lock is held while the
// entry appends to the log, so the order is: table entry -> the log's own lock. Readers of
// DeletionStamps take no lock. Callers serialise open_table/drop_table/clear of a table with the
// other operations on that table (the engine does so with its lock on the open databases).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/wal.h"
#include "types/result.h"
#include "types/value.h"

namespace vorndb {

// Deletion stamp of a row deleted before this process's transactions began (persisted in the
// table manifest or replayed from the log). Invisible to every snapshot; TxSnapshot treats the
// same value (kDeletedBeforeStart) so. Never a transaction id.
inline constexpr std::uint64_t kFinalDeleted = std::numeric_limits<std::uint64_t>::max();

// Deletion stamps of one table by position. Reads are lock-free and may run concurrently with
// one writer; writers are serialised by the owning table entry's write lock. Memory is only
// allocated for regions of positions that hold a deletion.
class DeletionStamps {
 public:
  static constexpr std::uint64_t kCapacity = 1ULL << 42;  // positions 0 .. kCapacity - 1

  DeletionStamps() = default;
  ~DeletionStamps();
  DeletionStamps(const DeletionStamps&) = delete;
  DeletionStamps& operator=(const DeletionStamps&) = delete;

  // 0 when `position` carries no stamp.
  std::uint64_t get(std::uint64_t position) const;
  // The first position in [from, to) that carries a stamp, or `to`. Skips regions without any
  // stamp a whole subtree at a time, so scans of rarely deleted tables pay almost nothing.
  std::uint64_t first_stamped(std::uint64_t from, std::uint64_t to) const;
  // Sets (or overwrites) the stamp of `position` < kCapacity. Caller holds the entry's write lock.
  void set(std::uint64_t position, std::uint64_t stamp);

 private:
  static constexpr unsigned kLeafBits = 12;
  static constexpr unsigned kInnerBits = 10;
  static constexpr unsigned kInnerLevels = 3;
  struct Leaf {
    std::atomic<std::uint64_t> stamp[1u << kLeafBits] = {};
  };
  struct Inner {
    std::atomic<void*> child[1u << kInnerBits] = {};
  };
  static void free_node(void* node, unsigned level);

  std::atomic<Inner*> root_{nullptr};  // allocated with the first stamp
};

enum class DeleteOutcome {
  kDeleted,         // this call set the stamp (and logged the deletion)
  kAlreadyDeleted,  // the row carries a stamp already; the first one stays
  kNotFound,        // no row with that id in the table
};

// A consistent view of one table, taken under the table's read lock.
struct TableSnapshot {
  std::uint64_t flushed_count = 0;               // rows with ids below it are in the column files
  std::vector<std::shared_ptr<const Row>> rows;  // ids flushed_count, flushed_count + 1, ...
  std::shared_ptr<const DeletionStamps> stamps;  // null for a table the memory table lacks

  // One past the last row id the snapshot covers.
  std::uint64_t end() const { return flushed_count + rows.size(); }
  // The list row with id `position`, or null when it is flushed or beyond end().
  const Row* row_at(std::uint64_t position) const;
  // Deletion stamp of any position below end(): 0 live, kFinalDeleted, or the deleting tx.
  // Reads the current stamp, not a copy from the snapshot's moment. Visibility stays that of the
  // snapshot: a stamp set later belongs to a transaction that began later (visible), one that
  // was running when the snapshot's transaction took its snapshot (visible), or the snapshot's
  // own transaction, whose deletions it must see.
  std::uint64_t deleted_tx_of(std::uint64_t position) const;
};

// What the flusher takes from a table for one cycle.
struct FlushBatch {
  std::uint64_t first_row_id = 0;                // == the table's flushed_count when taken
  std::vector<std::shared_ptr<const Row>> rows;  // ids first_row_id, first_row_id + 1, ...
  // Deleted positions not yet in the table manifest; all below first_row_id + rows.size().
  std::vector<std::uint64_t> deleted_positions;
};

struct TableCounts {
  std::uint64_t flushed_count = 0;
  std::uint64_t next_row_id = 0;
};

class MemTable {
 public:
  // Largest run of missing ids that replay fills with placeholders; a record further ahead
  // (a damaged log) is refused rather than allocating huge numbers of rows.
  static constexpr std::uint64_t kMaxReplayGap = 1ULL << 20;

  MemTable() = default;
  MemTable(const MemTable&) = delete;
  MemTable& operator=(const MemTable&) = delete;

  // (Re)initialises the entry of `table` from its column files: `flushed_count` rows there,
  // `final_deleted` the positions the manifest records as deleted (positions at or above
  // flushed_count are ignored). `column_count` is the width of placeholder rows. Replaces any
  // entry of that name. Called for every table when a database is opened, before replay, and
  // when a table is created (flushed_count 0).
  void open_table(std::string_view table, std::uint64_t flushed_count,
                  std::span<const std::uint64_t> final_deleted, std::size_t column_count = 0);
  bool has_table(std::string_view table) const;
  std::vector<std::string> table_names() const;
  void drop_table(std::string_view table);
  void clear();

  // Inserts a new row version: assigns the next id, appends its log record (when `wal` is not
  // null) and appends the row (created_tx = tx, deleted_tx 0), all under the table's write
  // lock. On a log failure nothing changes and no id is used. The table must have been opened.
  Result<std::uint64_t> insert_logged(std::string_view table, std::vector<Value> values,
                                      std::uint64_t tx, WAL* wal);

  // Stamps row `row_id` as deleted by `tx` (not 0, not kFinalDeleted). O(1). Only the call that
  // sets the stamp logs a deletion record (when `wal` is not null) and adds the position to the
  // to-persist list, in the same critical section; on a log failure nothing changes.
  Result<DeleteOutcome> mark_delete(std::string_view table, std::uint64_t row_id, std::uint64_t tx,
                                    WAL* wal);

  // UPDATE of one row: stamps row `old_row_id` as deleted by `tx` and inserts its new version
  // `values` (next id, created_tx = tx) in one critical section, logging both as one update
  // pair (WAL::log_update), so a crash keeps either both changes or neither. Gives the outcome
  // of the stamp and, when kDeleted, the new version's id. On a log failure nothing changes.
  struct ReplaceOutcome {
    DeleteOutcome outcome;
    std::uint64_t new_row_id = 0;
  };
  Result<ReplaceOutcome> replace_logged(std::string_view table, std::uint64_t old_row_id,
                                        std::vector<Value> values, std::uint64_t tx, WAL* wal);

  // Puts `row` at position row.row_id with created_tx = tx and deleted_tx 0 (the row's stamps
  // are not used), creating the entry when missing. Gives false and changes nothing when the
  // id is below flushed_count (already in the files), already taken, or more than
  // kMaxReplayGap beyond next_row_id. Missing ids before it become placeholder rows: all-Null
  // values, deleted (kFinalDeleted), on the to-persist list. next_row_id becomes row_id + 1.
  bool insert(std::string_view table, const Row& row, std::uint64_t tx);
  // Log replay of an insert record: insert(table, row, 0).
  bool replay_insert(std::string_view table, const Row& row) { return insert(table, row, 0); }
  // Log replay of a deletion record: the row becomes deleted for everyone (kFinalDeleted) and,
  // unless it already was, goes on the to-persist list. An id at or beyond next_row_id (within
  // kMaxReplayGap) is filled up with placeholders. False when the record was refused.
  bool replay_delete(std::string_view table, std::uint64_t row_id);

  TableSnapshot snapshot(std::string_view table) const;
  // The table's list rows (new references, same rows), or an empty list.
  std::vector<std::shared_ptr<const Row>> get_rows(std::string_view table) const;
  // Zero counts for a table the memory table lacks.
  TableCounts counts(std::string_view table) const;
  // The deletion stamp of row `row_id` (0 live, kFinalDeleted, or the deleting transaction)
  // without copying the list; nullopt when the table holds no row with that id.
  std::optional<std::uint64_t> deletion_stamp(std::string_view table, std::uint64_t row_id) const;

  // Flusher: the table's list (references) and its to-persist list, which is handed over (the
  // table's list becomes empty). If persisting fails, give the positions back with
  // return_unpersisted. An unknown table gives an empty batch.
  FlushBatch take_for_flush(std::string_view table);
  void return_unpersisted(std::string_view table, std::span<const std::uint64_t> positions);
  // After the first `count` rows of the list are committed to the column files: removes exactly
  // them from the list and raises flushed_count by count, under the table's write lock.
  Status complete_flush(std::string_view table, std::uint64_t count);

 private:
  struct TableEntry {
    mutable std::shared_mutex mu;  // guards every member below
    std::uint64_t flushed_count = 0;
    std::uint64_t next_row_id = 0;
    std::size_t column_count = 0;
    std::deque<std::shared_ptr<Row>> rows;  // rows[i].row_id == flushed_count + i
    // Shared with snapshots, which read it without this lock; never null.
    std::shared_ptr<DeletionStamps> stamps = std::make_shared<DeletionStamps>();
    std::vector<std::uint64_t> to_persist;  // deletions logged but not yet in the manifest
  };

  std::shared_ptr<TableEntry> find(std::string_view table) const;
  std::shared_ptr<TableEntry> find_or_create(std::string_view table);
  // Appends placeholders for ids next_row_id .. `through` - 1. Caller holds e.mu exclusively.
  static void fill_gap(TableEntry& e, std::uint64_t through);

  mutable std::shared_mutex tables_mu_;  // guards tables_ (the map, not the entries)
  std::unordered_map<std::string, std::shared_ptr<TableEntry>> tables_;
};

}  // namespace vorndb
