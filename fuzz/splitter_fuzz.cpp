// Fuzz target: the shell's statement splitter against the server's lexer.
// Invariant checked on every input: the text is fed to the splitter line by line (as the shell
// reads it) and the statements it cuts out, each tokenized alone, are exactly the lexer's tokens
// of the whole text between its ";" tokens. A difference would send a statement in pieces, or
// two statements as one. Line ends are LF with an optional CR, which the shell drops; the lexer
// sees the text with those CRs removed and a final line break, as the shell feeds it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bin/cli/statement_splitter.h"
#include "fuzz_util.h"
#include "sql/parser/lexer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorndb;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  shell::StatementSplitter splitter;
  std::vector<shell::SplitStatement> cut;
  std::string normalized;
  std::size_t start = 0;
  while (start < input.size()) {
    const std::size_t nl = input.find('\n', start);
    std::string_view line = input.substr(start, nl == std::string_view::npos ? input.size() - start
                                                                             : nl - start);
    for (shell::SplitStatement& s : splitter.feed_line(line)) cut.push_back(std::move(s));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    normalized.append(line).push_back('\n');
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (auto last = splitter.finish()) cut.push_back(std::move(*last));

  std::vector<std::vector<sql::Token>> want;
  std::vector<sql::Token> group;
  for (const sql::Token& t : sql::tokenize(normalized)) {
    if (t.kind == sql::TokenKind::kSemicolon || t.kind == sql::TokenKind::kEof) {
      if (!group.empty()) want.push_back(std::move(group));
      group.clear();
    } else {
      group.push_back(t);
    }
  }
  std::vector<std::vector<sql::Token>> got;
  for (const shell::SplitStatement& s : cut) {
    std::vector<sql::Token> tokens = sql::tokenize(s.text);
    tokens.pop_back();  // EOF
    if (!tokens.empty()) got.push_back(std::move(tokens));
  }
  FUZZ_CHECK(got.size() == want.size(), "the splitter cut another number of statements");
  for (std::size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(got[i] == want[i], "a statement tokenizes differently after the cut");
  }
  return 0;
}
