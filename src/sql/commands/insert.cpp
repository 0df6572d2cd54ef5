// INSERT: literal rows or the rows of a SELECT, into one table of the session's database.
//
// Each source row becomes a full row in schema order (omitted columns take their type's
// default), every value converted to its column's kind (coerce.h). Then, per row in order:
// foreign keys must name a live row of the referenced table; a Serial primary key given as 0 or
// Null is numbered from the table's counter; the key must not belong to a live row; and the row
// is logged and published by the memory table, which assigns its row id (its position).
//
// The key check, the log append, the memory table and the index update of one row are one
// step of Database::insert, so two statements can never both find a key free and both insert
// it.
//
// Failures end the statement with their message; rows written before it stay (the statement
// still commits). Type mismatches are found for all rows before the first row is written.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sql/commands/coerce.h"
#include "sql/commands/commands.h"

namespace vorndb::sql {
namespace {

Value default_value(DataType type, const Timestamp& now_utc) {
  switch (type) {
    case DataType::kSerial:
    case DataType::kInt:
      return Value::from_int(0);
    case DataType::kFloat:
      return Value::from_float(0.0f);
    case DataType::kDouble:
      return Value::from_double(0.0);
    case DataType::kBool:
      return Value::from_bool(false);
    case DataType::kText:
      return Value::from_text(std::string());
    case DataType::kTimestamp:
      return Value::from_timestamp(now_utc);
    case DataType::kUuid:
      return Value();
  }
  return Value();
}

// A foreign-key column, resolved once per statement.
struct ForeignCheck {
  std::size_t column = 0;
  std::string ref_table;
  std::string ref_column;
  std::optional<std::string> failure;  // message for any non-Null value, when unusable
};

std::string wal_failure(const Error& e) { return "WAL error: " + e.message; }


}  // namespace

ExecResult handle_insert(SQLEngine& engine, Session& session, const Insert& insert,
                         std::uint64_t tx_id) {
  if (!session.current_db) return message("No database selected.");
  const auto databases = engine.databases_shared();

  // Source rows: borrowed from the statement, or owned from the subquery's result.
  std::vector<std::vector<Value>> owned_rows;
  const std::vector<std::vector<Value>>* source = nullptr;
  if (const auto* values = std::get_if<Values>(&insert.source)) {
    source = &values->rows;
  } else {
    const auto& subquery = std::get<Subquery>(insert.source);
    if (!subquery.select) return message("Invalid subquery type");
    const TxSnapshot snapshot = engine.tx_manager().create_snapshot(tx_id);
    ExecResult result = handle_select_locked(engine, databases, session, *subquery.select, snapshot);
    if (auto* m = std::get_if<MessageResult>(&result)) {
      return message("Subquery failed: " + m->text);
    }
    if (auto* t = std::get_if<TableResult>(&result)) {
      owned_rows = take_rows(std::move(*t));
    } else {
      owned_rows = std::move(std::get<RowsResult>(result).rows);
    }
    source = &owned_rows;
  }
  if (source->empty()) return message("No rows to insert");

  Database* db = databases.find(*session.current_db);
  if (db == nullptr) return message("DB not loaded");
  const TableSchema* schema_ptr = db->catalog().get_table(insert.table);
  if (schema_ptr == nullptr) return message("Table '" + insert.table + "' does not exist");
  const TableSchema& schema = *schema_ptr;
  const std::size_t width = schema.columns.size();

  // Where each schema column takes its value from: a position in the source row, or none.
  // Every listed name must be a column of the table, and at most once: a value is never dropped
  // or silently replaced by another.
  std::vector<std::optional<std::size_t>> source_of(width);
  if (!insert.columns.empty()) {
    for (std::size_t i = 0; i < insert.columns.size(); ++i) {
      const auto col = column_index(schema, insert.columns[i]);
      if (!col) return message(column_not_found(insert.columns[i], schema.name));
      if (source_of[*col]) {
        return message("Column '" + insert.columns[i] + "' is listed more than once.");
      }
      source_of[*col] = i;
    }
  } else {
    for (std::size_t j = 0; j < width; ++j) source_of[j] = j;
  }
  // Without a column list a row may leave trailing columns to their defaults, but never hold
  // more values than the table has columns.
  const std::size_t most_values = insert.columns.empty() ? width : insert.columns.size();

  // One clock reading per statement: every defaulted or converted timestamp of it is equal.
  const Timestamp now = Timestamp::now_utc();

  // Pass 1: full, converted rows, up to the first row whose length does not fit the column
  // list. A type mismatch anywhere refuses the statement before anything is written.
  std::vector<std::vector<Value>> rows;
  rows.reserve(source->size());
  std::optional<std::string> stop_message;  // the failure that ends pass 2
  std::vector<std::vector<Value>>* movable = source == &owned_rows ? &owned_rows : nullptr;
  for (std::size_t r = 0; r < source->size(); ++r) {
    const std::vector<Value>& src = (*source)[r];
    if ((!insert.columns.empty() && src.size() != insert.columns.size()) ||
        src.size() > most_values) {
      stop_message = "Column count mismatch. Expected " + std::to_string(most_values) +
                     ", got " + std::to_string(src.size());
      break;
    }
    std::vector<Value> values;
    values.reserve(width);
    for (std::size_t j = 0; j < width; ++j) {
      const auto& at = source_of[j];
      const DataType type = schema.columns[j].data_type;
      if (!at || *at >= src.size()) {
        values.push_back(default_value(type, now));
        continue;
      }
      // Each source position feeds at most one column, so a subquery's value can be moved.
      values.push_back(movable != nullptr ? std::move((*movable)[r][*at]) : src[*at]);
      if (Status st = coerce_to_column(values.back(), schema.columns[j].name, type, now); !st) {
        return message(st.error().message);
      }
    }
    rows.push_back(std::move(values));
  }

  // Foreign keys and the primary key, resolved once.
  std::vector<ForeignCheck> foreign;
  for (std::size_t j = 0; j < width; ++j) {
    const auto& ref = schema.columns[j].foreign;
    if (!ref) continue;
    ForeignCheck check;
    check.column = j;
    check.ref_table = ref->first;
    check.ref_column = ref->second;
    const TableSchema* ref_schema = db->catalog().get_table(ref->first);
    if (ref_schema == nullptr) {
      check.failure = "Ref table '" + ref->first + "' not found";
    } else {
      bool is_pk = false;
      for (const auto& c : ref_schema->columns) {
        if (c.name == ref->second && c.is_primary) {
          is_pk = true;
          break;
        }
      }
      if (!is_pk) check.failure = "FK must reference PK";
    }
    foreign.push_back(std::move(check));
  }
  // Pass 2: write the rows in order.
  std::uint64_t inserted = 0;
  const auto finish = [](std::string text) { return message(std::move(text)); };
  for (std::vector<Value>& values : rows) {
    for (ForeignCheck& check : foreign) {
      const Value& v = values[check.column];
      if (v.is_null()) continue;
      if (check.failure) return finish(*check.failure);
      const std::string key = v.to_string();
      if (!db->key_is_live(check.ref_table, key)) {
        return finish("FK Violation: " + key + " -> " + check.ref_table + "." +
                      check.ref_column);
      }
    }
    auto written = db->insert(schema, std::move(values), tx_id);
    if (!written) return finish(wal_failure(written.error()));
    switch (written->status) {
      case Database::WriteStatus::kDone:
        ++inserted;
        continue;
      case Database::WriteStatus::kDuplicateKey:
        return finish("Duplicate PK: " + written->key);
      case Database::WriteStatus::kSerialLimit: {
        const auto pk = std::find_if(schema.columns.begin(), schema.columns.end(),
                                     [](const auto& c) { return c.is_primary; });
        return finish("Serial limit reached: column '" + pk->name +
                      "' cannot be numbered past " + std::to_string(Database::kMaxSerial));
      }
      case Database::WriteStatus::kLocked:
      case Database::WriteStatus::kGone:
        break;
    }
    return finish("Internal Error: unexpected outcome of an insert");
  }
  if (stop_message) return finish(std::move(*stop_message));
  return finish("Inserted " + std::to_string(inserted) + " rows");
}

}  // namespace vorndb::sql
