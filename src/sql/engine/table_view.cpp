/*
 * Answers reads by row position, choosing the source by flushed_count: column data below it, the
 * snapshot's Row objects from there on. Single values and whole rows follow the same split, and
 * columns load once, on demand.
 */
#include "sql/engine/table_view.h"

namespace vorndb::sql {

TableView::TableView(SQLEngine& engine, Database& db, const TableSchema& schema)
    : engine_(engine), db_(db), schema_(schema), mem_(db.snapshot(schema.name)),
      columns_(schema.columns.size()) {}

bool TableView::visible(std::uint64_t position, const TxSnapshot& snapshot) const {
  const std::uint64_t stamp = mem_.deleted_tx_of(position);
  // A flushed position is judged with creator 0 and its live stamp; no Row is consulted.
  if (position < mem_.flushed_count) return snapshot.is_visible(0, stamp);
  const Row* row = mem_.row_at(position);
  if (row == nullptr) return false;
  // The live stamp wins; the row's own deletion mark counts only while that stamp is 0.
  return snapshot.is_visible(row->created_tx, stamp != 0 ? stamp : row->deleted());
}

const ColumnData& TableView::column(std::size_t col) {
  auto& slot = columns_.at(col);
  if (!slot) {
    auto read = db_.column(schema_.name, schema_.columns[col], mem_.flushed_count);
    if (read) {
      slot = std::move(*read);
    } else {
      // Only the first error is kept. The empty column fills the slot, so later calls do not retry
      // the read.
      if (!failure_) failure_ = std::move(read).error();
      slot = ColumnDataBuilder(schema_.columns[col].data_type).finish();
    }
  }
  return *slot;
}

Value TableView::value(std::uint64_t position, std::size_t col) {
  if (col >= schema_.columns.size()) return Value();
  if (position < mem_.flushed_count) {
    const ColumnData& data = column(col);
    if (position >= data.size()) return Value();
    return data.value_at(static_cast<std::size_t>(position));
  }
  const Row* row = mem_.row_at(position);
  if (row == nullptr || col >= row->values.size()) return Value();
  return row->values[col];
}

std::vector<Value> TableView::row_values(std::uint64_t position) {
  if (position >= mem_.flushed_count) {
    const Row* row = mem_.row_at(position);
    if (row == nullptr) return std::vector<Value>(schema_.columns.size());
    std::vector<Value> out = row->values;
    // Pads a row holding fewer values than the schema has columns, matching the Null that value()
    // gives there.
    out.resize(schema_.columns.size());
    return out;
  }
  std::vector<Value> out;
  out.reserve(schema_.columns.size());
  for (std::size_t c = 0; c < schema_.columns.size(); ++c) out.push_back(value(position, c));
  return out;
}

}  // namespace vorndb::sql
