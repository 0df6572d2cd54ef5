// Transaction identifiers, snapshots and row locks shared by every database of the server.
//
// Every statement is one transaction: begin() draws its identifier, create_snapshot() fixes which
// row versions it sees, acquire_row_lock() keeps two running transactions off the same row, and
// commit_tx() ends it (there is no abort).
//
// Lock order: active_mu_ and locks_mu_ are never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "types/value.h"

namespace vorndb {

// A deletion stamp meaning "deleted by a transaction that committed before any transaction of
// this process began": deletions persisted in an earlier run or replayed from the log. Such a
// row version is invisible to every snapshot. The memory table uses the same value
// (kFinalDeleted in storage/memory.h). Never handed out as a transaction identifier.
inline constexpr std::uint64_t kDeletedBeforeStart = std::numeric_limits<std::uint64_t>::max();

// What one statement sees. Private to its statement; needs no lock.
class TxSnapshot {
 public:
  TxSnapshot(std::uint64_t tx_id, std::unordered_set<std::uint64_t> active)
      : tx_id_(tx_id), active_(std::move(active)) {}

  std::uint64_t tx_id() const { return tx_id_; }
  // The transactions running when the snapshot was taken (its own included).
  const std::unordered_set<std::uint64_t>& active() const { return active_; }

  // Whether a row version with these stamps is visible to this snapshot; at most two set
  // lookups. created_tx 0 means "written by no running transaction".
  bool is_visible(std::uint64_t created_tx, std::uint64_t deleted_tx) const;
  bool is_visible(const Row& row) const { return is_visible(row.created_tx, row.deleted()); }

 private:
  std::uint64_t tx_id_;
  std::unordered_set<std::uint64_t> active_;
};

// One per server, shared by every connection and the engine. All operations are thread-safe and
// none fails or waits for another transaction.
class TransactionManager {
 public:
  TransactionManager() = default;
  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;

  // Draws the next identifier (1, 2, 3, ...) and records it as active, in one step, so a
  // snapshot never misses a transaction whose identifier is already below its own.
  std::uint64_t begin();

  // Copy of the active set, for the (already begun) transaction `tx_id`.
  TxSnapshot create_snapshot(std::uint64_t tx_id) const;

  // Takes the lock on row `row_id` of the table `table_key` (for example "db/table") for
  // `tx_id`. True when `tx_id` holds it now (also when it held it already), false when another
  // transaction holds it. Equal row ids of different tables are different locks.
  bool acquire_row_lock(std::string_view table_key, std::uint64_t row_id, std::uint64_t tx_id);

  // Ends `tx_id`: removes it from the active set, then releases the row locks it holds. Costs
  // the number of locks the transaction holds, not the size of the lock table.
  void commit_tx(std::uint64_t tx_id);

  // The smallest active identifier, or next_tx_id() when no transaction is running. Every
  // transaction below it has committed.
  std::uint64_t oldest_active() const;
  // The visibility horizon: every transaction below it has committed, and committed before any
  // running transaction took its snapshot. A row version created below it is visible to every
  // running and future snapshot, so it may lose its creation stamp (move to the column files).
  // next_tx_id() when nothing runs.
  std::uint64_t visibility_horizon() const;
  std::uint64_t next_tx_id() const { return next_tx_id_.load(); }
  bool is_active(std::uint64_t tx_id) const;
  // Number of row locks held by all transactions together.
  std::size_t lock_count() const;

 private:
  struct LockKey {
    std::string table;
    std::uint64_t row_id = 0;
    friend bool operator==(const LockKey&, const LockKey&) = default;
  };
  struct LockKeyHash {
    std::size_t operator()(const LockKey& k) const {
      const std::size_t h = std::hash<std::string>{}(k.table);
      return h ^
             (std::hash<std::uint64_t>{}(k.row_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
  };

  // Written only under active_mu_ (write side); atomic so that next_tx_id() needs no lock.
  std::atomic<std::uint64_t> next_tx_id_{1};
  mutable std::shared_mutex active_mu_;  // guards active_, xmin_; begin/commit write, snapshots read
  std::unordered_set<std::uint64_t> active_;
  // Per running transaction: the oldest transaction that was running when it began (itself
  // included). Its snapshot's active set holds nothing older.
  std::unordered_map<std::uint64_t, std::uint64_t> xmin_;

  mutable std::mutex locks_mu_;                                        // guards row_locks_, held_
  std::unordered_map<LockKey, std::uint64_t, LockKeyHash> row_locks_;  // key -> holder
  std::unordered_map<std::uint64_t, std::vector<LockKey>> held_;       // holder -> its keys
};

}  // namespace vorndb
