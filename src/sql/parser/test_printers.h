// Test-only: readable GoogleTest output for tokens, values and statements.
#pragma once

#include <ostream>
#include <string>
#include <variant>

#include "sql/ast.h"
#include "sql/parser/lexer.h"
#include "types/value.h"

namespace vorndb {

// Puts the kind in front of the text so that equal-looking values of different kinds can be told
// apart in a failure: an Int and a Text that both read 1 print as Int(1) and Text(1).
inline std::string value_debug(const Value& v) {
  // Indexed by the numeric value of Value::Kind, so the order must match that enum. The lookup has
  // no bounds check; a new kind needs its name added here.
  static constexpr const char* kKinds[] = {"Null", "Int",  "Float",     "Double",
                                           "Bool", "Text", "Timestamp", "UUID"};
  const auto kind = static_cast<std::size_t>(v.kind());
  if (v.is_null()) {
    return "Null";
  }
  std::string text =
      v.kind() == Value::Kind::kTimestamp ? v.as_timestamp().column_text() : v.to_string();
  return std::string(kKinds[kind]) + "(" + text + ")";
}

// GoogleTest finds PrintTo through argument-dependent lookup, so each overload must stand in the
// namespace of its type: this one in vorndb, those for tokens and statements in vorndb::sql.
inline void PrintTo(const Value& v, std::ostream* os) { *os << value_debug(v); }

}  // namespace vorndb

namespace vorndb::sql {

inline void PrintTo(const Token& t, std::ostream* os) { *os << to_debug_string(t); }

// Prints the filter as it stood in the WHERE list. Two opening and one closing parenthesis around
// a >= 1, followed by AND, give "((a >= Int(1)) AND".
inline std::string filter_debug(const Filter& f) {
  // Needs round brackets: this constructor repeats the character open_parens times, while braces
  // would ask for a list of characters.
  std::string s(f.open_parens, '(');
  s += f.column + " " + f.op + " " + value_debug(f.value);
  s += std::string(f.close_parens, ')');
  if (f.connector) {
    s += *f.connector == LogicalOp::kAnd ? " AND" : " OR";
  }
  return s;
}

inline void PrintTo(const Filter& f, std::ostream* os) { *os << filter_debug(f); }

inline std::string join_debug(const std::vector<std::string>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    s += (i ? ", " : "") + items[i];
  }
  return s + "]";
}

inline std::string select_debug(const Select& s) {
  std::vector<std::string> filters;
  for (const Filter& f : s.filters) {
    filters.push_back(filter_debug(f));
  }
  // A dash marks a clause that was absent. The test is for presence, not for the number, so LIMIT
  // 0 prints "limit=0". The direction is printed even without an ORDER BY.
  return "Select{columns=" + join_debug(s.columns) + " table=" + s.table +
         " filters=" + join_debug(filters) + " order_by=" + s.order_by.value_or("-") +
         (s.ascending ? " asc" : " desc") + " limit=" + (s.limit ? std::to_string(*s.limit) : "-") +
         " offset=" + (s.offset ? std::to_string(*s.offset) : "-") + "}";
}

