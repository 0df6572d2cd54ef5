// Small helpers shared by the grammar rules (ddl.cpp, query.cpp, dml.cpp). Not for other modules.
#pragma once

#include <utility>

#include "sql/parser/lexer.h"

// Returns the error of a failed Status or Result expression from the enclosing function. A named
// result is inspected in place, not copied.
#define VORNDB_PARSE_TRY(expr)                     \
  do {                                             \
    auto&& vorndb_parse_try_ = (expr);             \
    if (!vorndb_parse_try_) {                      \
      return std::move(vorndb_parse_try_).error(); \
    }                                              \
  } while (false)

namespace vorndb::sql::rules {

inline Token kw(Keyword k) { return Token::make_keyword(k); }
inline Token punct(TokenKind k) { return Token::make(k); }

}  // namespace vorndb::sql::rules
