// Small helpers shared by the grammar rules (ddl.cpp, query.cpp, dml.cpp). Not for other modules.
#pragma once

#include <string_view>
#include <utility>

#include "sql/parser/lexer.h"
#include "types/result.h"

// The grammar rules' name for VORNDB_TRY (types/result.h).
#define VORNDB_PARSE_TRY(expr) VORNDB_TRY(expr)

namespace vorndb::sql::rules {

inline Token kw(Keyword k) { return Token::make_keyword(k); }
inline Token punct(TokenKind k) { return Token::make(k); }

// ASCII letters compared without case: for words that are not keywords but mark a statement
// (BACKUPS, GRANT, REVOKE, GRANTS, READ, WRITE, TO, FOR).
inline bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace vorndb::sql::rules
