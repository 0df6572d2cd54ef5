/*
 * Transactions pass through two separately locked structures: begin() enters them in the active
 * set, which create_snapshot() copies, and acquire_row_lock() records row ownership until
 * commit_tx() clears both. Visibility is decided from the snapshot's own copy, so later commits do
 * not change what it sees.
 */
#include "transaction/transaction_manager.h"

#include <algorithm>

namespace vorndb {

bool TxSnapshot::is_visible(std::uint64_t created_tx, std::uint64_t deleted_tx) const {
  const std::uint64_t c = tx_id_;
  const std::uint64_t a = created_tx;
  const std::uint64_t b = deleted_tx;
  if (a > c) return false;                          // written by a later transaction
  if (a != c && active_.contains(a)) return false;  // writer still running at snapshot time
  if (b == 0) return true;                          // live
  // Must precede the b > c test: this marker is the largest 64-bit value and would otherwise count
  // as a later deleter, leaving the row visible.
  if (b == kDeletedBeforeStart) return false;       // deleted and committed in an earlier run
  if (b == c) return false;                         // deleted by this transaction
  if (b > c) return true;                           // deleter began later
  return active_.contains(b);                       // deleter still running: still visible
}

std::uint64_t TransactionManager::begin() {
  std::unique_lock lock(active_mu_);
  const std::uint64_t id = next_tx_id_.fetch_add(1);
  std::uint64_t xmin = id;
  // With 4 and 7 running, transaction 9 stores 4, which holds visibility_horizon() at 4 or lower
  // until 9 ends, even after 4 commits.
  for (std::uint64_t other : active_) xmin = std::min(xmin, other);
  active_.insert(id);
  xmin_.emplace(id, xmin);
  return id;
}

TxSnapshot TransactionManager::create_snapshot(std::uint64_t tx_id) const {
  std::shared_lock lock(active_mu_);
  return TxSnapshot(tx_id, active_);
}

bool TransactionManager::acquire_row_lock(std::string_view table_key, std::uint64_t row_id,
                                          std::uint64_t tx_id) {
  LockKey key{std::string(table_key), row_id};
  std::scoped_lock lock(locks_mu_);
  const auto [it, inserted] = row_locks_.try_emplace(key, tx_id);
  if (!inserted) return it->second == tx_id;
  // Reached only on a first grant, so a repeated request by the holder adds no second entry.
  held_[tx_id].push_back(std::move(key));
  return true;
}

void TransactionManager::commit_tx(std::uint64_t tx_id) {
  {
    std::unique_lock lock(active_mu_);
    active_.erase(tx_id);
    xmin_.erase(tx_id);
  }
  // Row locks go last, so whoever obtains a freed row finds this transaction already inactive.
  std::scoped_lock lock(locks_mu_);
  const auto it = held_.find(tx_id);
  if (it == held_.end()) return;
  for (const LockKey& key : it->second) {
    const auto lk = row_locks_.find(key);
    if (lk != row_locks_.end() && lk->second == tx_id) row_locks_.erase(lk);
  }
  held_.erase(it);
}

std::uint64_t TransactionManager::oldest_active() const {
  std::shared_lock lock(active_mu_);
  if (active_.empty()) return next_tx_id_.load();
  return *std::min_element(active_.begin(), active_.end());
}

std::uint64_t TransactionManager::visibility_horizon() const {
  std::shared_lock lock(active_mu_);
  // The shared lock keeps begin() out, so no new identifier appears between this load and the
  // scan.
  std::uint64_t horizon = next_tx_id_.load();
  for (const auto& [tx, xmin] : xmin_) horizon = std::min(horizon, xmin);
  return horizon;
}

bool TransactionManager::is_active(std::uint64_t tx_id) const {
  std::shared_lock lock(active_mu_);
  return active_.contains(tx_id);
}

std::size_t TransactionManager::lock_count() const {
  std::scoped_lock lock(locks_mu_);
  return row_locks_.size();
}

}  // namespace vorndb
