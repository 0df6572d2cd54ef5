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

// One expression of the query forms: the SELECT list, WHERE, GROUP BY, HAVING and ORDER BY of
// a Query. A tree of values: `args` holds the operands (empty for a literal or a column), and
// copies are deep.
enum class ExprKind : std::uint8_t {
  kLiteral,    // `value`
  kColumn,     // `name`, with the table or alias before a period in `qualifier` (or empty)
  kNegate,     // - args[0]
  kNot,        // NOT args[0]
  kBinary,     // args[0] `op` args[1]; AND and OR hold two or more args, all joined by `op`
  kIsNull,     // args[0] IS NULL; IS NOT NULL when `negated`
  kIn,         // args[0] IN (args[1], ...); NOT IN when `negated`
  kBetween,    // args[0] BETWEEN args[1] AND args[2]; NOT BETWEEN when `negated`
  kLike,       // args[0] LIKE args[1]; NOT LIKE when `negated`
  kFunction,   // `name` (upper case) applied to args: LOWER, UPPER, LENGTH, ABS, ROUND, COALESCE, NOW
  kAggregate,  // `name` (COUNT, SUM, AVG, MIN, MAX) of args[0]; COUNT(*) has no args; `distinct`
};

enum class BinaryOp : std::uint8_t {
  kAdd, kSub, kMul, kDiv, kMod,
  kEq, kNotEq, kLt, kLtEq, kGt, kGtEq,
  kAnd, kOr,
};

struct Expr {
  ExprKind kind = ExprKind::kLiteral;
  BinaryOp op = BinaryOp::kAdd;
  bool negated = false;
  bool distinct = false;
  Value value;
  std::string qualifier;
  std::string name;
  std::vector<Expr> args;

  friend bool operator==(const Expr&, const Expr&) = default;
};

// One item of a Query's SELECT list: `*` (all columns of the table, `expr` unused) or an
// expression, with the header it is shown under (its alias, or its text).
struct SelectItem {
  bool star = false;
  Expr expr;
  std::string header;
  bool aliased = false;  // the header is an alias given with AS (ORDER BY may name it)
  friend bool operator==(const SelectItem&, const SelectItem&) = default;
};

struct OrderKey {
  Expr expr;
  bool ascending = true;
  friend bool operator==(const OrderKey&, const OrderKey&) = default;
};

// One JOIN of a Query's FROM: the table, its alias (empty when none) and the ON condition.
// LEFT JOIN keeps every row of the tables before it, with NULLs where no row of this one matches.
struct JoinClause {
  bool left = false;
  std::string table;
  std::string alias;
  Expr on;
  friend bool operator==(const JoinClause&, const JoinClause&) = default;
};

// The forms of a SELECT beyond a list of names and one aggregate over one WHERE list: each
// part is an expression. Held by Select::query.
struct Query {
  bool distinct = false;
  std::vector<SelectItem> items;
  std::string table_alias;  // the FROM table's alias, empty when it has none
  std::vector<JoinClause> joins;
  std::optional<Expr> where;
  std::vector<Expr> group_by;
  std::optional<Expr> having;
  std::vector<OrderKey> order_by;
  friend bool operator==(const Query&, const Query&) = default;
};

// A deep-copied, compared-by-value box (a Statement's parts are values).
struct QueryBox {
  std::unique_ptr<Query> query;

  QueryBox() = default;
  explicit QueryBox(Query q) : query(std::make_unique<Query>(std::move(q))) {}
  QueryBox(const QueryBox& o) : query(o.query ? std::make_unique<Query>(*o.query) : nullptr) {}
  QueryBox& operator=(const QueryBox& o) {
    if (this != &o) query = o.query ? std::make_unique<Query>(*o.query) : nullptr;
    return *this;
  }
  QueryBox(QueryBox&&) noexcept = default;
  QueryBox& operator=(QueryBox&&) noexcept = default;
  ~QueryBox() = default;

  explicit operator bool() const { return query != nullptr; }
  friend bool operator==(const QueryBox& a, const QueryBox& b) {
    if (!a.query || !b.query) return !a.query && !b.query;
    return *a.query == *b.query;
  }
};

// SELECT. `columns` holds the output list as texts: "*", names, aggregate calls such as "COUNT(*)"
// or "SUM(price)", constants. A SELECT without FROM has `table` "_expr".
//
// A SELECT that uses any form beyond those (expressions, aliases, DISTINCT, several aggregates,
// GROUP BY, HAVING, conditions other than `column op literal`, several ORDER BY keys) carries
// them in `query`; `columns` then holds the headers, and `filters`, `order_by` are unused.
struct Select {
  std::vector<std::string> columns;
  std::string table;
  std::vector<Filter> filters;
  std::optional<std::string> order_by;
  bool ascending = true;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  QueryBox query;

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

// UPDATE. A statement of literal values and at most one `column op literal` condition fills
// `assignments` and `filter`; any other (a value computed from the row, a WHERE of the query
// forms) fills `computed` and `where` instead, and leaves the first two empty.
struct Update {
  std::string table;
  std::vector<std::pair<std::string, Value>> assignments;  // in order; a column may repeat
  std::optional<Filter> filter;
  std::vector<std::pair<std::string, Expr>> computed;  // in order; each sees the row as it was
  std::optional<Expr> where;
  friend bool operator==(const Update&, const Update&) = default;
};

// DELETE: `filter` for at most one `column op literal` condition, `where` for any other.
struct Delete {
  std::string table;
  std::optional<Filter> filter;  // absent (and no `where`): every row
  std::optional<Expr> where;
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
