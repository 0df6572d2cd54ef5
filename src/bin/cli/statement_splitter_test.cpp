#include "bin/cli/statement_splitter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bin/cli/splitter_check.h"

namespace vorndb::shell {
namespace {

struct Cut {
  std::vector<SplitStatement> statements;
  bool empty_before_finish = true;
};

// Feeds `text` line by line, then finishes.
Cut cut(std::string_view text) {
  StatementSplitter splitter;
  Cut out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl == std::string_view::npos && line.empty()) break;
    for (SplitStatement& s : splitter.feed_line(line)) out.statements.push_back(std::move(s));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out.empty_before_finish = splitter.empty();
  if (auto last = splitter.finish()) out.statements.push_back(std::move(*last));
  return out;
}

TEST(StatementSplitter, StatementsTextsAndLines) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::pair<std::string, std::size_t>> want;  // text and first line
  };
  const Case cases[] = {
      {"two on one line", "SELECT 1; SELECT 2;", {{"SELECT 1", 1}, {"SELECT 2", 1}}},
      {"spanning lines", "\n\nSELECT *\n  FROM t\n;", {{"SELECT * FROM t", 3}}},
      {"quotes keep semicolons and line breaks", "INSERT INTO t VALUES ('a;\nb', \"c;\");",
       {{"INSERT INTO t VALUES ('a;\nb', \"c;\")", 1}}},
      {"a quote of the other kind does not close", "SELECT 'it\"s';", {{"SELECT 'it\"s'", 1}}},
      {"line comments", "SELECT 1 -- one;\n// two;\n+ 2;", {{"SELECT 1 + 2", 1}}},
      {"block comment across lines", "SELECT /* ;\n; */ 3;", {{"SELECT 3", 1}}},
      {"comment between words still separates", "SELECT/**/1;", {{"SELECT 1", 1}}},
      {"empty statements skipped", ";;\n ; SELECT 4;;", {{"SELECT 4", 2}}},
      {"CR LF line ends", "SELECT 5\r\n;\r\n", {{"SELECT 5", 1}}},
      {"unfinished last statement", "SELECT 1;\n\nSELECT 2", {{"SELECT 1", 1}, {"SELECT 2", 3}}},
      // Each line fed ends with its line break, which an open quote holds.
      {"unterminated quote runs to the end", "SELECT 'abc;\ndef", {{"SELECT 'abc;\ndef\n", 1}}},
      {"only comments", "-- nothing\n/* still */\n", {}},
      // A comment still open at the end stays with its statement: the server refuses it rather
      // than run what stands before it.
      {"open block comment at the end", "DELETE FROM t /* WHERE id = 3\nand more",
       {{"DELETE FROM t /* WHERE id = 3\nand more", 1}}},
      {"open block comment alone", "SELECT 1; /* nothing after", {{"SELECT 1", 1}}},
      {"Unicode white space trimmed", "\xE3\x80\x80SELECT 6\xC2\xA0;", {{"SELECT 6", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::size_t>> got;
    for (const SplitStatement& s : cut(c.input).statements) got.emplace_back(s.text, s.line);
    EXPECT_EQ(got, c.want);
  }
}

TEST(StatementSplitter, KnowsWhenALineContinuesAQuoteOrComment) {
  StatementSplitter s;
  EXPECT_TRUE(s.empty());
  s.feed_line("SELECT 'a");
  EXPECT_TRUE(s.inside_quote_or_comment());
  EXPECT_FALSE(s.empty());
  s.feed_line("b' /* c");
  EXPECT_TRUE(s.inside_quote_or_comment());
  s.feed_line("*/");
  EXPECT_FALSE(s.inside_quote_or_comment());
  s.clear();
  EXPECT_TRUE(s.empty());
  s.feed_line("-- a comment alone leaves nothing collected");
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.lines_fed(), 4u);
}

TEST(StatementSplitter, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\xE3\x80\x80 \t x y \xC2\xA0\n"), "x y");
  EXPECT_EQ(trim(" \xE3\x80\x80 "), "");
  EXPECT_EQ(trim("x\xFF"), "x\xFF");
}

// The shell must cut where the server's lexer sees the end of a statement, or a statement
// would be sent in pieces (or two as one). For random texts of the characters that matter,
// the statements cut out tokenize exactly as the lexer's tokens of the whole text between its
// ";" tokens.
TEST(StatementSplitter, AgreesWithTheServersLexer) {
  const std::string alphabet = "ab '\";-/*\n1\t";
  std::mt19937 rng(20261218);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const std::size_t n = rng() % 40;
    for (std::size_t i = 0; i < n; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    text.push_back('\n');  // lines come with their line breaks
    SCOPED_TRACE(testing::Message() << "text: \"" << text << "\"");

    const std::vector<SplitStatement> statements = cut(text).statements;
    const TokenGroups want = lexer_statements(text);
    const TokenGroups got = splitter_statements(statements);
    ASSERT_TRUE(open_comment_refuses_like_the_lexer(text, statements));
    ASSERT_EQ(got, want);
  }
}

}  // namespace
}  // namespace vorndb::shell
