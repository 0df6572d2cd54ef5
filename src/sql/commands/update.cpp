// UPDATE: a new version of every selected row, the old one stamped as deleted.
//
// Rows are those of one TableView (flushed positions and the memory list) that the statement's
// snapshot sees and that match the condition: exactly the rows SELECT * with the same WHERE
// returns (matching_positions). The assigned values are resolved and converted to their columns' kinds before any row is touched.
//
// Per row: its row lock (by table and position), then one step of Database::replace: the
// duplicate check of the new key, the deletion stamp of the old version together with the
// insert of the new one (logged as one update pair, so a crash never keeps the first without
// the second) and the index update.
//
// First updater wins: when another transaction stamped the row after this snapshot was taken,
// the row is refused with the locked-row message rather than given a second new version.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "sql/commands/coerce.h"
#include "sql/commands/commands.h"
#include "sql/commands/query_eval.h"
#include "sql/engine/table_view.h"

namespace vorndb::sql {
namespace {

std::string locked_message(std::uint64_t row_id) {
  return "Error: Row " + std::to_string(row_id) + " is locked by another transaction.";
}

std::string wal_failure(const Error& e) { return "Critical: WAL Error: " + e.message; }

}  // namespace

ExecResult handle_update(SQLEngine& engine, Session& session, const Update& update,
                         std::uint64_t tx_id) {
  if (!session.current_db) return message("Error: No database selected.");
  const auto databases = engine.databases_shared();
  Database* db = databases.find(*session.current_db);
  if (db == nullptr) {
    return message("Error: Database '" + *session.current_db + "' not loaded.");
  }
  const TableSchema* schema_ptr = db->catalog().get_table(update.table);
  if (schema_ptr == nullptr) {
    return message("Error: Table '" + update.table + "' does not exist.");
  }
  const TableSchema& schema = *schema_ptr;

  // Assignments: columns first (so an unknown column is reported before a bad value), then the
  // values in their columns' kinds. A column assigned twice keeps the last value.
  std::vector<std::pair<std::size_t, Value>> assignments;
  assignments.reserve(update.assignments.size());
  for (const auto& [name, value] : update.assignments) {
    const auto col = column_index(schema, name);
    if (!col) {
      return message("Error: " + column_not_found(name, update.table));
    }
    assignments.emplace_back(*col, value);
  }
  const Timestamp now = Timestamp::now_utc();
  for (auto& [col, value] : assignments) {
    const auto& column = schema.columns[col];
    if (Status st = coerce_to_column(value, column.name, column.data_type, now); !st) {
      return message("Error: " + st.error().message);
    }
  }

  // Computed values: columns resolved and expressions bound before any row is read.
  std::vector<std::size_t> computed_columns;
  std::vector<Expr> computed_exprs;
  for (const auto& [name, expr] : update.computed) {
    const auto col = column_index(schema, name);
    if (!col) return message("Error: " + column_not_found(name, update.table));
    computed_columns.push_back(*col);
    computed_exprs.push_back(expr);
  }
  auto computed = RowValues::bind(schema, computed_exprs);
  if (!computed) return message(computed.error().message);

  const TxSnapshot snapshot = engine.tx_manager().create_snapshot(tx_id);
  TableView view(engine, *db, schema);  // after the snapshot: it holds every row the snapshot sees
  std::vector<Filter> filters;
  if (update.filter) filters.push_back(*update.filter);
  auto matched = update.where ? rows_where(view, *update.where, snapshot)
                              : matching_positions(view, filters, snapshot);
  if (!matched) return message(matched.error().message);
  const std::vector<std::uint64_t>& selected = *matched;
  if (selected.empty()) return message("Query OK. 0 rows affected.");

  // Values computed from the rows are all computed, and converted to their columns' kinds,
  // before any row changes: an error on the tenth row leaves the first nine as they were.
  std::vector<std::vector<Value>> new_values;
  if (!update.computed.empty()) {
    new_values.reserve(selected.size());
    for (const std::uint64_t pos : selected) {
      auto values = computed->evaluate(view, pos);
      if (!values) return message(values.error().message);
      for (std::size_t k = 0; k < values->size(); ++k) {
        const auto& column = schema.columns[computed_columns[k]];
        if (Status st = coerce_to_column((*values)[k], column.name, column.data_type, now); !st) {
          return message("Error: " + st.error().message);
        }
      }
      new_values.push_back(std::move(*values));
    }
    if (const auto& failure = view.failure()) return message("Error: " + failure->message);
  }

  std::optional<std::size_t> pk;
  for (std::size_t j = 0; j < schema.columns.size(); ++j) {
    if (schema.columns[j].is_primary) {
      pk = j;
      break;
    }
  }

  const std::string table_key = db->name() + "/" + schema.name;
  std::uint64_t updated = 0;
  const auto finish = [](std::string text) { return message(std::move(text)); };
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const std::uint64_t pos = selected[i];
    if (!engine.tx_manager().acquire_row_lock(table_key, pos, tx_id)) {
      return finish(locked_message(pos));
    }
    std::vector<Value> values = view.row_values(pos);
    if (const auto& failure = view.failure()) return finish("Error: " + failure->message);
    std::string old_key;
    if (pk) old_key = values[*pk].to_string();
    for (const auto& [col, value] : assignments) values[col] = value;
    if (!new_values.empty()) {
      for (std::size_t k = 0; k < computed_columns.size(); ++k) {
        values[computed_columns[k]] = std::move(new_values[i][k]);
      }
    }

    auto replaced = db->replace(schema, pos, old_key, std::move(values), tx_id);
    if (!replaced) return finish(wal_failure(replaced.error()));
    switch (replaced->status) {
      case Database::WriteStatus::kDone:
        ++updated;
        break;
      case Database::WriteStatus::kDuplicateKey:
        return finish("Duplicate PK: " + replaced->key);
      case Database::WriteStatus::kLocked:
        return finish(locked_message(pos));
      case Database::WriteStatus::kGone:
      case Database::WriteStatus::kSerialLimit:
        break;
    }
  }
  return finish("Query OK. " + std::to_string(updated) + " rows updated.");
}

}  // namespace vorndb::sql
