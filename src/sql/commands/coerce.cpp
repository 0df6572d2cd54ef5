#include "sql/commands/coerce.h"

#include <cmath>
#include <limits>

namespace vorndb::sql {
namespace {

// Display name of a value's kind, as the matching column type is named.
std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "Null";
    case Value::Kind::kInt:
      return data_type_name(DataType::kInt);
    case Value::Kind::kFloat:
      return data_type_name(DataType::kFloat);
    case Value::Kind::kDouble:
      return data_type_name(DataType::kDouble);
    case Value::Kind::kBool:
      return data_type_name(DataType::kBool);
    case Value::Kind::kText:
      return data_type_name(DataType::kText);
    case Value::Kind::kTimestamp:
      return data_type_name(DataType::kTimestamp);
    case Value::Kind::kUuid:
      return data_type_name(DataType::kUuid);
  }
  return "Null";
}

Error mismatch(const Value& v, std::string_view column, DataType type, std::string_view what) {
  std::string text = "Type mismatch: column '";
  text += column;
  text += "' is ";
  text += upper_type_name(type);
  text += " but the value ";
  text += v.to_string();
  text += what;
  return Error{ErrorCode::kInvalidArgument, std::move(text)};
}

Error kind_mismatch(const Value& v, std::string_view column, DataType type) {
  return mismatch(v, column, type, " is " + std::string(kind_name(v.kind())));
}

// The kind a column of `type` stores.
Value::Kind stored_kind(DataType type) {
  switch (type) {
    case DataType::kSerial:
    case DataType::kInt:
      return Value::Kind::kInt;
    case DataType::kFloat:
      return Value::Kind::kFloat;
    case DataType::kDouble:
      return Value::Kind::kDouble;
    case DataType::kBool:
      return Value::Kind::kBool;
    case DataType::kText:
      return Value::Kind::kText;
    case DataType::kTimestamp:
      return Value::Kind::kTimestamp;
    case DataType::kUuid:
      return Value::Kind::kUuid;
  }
  return Value::Kind::kNull;
}

bool ordering_matches(Ordering o, StrictOp op) {
  switch (op) {
    case StrictOp::kLt:
      return o == Ordering::kLess;
    case StrictOp::kGt:
      return o == Ordering::kGreater;
    case StrictOp::kLe:
      return o == Ordering::kLess || o == Ordering::kEqual;
    case StrictOp::kGe:
      return o == Ordering::kGreater || o == Ordering::kEqual;
    default:
      return false;
  }
}

}  // namespace

std::string upper_type_name(DataType type) {
  std::string name(data_type_name(type));
  for (char& ch : name) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return name;
}

Status coerce_to_column(Value& v, std::string_view column, DataType type,
                        const Timestamp& now_utc) {
  const Value::Kind kind = v.kind();
  if (kind == Value::Kind::kNull || kind == stored_kind(type)) return ok_status();
  switch (type) {
    case DataType::kFloat:
      if (kind == Value::Kind::kInt) {
        v = Value::from_float(static_cast<float>(v.as_int()));
        return ok_status();
      }
      if (kind == Value::Kind::kDouble) {
        const double d = v.as_double();
        // Converting a finite double beyond float's range is undefined behaviour in C++.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
          return mismatch(v, column, type, " is out of its range");
        }
        v = Value::from_float(static_cast<float>(d));
        return ok_status();
      }
      break;
    case DataType::kDouble:
      if (kind == Value::Kind::kInt) {
        v = Value::from_double(static_cast<double>(v.as_int()));
        return ok_status();
      }
      if (kind == Value::Kind::kFloat) {
        v = Value::from_double(static_cast<double>(v.as_float()));
        return ok_status();
      }
      break;
    case DataType::kText:
      // A quoted literal shaped like a UUID or a date reaches us already typed; into a Text
      // column it is its text again.
      if (kind == Value::Kind::kUuid) {
        v = Value::from_text(v.as_uuid());
        return ok_status();
      }
      if (kind == Value::Kind::kTimestamp) {
        v = Value::from_text(v.as_timestamp().column_text());
        return ok_status();
      }
      break;
    case DataType::kTimestamp:
      if (kind == Value::Kind::kText) {
        v = Value::from_timestamp(now_utc);
        return ok_status();
      }
      break;
    case DataType::kSerial:
    case DataType::kInt:
    case DataType::kBool:
    case DataType::kUuid:
      break;
  }
  return kind_mismatch(v, column, type);
}

StrictOp strict_op(std::string_view op) {
  if (op == "=") return StrictOp::kEq;
  if (op == "!=" || op == "<>") return StrictOp::kNe;
  if (op == "<") return StrictOp::kLt;
  if (op == ">") return StrictOp::kGt;
  if (op == "<=") return StrictOp::kLe;
  if (op == ">=") return StrictOp::kGe;
  return StrictOp::kNever;
}

bool strict_match(const Value& v, std::string_view op, const Value& c) {
  return strict_match(v, strict_op(op), c);
}

bool strict_match(const Value& v, StrictOp op, const Value& c) {
  switch (op) {
    case StrictOp::kEq:
      return v == c;
    case StrictOp::kNe:
      return !(v == c);
    case StrictOp::kLt:
    case StrictOp::kGt:
    case StrictOp::kLe:
    case StrictOp::kGe:
      return ordering_matches(v.compare(c), op);
    case StrictOp::kNever:
      return false;
  }
  return false;
}

StrictMatcher::StrictMatcher(std::string_view op, Value c)
    : op_(strict_op(op)), c_(std::move(c)), null_result_(strict_match(Value(), op_, c_)),
      mismatch_result_(op_ == StrictOp::kNe) {}

