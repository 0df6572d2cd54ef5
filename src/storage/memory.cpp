/*
 * Holds each table's unflushed rows in a list and its deletion stamps in a sparse tree. A change
 * finds the table's entry under the map lock, then takes the entry's own lock to check, log and
 * finally alter memory, so a failed log append leaves nothing to undo. Replay uses insert and
 * replay_delete instead, which write no log and bridge missing ids with placeholder rows. A flush
 * runs take_for_flush, then complete_flush once the rows are in the column files. Entries, rows
 * and stamp stores are shared pointers, so a snapshot stays usable after a flush or a drop.
 */
#include "storage/memory.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace vorndb {

// ---- DeletionStamps ----------------------------------------------------------------------
// A radix tree of fixed depth: three inner levels of 2^10 children, then leaves of 2^12 stamps.
// Nodes are created by the (single, locked) writer and published with release stores; they are
// never moved or freed before the store itself, so readers need no lock.

DeletionStamps::~DeletionStamps() {
  if (Inner* root = root_.load()) free_node(root, 0);
}

// Child pointers are untyped, so depth alone tells the type: levels 0 to 2 are Inner, level 3 is
// Leaf. Children go before their parent, whose array is needed to reach them.
void DeletionStamps::free_node(void* node, unsigned level) {
  if (level == kInnerLevels) {
    delete static_cast<Leaf*>(node);
    return;
  }
  Inner* inner = static_cast<Inner*>(node);
  for (auto& c : inner->child) {
    if (void* child = c.load()) free_node(child, level + 1);
  }
  delete inner;
}

// Uses ten bits of the position per inner level (shifts 32, 22, 12) and the low twelve within the
// leaf. Position 5,000,000 goes through children 0, 1 and 196 to stamp 2880. A null node on the
// way means the region holds no deletion.
std::uint64_t DeletionStamps::get(std::uint64_t position) const {
  // Without this test the masks would drop the high bits, and position 2^42 would read the stamp
  // of position 0.
  if (position >= kCapacity) return 0;
  void* node = root_.load(std::memory_order_acquire);
  for (unsigned level = 0; level < kInnerLevels && node != nullptr; ++level) {
    const unsigned shift = kLeafBits + kInnerBits * (kInnerLevels - 1 - level);
    const std::size_t i = (position >> shift) & ((1u << kInnerBits) - 1);
    node = static_cast<Inner*>(node)->child[i].load(std::memory_order_acquire);
  }
  if (node == nullptr) return 0;
  return static_cast<Leaf*>(node)->stamp[position & ((1u << kLeafBits) - 1)].load();
}

std::uint64_t DeletionStamps::first_stamped(std::uint64_t from, std::uint64_t to) const {
  // Positions from kCapacity on can't carry a stamp, so the search stops there but still answers
  // `to`.
  const std::uint64_t end = std::min(to, kCapacity);
  const Inner* root = root_.load(std::memory_order_acquire);
  if (root == nullptr) return to;
  constexpr std::uint64_t kLeafMask = (std::uint64_t{1} << kLeafBits) - 1;
  std::uint64_t p = from;
  while (p < end) {
    const void* node = root;
    bool skipped = false;
    for (unsigned level = 0; level < kInnerLevels; ++level) {
      const unsigned shift = kLeafBits + kInnerBits * (kInnerLevels - 1 - level);
      const std::size_t i = (p >> shift) & ((1u << kInnerBits) - 1);
      const void* child = static_cast<const Inner*>(node)->child[i].load(std::memory_order_acquire);
      // For p = 5000 with no leaf (shift 12), p becomes 8192; with nothing at the top level (shift
      // 32) it becomes 2^32. The jump may pass `end`, which just ends the loop.
      if (child == nullptr) {
        // No stamp anywhere below: go to the start of the next subtree of this level.
        p = ((p >> shift) + 1) << shift;
        skipped = true;
        break;
      }
      node = child;
    }
    // The new p may lie under another parent, so the walk starts again from the root.
    if (skipped) continue;
    const Leaf* leaf = static_cast<const Leaf*>(node);
    // Scans to the end of this leaf at most: p = 5000 gives 8192. If nothing is found, the outer
    // loop descends again from there.
    const std::uint64_t leaf_end = std::min(end, (p | kLeafMask) + 1);
    for (; p < leaf_end; ++p) {
      if (leaf->stamp[p & kLeafMask].load(std::memory_order_acquire) != 0) return p;
    }
  }
  return to;
}

