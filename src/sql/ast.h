// The statement model: what the parser produces from one SQL statement and the executors consume.
//
// Every name inside a statement (table, column, database, user) is kept exactly as written; where a
// keyword stood in a name's place it is the keyword's upper-case name ("USER", "BOOL").
// A Statement owns all its parts; copying one copies everything (the INSERT ... SELECT subquery
// included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "types/value.h"

namespace vorndb::sql {

// One column definition of CREATE TABLE. The catalog keeps a record of the same shape.
struct ColumnDef {
  std::string name;
  DataType data_type = DataType::kInt;
  bool is_primary = false;
  // (referenced table, referenced column) of a FOREIGN KEY; absent when the column has none.
  std::optional<std::pair<std::string, std::string>> foreign;

  friend bool operator==(const ColumnDef&, const ColumnDef&) = default;
};

// How a condition joins the next one in a WHERE list.
enum class LogicalOp : std::uint8_t { kAnd, kOr };

// One comparison of a WHERE clause: `column op value`.
//
// A WHERE clause is a flat list of filters read left to right; `connector` joins a filter to the
// next one and is absent on the last. The parentheses of the text are kept as counts:
// `open_parens` "(" stand immediately before this condition and `close_parens` ")" immediately
// after it (before its connector). The counts over a parsed list balance, and every group holds
// at least one condition. evaluate_filters (sql/parser/filters.h) evaluates a list with this
// grouping and with AND binding tighter than OR.
struct Filter {
  std::string column;
  // The operator as written: "=", "!=", "<>", "<", "<=", ">", ">=", any other operator token's
  // text (for example "+" or "!"), or the words "IS" and "IS NOT". Not checked by the parser.
  std::string op;
  Value value;  // the literal on the right; Null for IS and IS NOT
  std::optional<LogicalOp> connector;
  std::size_t open_parens = 0;
  std::size_t close_parens = 0;

  friend bool operator==(const Filter&, const Filter&) = default;
};

struct CreateUser {
  std::string username;
  std::string password;
  friend bool operator==(const CreateUser&, const CreateUser&) = default;
};

struct DropUser {
  std::string username;
  friend bool operator==(const DropUser&, const DropUser&) = default;
};

struct CreateDatabase {
  std::string name;
  friend bool operator==(const CreateDatabase&, const CreateDatabase&) = default;
};

struct DropDatabase {
  std::string name;
  friend bool operator==(const DropDatabase&, const DropDatabase&) = default;
};

struct Use {
  std::string name;
  friend bool operator==(const Use&, const Use&) = default;
};

struct CreateTable {
  std::string table;
  std::vector<ColumnDef> columns;
  friend bool operator==(const CreateTable&, const CreateTable&) = default;
};

struct DropTable {
  std::string table;
  friend bool operator==(const DropTable&, const DropTable&) = default;
};

// SELECT. `columns` holds the output list as texts: "*", names, aggregate calls such as "COUNT(*)"
// or "SUM(price)", constants. A SELECT without FROM has `table` "_expr".
struct Select {
  std::vector<std::string> columns;
  std::string table;
  std::vector<Filter> filters;
  std::optional<std::string> order_by;
  bool ascending = true;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;

  friend bool operator==(const Select&, const Select&) = default;
};

// INSERT ... VALUES: the rows in the order written; rows may differ in length or be empty.
struct Values {
  std::vector<std::vector<Value>> rows;
  friend bool operator==(const Values&, const Values&) = default;
};

// INSERT ... SELECT: the boxed query. `select` is never null in a parsed statement; copies are
// deep.
struct Subquery {
  std::unique_ptr<Select> select;

  Subquery() = default;
  explicit Subquery(Select s) : select(std::make_unique<Select>(std::move(s))) {}
  Subquery(const Subquery& o) : select(o.select ? std::make_unique<Select>(*o.select) : nullptr) {}
  Subquery& operator=(const Subquery& o) {
    if (this != &o) {
      select = o.select ? std::make_unique<Select>(*o.select) : nullptr;
    }
    return *this;
  }
  Subquery(Subquery&&) noexcept = default;
  Subquery& operator=(Subquery&&) noexcept = default;
  ~Subquery() = default;

  friend bool operator==(const Subquery& a, const Subquery& b) {
    if (!a.select || !b.select) {
      return !a.select && !b.select;
    }
    return *a.select == *b.select;
  }
};

// Where INSERT takes its rows from.
using InsertSource = std::variant<Values, Subquery>;

struct Insert {
  std::string table;
  std::vector<std::string> columns;  // empty: all columns in schema order
  InsertSource source;
  friend bool operator==(const Insert&, const Insert&) = default;
};

struct Update {
  std::string table;
  std::vector<std::pair<std::string, Value>> assignments;  // in order; a column may repeat
  std::optional<Filter> filter;
  friend bool operator==(const Update&, const Update&) = default;
};

struct Delete {
  std::string table;
  std::optional<Filter> filter;  // absent: every row
  friend bool operator==(const Delete&, const Delete&) = default;
};

struct Backup {
  std::optional<std::string> name;
  friend bool operator==(const Backup&, const Backup&) = default;
};

struct Restore {
  std::optional<std::string> name;
  friend bool operator==(const Restore&, const Restore&) = default;
};

struct ShowDatabases {
  friend bool operator==(const ShowDatabases&, const ShowDatabases&) = default;
};

struct ShowTables {
  friend bool operator==(const ShowTables&, const ShowTables&) = default;
};

struct ShowBackups {
  friend bool operator==(const ShowBackups&, const ShowBackups&) = default;
};

struct Describe {
  std::string table;
  friend bool operator==(const Describe&, const Describe&) = default;
};

// The rights of GRANT and REVOKE, lowest first (each holds the ones below it).
enum class RightName { kRead, kWrite, kAll };

// GRANT {READ | WRITE | ALL} ON DATABASE <database> TO <user>, and REVOKE ... FROM <user>.
struct Grant {
  RightName right = RightName::kRead;
  std::string database;
  std::string user;
  friend bool operator==(const Grant&, const Grant&) = default;
};

struct Revoke {
  RightName right = RightName::kRead;
  std::string database;
  std::string user;
  friend bool operator==(const Revoke&, const Revoke&) = default;
};

// SHOW GRANTS [FOR <user>].
struct ShowGrants {
  std::optional<std::string> user;
  friend bool operator==(const ShowGrants&, const ShowGrants&) = default;
};

// One parsed statement. The alternative index is the statement kind, in this fixed order.
using Statement = std::variant<CreateUser, DropUser, CreateDatabase, DropDatabase, Use, CreateTable,
                               DropTable, Insert, Select, Update, Delete, Backup, Restore,
                               ShowDatabases, ShowTables, ShowBackups, Describe, Grant, Revoke,
                               ShowGrants>;

}  // namespace vorndb::sql
