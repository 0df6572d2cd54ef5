// The promise the shell's statement splitter keeps with the server's lexer, in one place for its
// unit test and its fuzz target: the statements the splitter cuts out of a text, each tokenized
// alone, are exactly the lexer's tokens of the whole text between its ";" tokens. A difference
// would send a statement in pieces, or two statements as one.
#pragma once

#include <string_view>
#include <vector>

#include "bin/cli/statement_splitter.h"
#include "sql/parser/lexer.h"

namespace vorndb::shell {

using TokenGroups = std::vector<std::vector<sql::Token>>;

// The lexer's tokens of `text`, grouped between ";" tokens; empty groups are left out.
inline TokenGroups lexer_statements(std::string_view text) {
  TokenGroups groups;
  std::vector<sql::Token> group;
  for (sql::Token& t : sql::tokenize(text)) {
    if (t.kind == sql::TokenKind::kSemicolon || t.kind == sql::TokenKind::kEof) {
      if (!group.empty()) groups.push_back(std::move(group));
      group.clear();
    } else {
      group.push_back(std::move(t));
    }
  }
  return groups;
}

// The tokens of each statement the splitter cut; statements of no token (a comment left open
// to the end) are left out, as the lexer's grouping leaves them out.
inline TokenGroups splitter_statements(const std::vector<SplitStatement>& cut) {
  TokenGroups groups;
  for (const SplitStatement& s : cut) {
    std::vector<sql::Token> tokens = sql::tokenize(s.text);
    tokens.pop_back();  // EOF
    if (!tokens.empty()) groups.push_back(std::move(tokens));
  }
  return groups;
}

// A block comment left open at the end refuses the statement it ends: when the lexer reports
// one for the whole text and tokens stand after its last ";", the last statement cut must report
// it too, or the shell would run what stands before the comment.
inline bool open_comment_refuses_like_the_lexer(std::string_view text,
                                                const std::vector<SplitStatement>& cut) {
  auto open_comment = [](const sql::LexReport& report) {
    return report.first && report.first->message.starts_with("Unterminated block comment");
  };
  sql::LexReport whole;
  const std::vector<sql::Token> tokens = sql::tokenize(text, &whole);
  if (!open_comment(whole)) return true;
  bool trailing = false;
  for (const sql::Token& t : tokens) {
    if (t.kind == sql::TokenKind::kSemicolon) trailing = false;
    else if (t.kind != sql::TokenKind::kEof) trailing = true;
  }
  if (!trailing) return true;
  if (cut.empty()) return false;
  sql::LexReport last;
  sql::tokenize(cut.back().text, &last);
  return open_comment(last);
}

}  // namespace vorndb::shell