// Overwrites without looking, so callers that must keep the first stamp check get() under the same
// lock.
void DeletionStamps::set(std::uint64_t position, std::uint64_t stamp) {
  if (position >= kCapacity) return;  // callers keep ids below kCapacity
  Inner* root = root_.load(std::memory_order_acquire);
  if (root == nullptr) {
    root = new Inner();
    root_.store(root, std::memory_order_release);
  }
  void* node = root;
  for (unsigned level = 0; level < kInnerLevels; ++level) {
    const unsigned shift = kLeafBits + kInnerBits * (kInnerLevels - 1 - level);
    const std::size_t i = (position >> shift) & ((1u << kInnerBits) - 1);
    std::atomic<void*>& slot = static_cast<Inner*>(node)->child[i];
    void* child = slot.load(std::memory_order_acquire);
    if (child == nullptr) {
      if (level + 1 == kInnerLevels) {
        child = new Leaf();
      } else {
        child = new Inner();
      }
      // The node is complete and zeroed before this release store links it, so a reader that loads
      // the pointer with acquire sees empty slots, not uninitialised memory.
      slot.store(child, std::memory_order_release);
    }
    node = child;
  }
  static_cast<Leaf*>(node)->stamp[position & ((1u << kLeafBits) - 1)].store(stamp);
}

// ---- TableSnapshot -----------------------------------------------------------------------

const Row* TableSnapshot::row_at(std::uint64_t position) const {
  // The lower bound also protects the unsigned subtraction below. With flushed_count 100 and three
  // rows, positions 100 to 102 map to indexes 0 to 2.
  if (position < flushed_count || position >= end()) return nullptr;
  return rows[static_cast<std::size_t>(position - flushed_count)].get();
}

std::uint64_t TableSnapshot::deleted_tx_of(std::uint64_t position) const {
  return stamps ? stamps->get(position) : 0;
}

// ---- MemTable ----------------------------------------------------------------------------

std::shared_ptr<MemTable::TableEntry> MemTable::find(std::string_view table) const {
  // Returns a counted reference, so the entry outlives the map lock and even a drop_table that
  // runs meanwhile.
  std::shared_lock lock(tables_mu_);
  const auto it = tables_.find(std::string(table));
  return it == tables_.end() ? nullptr : it->second;
}

std::shared_ptr<MemTable::TableEntry> MemTable::find_or_create(std::string_view table) {
  if (auto e = find(table)) return e;
  // Another thread may have added the entry between the two locks, so the slot is tested again
  // before creating one.
  std::unique_lock lock(tables_mu_);
  auto& slot = tables_[std::string(table)];
  if (!slot) slot = std::make_shared<TableEntry>();
  return slot;
}

void MemTable::open_table(std::string_view table, std::uint64_t flushed_count,
                          std::span<const std::uint64_t> final_deleted, std::size_t column_count) {
  auto e = std::make_shared<TableEntry>();
  e->flushed_count = flushed_count;
  e->next_row_id = flushed_count;
  e->column_count = column_count;
  // These positions come from the manifest, so they are stamped but not put on to_persist.
  for (const std::uint64_t pos : final_deleted) {
    if (pos < flushed_count) e->stamps->set(pos, kFinalDeleted);
  }
  std::unique_lock lock(tables_mu_);
  tables_[std::string(table)] = std::move(e);
}

bool MemTable::has_table(std::string_view table) const { return find(table) != nullptr; }

std::vector<std::string> MemTable::table_names() const {
  std::shared_lock lock(tables_mu_);
  std::vector<std::string> names;
  names.reserve(tables_.size());
  for (const auto& [name, entry] : tables_) names.push_back(name);
  return names;
}

void MemTable::drop_table(std::string_view table) {
  // Only unlinks the entry; snapshots already taken keep their rows and stamps.
  std::unique_lock lock(tables_mu_);
  tables_.erase(std::string(table));
}

void MemTable::clear() {
  std::unique_lock lock(tables_mu_);
  tables_.clear();
}

namespace {

// The steps shared by the logged changes, on a table entry whose write lock the caller holds.
// Stamps row `row_id` as deleted by `tx` and lists it for the next manifest record.
template <typename Entry>
void stamp_deleted_locked(Entry& e, std::uint64_t row_id, std::uint64_t tx) {
  e.stamps->set(row_id, tx);
  // A flushed row has left the list, so its stamp exists in the tree alone. The caller has checked
  // that row_id is below next_row_id, which keeps the index in range.
  if (row_id >= e.flushed_count) {
    e.rows[static_cast<std::size_t>(row_id - e.flushed_count)]->deleted_tx.store(tx);
  }
  e.to_persist.push_back(row_id);
}

// Appends `row`, whose id is the entry's next_row_id.
template <typename Entry>
void append_row_locked(Entry& e, std::shared_ptr<Row> row) {
  // The id must be read before the move, which leaves `row` null.
  e.next_row_id = row->row_id + 1;
  e.rows.push_back(std::move(row));
}

}  // namespace