bool StrictMatcher::matches(const ColumnData& data, std::size_t i) const {
  if (i >= data.size()) return false;
  if (data.is_null(i)) return null_result_;
  if (op_ == StrictOp::kNever) return false;
  switch (data.type()) {
    case DataType::kSerial:
    case DataType::kInt:
      return strict_match(Value::from_int(data.ints()[i]), op_, c_);
    case DataType::kFloat:
      return strict_match(Value::from_float(data.floats()[i]), op_, c_);
    case DataType::kDouble:
      return strict_match(Value::from_double(data.doubles()[i]), op_, c_);
    case DataType::kBool:
      return strict_match(Value::from_bool(data.bools()[i] != 0), op_, c_);
    case DataType::kTimestamp:
      return strict_match(Value::from_timestamp(data.timestamps()[i]), op_, c_);
    case DataType::kText: {
      if (c_.kind() != Value::Kind::kText) return mismatch_result_;
      const int cmp = data.text_at(i).compare(c_.as_text());
      const Ordering o = cmp < 0 ? Ordering::kLess
                                 : (cmp > 0 ? Ordering::kGreater : Ordering::kEqual);
      if (op_ == StrictOp::kEq) return o == Ordering::kEqual;
      if (op_ == StrictOp::kNe) return o != Ordering::kEqual;
      return ordering_matches(o, op_);
    }
    case DataType::kUuid: {
      if (c_.kind() != Value::Kind::kUuid) return mismatch_result_;
      const bool equal = data.text_at(i) == c_.as_uuid();
      if (op_ == StrictOp::kEq) return equal;
      if (op_ == StrictOp::kNe) return !equal;
      return false;  // UUIDs have no order
    }
  }
  return false;
}

std::optional<std::size_t> column_index(const TableSchema& schema, std::string_view name) {
  for (std::size_t i = 0; i < schema.columns.size(); ++i) {
    if (schema.columns[i].name == name) return i;
  }
  return std::nullopt;
}

bool key_kind_matches(DataType column, const Value& c) {
  switch (column) {
    case DataType::kSerial:
    case DataType::kInt:
      return c.kind() == Value::Kind::kInt;
    case DataType::kText:
      return c.kind() == Value::Kind::kText;
    case DataType::kBool:
      return c.kind() == Value::Kind::kBool;
    case DataType::kTimestamp:
      return c.kind() == Value::Kind::kTimestamp;
    case DataType::kUuid:
      return c.kind() == Value::Kind::kUuid;
    default:
      return false;
  }
}

namespace {

// The rows of a strict `key = c` found through the primary index (strictly equal values are
// exactly those with c's key text when key_kind_matches), or nullopt when the index cannot
// decide it and the table must be scanned: when the key names a version this snapshot does not
// see (a newer version, or a row inserted after the snapshot), the version it does see is
// elsewhere.
std::optional<std::vector<std::uint64_t>> strict_key_lookup(TableView& view,
                                                            const TxSnapshot& snapshot,
                                                            const Filter& filter, std::size_t col,
                                                            const StrictMatcher& matcher) {
  const TableSchema& schema = view.schema();
  if (!schema.columns[col].is_primary || filter.op != "=" ||
      !key_kind_matches(schema.columns[col].data_type, filter.value)) {
    return std::nullopt;
  }
  const auto handle = view.engine().get_primary_index(view.database().name, schema.name);
  const std::optional<std::uint64_t> row_id = handle->index.lookup(filter.value.to_string());
  std::vector<std::uint64_t> out;
  if (!row_id) return out;  // no row holds the key
  const std::uint64_t p = *row_id;
  if (p >= view.end() || !view.visible(p, snapshot)) return std::nullopt;
  if (p < view.flushed_count()) {
    if (matcher.matches(view.column(col), static_cast<std::size_t>(p))) out.push_back(p);
    return out;
  }
  const Row* row = view.memory_row(p);
  if (row == nullptr || col >= row->values.size()) return std::nullopt;
  if (matcher.matches(row->values[col])) out.push_back(p);
  return out;
}

}  // namespace

std::vector<std::uint64_t> select_strict(TableView& view, const TxSnapshot& snapshot,
                                         const std::optional<Filter>& filter) {
  std::vector<std::uint64_t> out;
  const std::uint64_t flushed = view.flushed_count();
  const std::uint64_t end = view.end();
  if (!filter) {
    for (std::uint64_t pos = 0; pos < end; ++pos) {
      if (view.visible(pos, snapshot)) out.push_back(pos);
    }
    return out;
  }
  const std::optional<std::size_t> col = column_index(view.schema(), filter->column);
  if (!col) return out;
  const StrictMatcher matcher(filter->op, filter->value);
  if (auto found = strict_key_lookup(view, snapshot, *filter, *col, matcher)) return *found;
  if (flushed > 0) {
    const ColumnData& data = view.column(*col);
    for (std::uint64_t pos = 0; pos < flushed; ++pos) {
      if (matcher.matches(data, static_cast<std::size_t>(pos)) && view.visible(pos, snapshot)) {
        out.push_back(pos);
      }
    }
  }
  for (std::uint64_t pos = flushed; pos < end; ++pos) {
    const Row* row = view.memory_row(pos);
    if (row == nullptr || *col >= row->values.size()) continue;
    if (matcher.matches(row->values[*col]) && view.visible(pos, snapshot)) out.push_back(pos);
  }
  return out;
}

}  // namespace vorndb::sql
