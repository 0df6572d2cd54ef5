// DELETE: stamps every selected row as deleted by the statement's transaction.
//
// Rows are those of one TableView that the statement's snapshot sees and that match the
// condition: exactly the rows SELECT * with the same WHERE returns (matching_positions). Each
// deletion takes the row's lock, then Database::erase logs a deletion record and sets the stamp
// in one step, for flushed and memory rows alike; the flusher persists it in the table manifest
// before the log is emptied, so the row stays gone after a flush, a restart or a crash.
//
// A row that another transaction stamped after this snapshot was taken is already gone: it is
// skipped and not counted. The deleted row's primary key leaves the index once the statement
// has committed (only while the key still names this row), so the key can be inserted again;
// until then an INSERT of it is refused, since running snapshots still see the row.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sql/commands/coerce.h"
#include "sql/commands/commands.h"
#include "sql/commands/query_eval.h"
#include "sql/engine/table_view.h"

namespace vorndb::sql {

ExecResult handle_delete(SQLEngine& engine, Session& session, const Delete& del,
                         std::uint64_t tx_id) {
  if (!session.current_db) return message("Error: No database selected.");
  const auto databases = engine.databases_shared();
  Database* db = databases.find(*session.current_db);
  if (db == nullptr) {
    return message("Error: Database '" + *session.current_db + "' not loaded.");
  }
  const TableSchema* schema_ptr = db->catalog().get_table(del.table);
  if (schema_ptr == nullptr) {
    return message("Error: Table '" + del.table + "' does not exist.");
  }
  const TableSchema& schema = *schema_ptr;

  const TxSnapshot snapshot = engine.tx_manager().create_snapshot(tx_id);
  TableView view(engine, *db, schema);  // after the snapshot: it holds every row the snapshot sees
  std::vector<Filter> filters;
  if (del.filter) filters.push_back(*del.filter);
  auto matched = del.where ? rows_where(view, *del.where, snapshot)
                           : matching_positions(view, filters, snapshot);
  if (!matched) return message(matched.error().message);
  const std::vector<std::uint64_t>& selected = *matched;

  std::optional<std::size_t> pk;
  for (std::size_t j = 0; j < schema.columns.size(); ++j) {
    if (schema.columns[j].is_primary) {
      pk = j;
      break;
    }
  }
  const std::string table_key = db->name() + "/" + schema.name;
  std::uint64_t deleted = 0;
  const auto finish = [](std::string text) { return message(std::move(text)); };
  for (const std::uint64_t pos : selected) {
    if (!engine.tx_manager().acquire_row_lock(table_key, pos, tx_id)) {
      return finish("Error: Row " + std::to_string(pos) + " is locked by another transaction.");
    }
    // The key is read before the row is stamped: a read failure must stop the statement
    // before it changes anything more.
    std::string key;
    if (pk) key = view.value(pos, *pk).to_string();
    if (const auto& failure = view.failure()) return finish("Error: " + failure->message);
    auto stamped = db->erase(schema, pos, std::move(key), tx_id);
    if (!stamped) return finish("Critical: WAL Error: " + stamped.error().message);
    if (*stamped == DeleteOutcome::kDeleted) ++deleted;
  }
  return finish("Query OK. " + std::to_string(deleted) + " rows deleted.");
}

}  // namespace vorndb::sql