Result<std::uint64_t> MemTable::insert_logged(std::string_view table, std::vector<Value> values,
                                              std::uint64_t tx, WAL* wal) {
  auto e = find(table);
  if (!e) {
    return Error{ErrorCode::kNotFound,
                 "table " + std::string(table) + " is not open in the memory table"};
  }
  // Held from reading the id to appending the row, so two inserts can't get the same id and log
  // records follow id order.
  std::unique_lock lock(e->mu);
  const std::uint64_t id = e->next_row_id;
  // A row beyond this limit could never be deleted, since set() ignores such positions.
  if (id >= DeletionStamps::kCapacity) {
    return Error{ErrorCode::kInvalidArgument, "table " + std::string(table) + " is full"};
  }
  auto row = std::make_shared<Row>(id, tx, 0, std::move(values));
  if (wal != nullptr) {
    if (Status st = wal->log_insert(table, *row); !st) return std::move(st).error();
  }
  append_row_locked(*e, std::move(row));
  return id;
}

Result<DeleteOutcome> MemTable::mark_delete(std::string_view table, std::uint64_t row_id,
                                            std::uint64_t tx, WAL* wal) {
  // Both values have a meaning as stamps: 0 would leave the row live, and kFinalDeleted would hide
  // it from every snapshot at once.
  if (tx == 0 || tx == kFinalDeleted) {
    return Error{ErrorCode::kInvalidArgument, "invalid deleting transaction id"};
  }
  auto e = find(table);
  if (!e) return DeleteOutcome::kNotFound;
  std::unique_lock lock(e->mu);
  if (row_id >= e->next_row_id) return DeleteOutcome::kNotFound;
  // Test and stamp share one critical section, so of two deleters just one gets kDeleted and
  // writes a log record.
  if (e->stamps->get(row_id) != 0) return DeleteOutcome::kAlreadyDeleted;
  if (wal != nullptr) {
    if (Status st = wal->log_delete(table, row_id, tx); !st) return std::move(st).error();
  }
  stamp_deleted_locked(*e, row_id, tx);
  return DeleteOutcome::kDeleted;
}

Result<MemTable::ReplaceOutcome> MemTable::replace_logged(std::string_view table,
                                                          std::uint64_t old_row_id,
                                                          std::vector<Value> values,
                                                          std::uint64_t tx, WAL* wal) {
  if (tx == 0 || tx == kFinalDeleted) {
    return Error{ErrorCode::kInvalidArgument, "invalid deleting transaction id"};
  }
  auto e = find(table);
  if (!e) return ReplaceOutcome{DeleteOutcome::kNotFound};
  std::unique_lock lock(e->mu);
  if (old_row_id >= e->next_row_id) return ReplaceOutcome{DeleteOutcome::kNotFound};
  if (e->stamps->get(old_row_id) != 0) return ReplaceOutcome{DeleteOutcome::kAlreadyDeleted};
  const std::uint64_t id = e->next_row_id;
  // Every check that can refuse comes before the log call, and nothing after it returns an error,
  // so a logged pair is applied whole. With ids 10 to 12 in the list, replacing 11 stamps 11 and
  // appends 13.
  if (id >= DeletionStamps::kCapacity) {
    return Error{ErrorCode::kInvalidArgument, "table " + std::string(table) + " is full"};
  }
  auto row = std::make_shared<Row>(id, tx, 0, std::move(values));
  if (wal != nullptr) {
    if (Status st = wal->log_update(table, old_row_id, *row, tx); !st) {
      return std::move(st).error();
    }
  }
  stamp_deleted_locked(*e, old_row_id, tx);
  append_row_locked(*e, std::move(row));
  return ReplaceOutcome{DeleteOutcome::kDeleted, id};
}

void MemTable::fill_gap(TableEntry& e, std::uint64_t through) {
  // Keeps the list contiguous, as rows are found by id minus flushed_count. With next_row_id 5 and
  // `through` 8, ids 5, 6 and 7 are added; with `through` 5 or less nothing happens.
  for (std::uint64_t id = e.next_row_id; id < through; ++id) {
    e.rows.push_back(
        std::make_shared<Row>(id, 0, kFinalDeleted, std::vector<Value>(e.column_count)));
    e.stamps->set(id, kFinalDeleted);
    e.to_persist.push_back(id);
  }
  if (through > e.next_row_id) e.next_row_id = through;
}

