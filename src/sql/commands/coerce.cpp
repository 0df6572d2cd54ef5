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

bool is_now_word(std::string_view text) {
  if (text.size() != 3) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(text[0]) == 'n' && lower(text[1]) == 'o' && lower(text[2]) == 'w';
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
      // A text in a form a quoted date is read in (a parameter, which stays a text until its
      // column asks for more, or a value of INSERT ... SELECT) is that date; the word now asks
      // for the statement's clock reading; any other text is never taken for a date.
      if (kind == Value::Kind::kText) {
        if (is_now_word(v.as_text())) {
          v = Value::from_timestamp(now_utc);
          return ok_status();
        }
        if (const auto ts = Timestamp::parse_literal(v.as_text())) {
          v = Value::from_timestamp(*ts);
          return ok_status();
        }
      }
      break;
    case DataType::kUuid:
      if (kind == Value::Kind::kText && is_hyphenated_uuid(v.as_text())) {
        v = Value::from_uuid(std::string(v.as_text()));
        return ok_status();
      }
      break;
    case DataType::kSerial:
    case DataType::kInt:
    case DataType::kBool:
      break;
  }
  return kind_mismatch(v, column, type);
}

std::optional<std::size_t> column_index(const TableSchema& schema, std::string_view name) {
  for (std::size_t i = 0; i < schema.columns.size(); ++i) {
    if (schema.columns[i].name == name) return i;
  }
  return std::nullopt;
}

std::string column_not_found(std::string_view column, std::string_view table) {
  return "Column '" + std::string(column) + "' not found in table '" + std::string(table) +
         "'.";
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

}  // namespace vorndb::sql