// std::visit requires the visitor to accept every alternative of Statement, so a new statement
// type does not compile until it has an overload here.
inline std::string statement_debug(const Statement& st) {
  struct Visitor {
    std::string operator()(const CreateUser& s) {
      return "CreateUser{" + s.username + ", " + s.password + "}";
    }
    std::string operator()(const DropUser& s) { return "DropUser{" + s.username + "}"; }
    std::string operator()(const CreateDatabase& s) { return "CreateDatabase{" + s.name + "}"; }
    std::string operator()(const DropDatabase& s) { return "DropDatabase{" + s.name + "}"; }
    std::string operator()(const Use& s) { return "Use{" + s.name + "}"; }
    std::string operator()(const CreateTable& s) {
      std::vector<std::string> cols;
      for (const ColumnDef& c : s.columns) {
        std::string d = c.name + " " + std::string(data_type_name(c.data_type));
        if (c.is_primary) {
          d += " PRIMARY";
        }
        // The pair holds the referenced table and then its column: a reference to users(id) prints
        // as " -> users(id)".
        if (c.foreign) {
          d += " -> " + c.foreign->first + "(" + c.foreign->second + ")";
        }
        cols.push_back(d);
      }
      return "CreateTable{" + s.table + " " + join_debug(cols) + "}";
    }
    std::string operator()(const DropTable& s) { return "DropTable{" + s.table + "}"; }
    std::string operator()(const Insert& s) {
      std::string src;
      if (const auto* v = std::get_if<Values>(&s.source)) {
        std::vector<std::string> rows;
        // Each row becomes its own bracketed list, so row boundaries stay visible: two rows of one
        // integer print as "Values[[Int(1)], [Int(2)]]".
        for (const auto& row : v->rows) {
          std::vector<std::string> vals;
          for (const Value& x : row) {
            vals.push_back(value_debug(x));
          }
          rows.push_back(join_debug(vals));
        }
        src = "Values" + join_debug(rows);
      } else {
        const auto& q = std::get<Subquery>(s.source);
        // A null select is printed rather than dereferenced, so a malformed tree still yields a
        // readable failure instead of a crash in the printer.
        src = q.select ? "Subquery " + select_debug(*q.select) : "Subquery null";
      }
      return "Insert{" + s.table + " " + join_debug(s.columns) + " " + src + "}";
    }
    std::string operator()(const Select& s) { return select_debug(s); }
    std::string operator()(const Update& s) {
      std::vector<std::string> a;
      for (const auto& [c, v] : s.assignments) {
        a.push_back(c + "=" + value_debug(v));
      }
      return "Update{" + s.table + " " + join_debug(a) +
             " filter=" + (s.filter ? filter_debug(*s.filter) : "-") + "}";
    }
    std::string operator()(const Delete& s) {
      return "Delete{" + s.table + " filter=" + (s.filter ? filter_debug(*s.filter) : "-") + "}";
    }
    std::string operator()(const Backup& s) { return "Backup{" + s.name.value_or("-") + "}"; }
    std::string operator()(const Restore& s) { return "Restore{" + s.name.value_or("-") + "}"; }
    std::string operator()(const ShowDatabases&) { return "ShowDatabases"; }
    std::string operator()(const ShowTables&) { return "ShowTables"; }
    std::string operator()(const ShowBackups&) { return "ShowBackups"; }
    std::string operator()(const Describe& s) { return "Describe{" + s.table + "}"; }
    // Any right other than read or write prints as ALL. It returns std::string because the callers
    // add it to a literal on its left, and two C strings cannot be added.
    static std::string right_debug(RightName r) {
      return r == RightName::kRead ? "READ" : r == RightName::kWrite ? "WRITE" : "ALL";
    }
    std::string operator()(const Grant& s) {
      return "Grant{" + right_debug(s.right) + " " + s.database + " " + s.user + "}";
    }
    std::string operator()(const Revoke& s) {
      return "Revoke{" + right_debug(s.right) + " " + s.database + " " + s.user + "}";
    }
    std::string operator()(const ShowGrants& s) {
      return "ShowGrants{" + s.user.value_or("-") + "}";
    }
  };
  return std::visit(Visitor{}, st);
}

// GoogleTest chooses a printer by static type, so a test comparing a bare Select or Insert needs
// an overload for that type. Each one copies its argument into a Statement and reuses
// statement_debug.
#define VORNDB_STATEMENT_PRINTER(T) \
  inline void PrintTo(const T& s, std::ostream* os) { *os << statement_debug(Statement(s)); }
// Keep this list in step with the visitor. A type forgotten here still compiles, but GoogleTest
// then falls back to its generic output for it.
VORNDB_STATEMENT_PRINTER(CreateUser)
VORNDB_STATEMENT_PRINTER(DropUser)
VORNDB_STATEMENT_PRINTER(CreateDatabase)
VORNDB_STATEMENT_PRINTER(DropDatabase)
VORNDB_STATEMENT_PRINTER(Use)
VORNDB_STATEMENT_PRINTER(CreateTable)
VORNDB_STATEMENT_PRINTER(DropTable)
VORNDB_STATEMENT_PRINTER(Insert)
VORNDB_STATEMENT_PRINTER(Select)
VORNDB_STATEMENT_PRINTER(Update)
VORNDB_STATEMENT_PRINTER(Delete)
VORNDB_STATEMENT_PRINTER(Backup)
VORNDB_STATEMENT_PRINTER(Restore)
VORNDB_STATEMENT_PRINTER(ShowDatabases)
VORNDB_STATEMENT_PRINTER(ShowTables)
VORNDB_STATEMENT_PRINTER(ShowBackups)
VORNDB_STATEMENT_PRINTER(Describe)
VORNDB_STATEMENT_PRINTER(Grant)
VORNDB_STATEMENT_PRINTER(Revoke)
VORNDB_STATEMENT_PRINTER(ShowGrants)
#undef VORNDB_STATEMENT_PRINTER

}  // namespace vorndb::sql