bool MemTable::insert(std::string_view table, const Row& row, std::uint64_t tx) {
  auto e = find_or_create(table);
  std::unique_lock lock(e->mu);
  const std::uint64_t id = row.row_id;
  // The first test keeps the subtraction from wrapping. With next_row_id 5, id 4 is refused, 5 is
  // appended directly, and 7 first gets placeholders for 5 and 6.
  if (id < e->next_row_id || id - e->next_row_id > kMaxReplayGap ||
      id >= DeletionStamps::kCapacity) {
    return false;
  }
  fill_gap(*e, id);
  e->rows.push_back(std::make_shared<Row>(id, tx, 0, row.values));
  e->next_row_id = id + 1;
  return true;
}

bool MemTable::replay_delete(std::string_view table, std::uint64_t row_id) {
  auto e = find_or_create(table);
  std::unique_lock lock(e->mu);
  if (row_id >= e->next_row_id) {
    if (row_id - e->next_row_id > kMaxReplayGap || row_id >= DeletionStamps::kCapacity) {
      return false;
    }
    fill_gap(*e, row_id + 1);  // the placeholder of row_id is deleted already
    return true;
  }
  // A deletion already final, from the manifest or an earlier record, is accepted without being
  // listed for the manifest twice.
  if (e->stamps->get(row_id) == kFinalDeleted) return true;
  e->stamps->set(row_id, kFinalDeleted);
  if (row_id >= e->flushed_count) {
    e->rows[static_cast<std::size_t>(row_id - e->flushed_count)]->deleted_tx.store(kFinalDeleted);
  }
  e->to_persist.push_back(row_id);
  return true;
}

TableSnapshot MemTable::snapshot(std::string_view table) const {
  TableSnapshot snap;
  auto e = find(table);
  if (!e) return snap;
  // Count and list are copied under one lock, so the first row always has id flushed_count. Row
  // pointers are copied, not rows, so the cost grows with the unflushed list.
  std::shared_lock lock(e->mu);
  snap.flushed_count = e->flushed_count;
  snap.rows.assign(e->rows.begin(), e->rows.end());
  snap.stamps = e->stamps;
  return snap;
}

std::vector<std::shared_ptr<const Row>> MemTable::get_rows(std::string_view table) const {
  auto e = find(table);
  if (!e) return {};
  std::shared_lock lock(e->mu);
  return {e->rows.begin(), e->rows.end()};
}

TableCounts MemTable::counts(std::string_view table) const {
  auto e = find(table);
  if (!e) return {};
  std::shared_lock lock(e->mu);
  return {e->flushed_count, e->next_row_id};
}

std::optional<std::uint64_t> MemTable::deletion_stamp(std::string_view table,
                                                     std::uint64_t row_id) const {
  auto e = find(table);
  if (!e) return std::nullopt;
  std::shared_lock lock(e->mu);
  // Separates an id never handed out (nullopt) from a live row (0).
  if (row_id >= e->next_row_id) return std::nullopt;
  return e->stamps->get(row_id);
}

FlushBatch MemTable::take_for_flush(std::string_view table) {
  FlushBatch batch;
  auto e = find(table);
  if (!e) return batch;
  std::unique_lock lock(e->mu);
  batch.first_row_id = e->flushed_count;
  // The rows stay in the list too, so readers still find them until complete_flush. Deletions made
  // from now on collect in the emptied to_persist for the next batch.
  batch.rows.assign(e->rows.begin(), e->rows.end());
  batch.deleted_positions.swap(e->to_persist);
  return batch;
}

void MemTable::return_unpersisted(std::string_view table,
                                  std::span<const std::uint64_t> positions) {
  if (positions.empty()) return;
  auto e = find(table);
  if (!e) return;
  std::unique_lock lock(e->mu);
  // Appends, because newer deletions may have been listed since the batch was taken.
  e->to_persist.insert(e->to_persist.end(), positions.begin(), positions.end());
}

Status MemTable::complete_flush(std::string_view table, std::uint64_t count) {
  auto e = find(table);
  if (!e) return Error{ErrorCode::kNotFound, "table " + std::string(table) + " is not open"};
  std::unique_lock lock(e->mu);
  if (count > e->rows.size()) {
    return Error{ErrorCode::kInvalidArgument, "flush of " + std::to_string(count) +
                                                  " rows, but the list holds " +
                                                  std::to_string(e->rows.size())};
  }
  // Rows added during the flush sit behind the first `count` and stay. With flushed_count 100,
  // five rows and count 3, ids 100 to 102 go and 103 becomes the front. Erasing and raising the
  // count under one lock keeps index and id in step.
  e->rows.erase(e->rows.begin(), e->rows.begin() + static_cast<std::ptrdiff_t>(count));
  e->flushed_count += count;
  return ok_status();
}

}  // namespace vorndb
