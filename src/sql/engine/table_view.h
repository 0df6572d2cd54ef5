// TableView: one statement's consistent view of one table.
//
// Positions [0, flushed_count) live in the column files and are read through the engine's
// database's column cache; positions [flushed_count, end) are the memory table's list rows, taken as one
// snapshot. Both halves come from one MemTable::snapshot, so a row the flusher is moving is
// seen exactly once. Deletion stamps are read live (see TableSnapshot::deleted_tx_of).
//
// Not thread-safe: one statement uses it on one thread. The caller holds the engine's
// databases lock (shared at least) for the view's whole life.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "catalog/catalog.h"
#include "sql/engine/engine.h"
#include "storage/column_data.h"
#include "storage/memory.h"
#include "transaction/transaction_manager.h"
#include "types/result.h"
#include "types/value.h"

namespace vorndb::sql {

class TableView {
 public:
  TableView(SQLEngine& engine, Database& db, const TableSchema& schema);

  const TableSchema& schema() const { return schema_; }
  SQLEngine& engine() const { return engine_; }
  Database& database() const { return db_; }
  std::uint64_t flushed_count() const { return mem_.flushed_count; }
  std::uint64_t end() const { return mem_.end(); }
  const TableSnapshot& memory() const { return mem_; }

  // Whether the row version at `position` (< end()) is visible to `snapshot`.
  bool visible(std::uint64_t position, const TxSnapshot& snapshot) const;
  // The deletion stamp of `position`: 0 live, kFinalDeleted, or the deleting transaction.
  std::uint64_t deleted_tx(std::uint64_t position) const { return mem_.deleted_tx_of(position); }

  // The committed values of column `col` for positions [0, flushed_count()), loaded on first
  // use. When the column files cannot be read, the column is empty (its positions read as
  // Null, which is never a value to use) and failure() holds the error: every statement checks
  // failure() before it answers or changes anything with what it read.
  const ColumnData& column(std::size_t col);
  // The first read failure of this view, if any.
  const std::optional<Error>& failure() const { return failure_; }
  // The value at (position, col); Null when the row holds no value there.
  Value value(std::uint64_t position, std::size_t col);
  // All values of the row at `position`, in schema order.
  std::vector<Value> row_values(std::uint64_t position);
  // The list row at `position` (>= flushed_count()), or null.
  const Row* memory_row(std::uint64_t position) const { return mem_.row_at(position); }

 private:
  SQLEngine& engine_;
  Database& db_;
  const TableSchema& schema_;
  TableSnapshot mem_;
  std::vector<std::shared_ptr<const ColumnData>> columns_;  // by schema position, lazily
  std::optional<Error> failure_;
};

}  // namespace vorndb::sql
