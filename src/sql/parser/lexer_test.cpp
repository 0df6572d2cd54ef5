/*
 * Compares the token lists that tokenize returns with lists written out by hand. Pairs of text and
 * tokens go through expect_tokens, which adds the closing EOF and compares the whole list, so an
 * extra, lost or reordered token fails. The other tests look directly at keyword names,
 * upper-casing, token equality and the debug form. tokenize runs with its default arguments
 * throughout, so skipped input leaves no report and "$" counts as an unknown character. The tests
 * share nothing but constant tokens and can run in any order.
 */
#include "sql/parser/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/test_printers.h"

namespace vorndb::sql {
namespace {

Token I(std::string s) { return Token::make_ident(std::move(s)); }
Token K(Keyword k) { return Token::make_keyword(k); }
Token N(std::string s) { return Token::make_number(std::move(s)); }
Token S(std::string s) { return Token::make_string(std::move(s)); }
Token O(std::string s) { return Token::make_operator(std::move(s)); }
const Token kComma = Token::make(TokenKind::kComma);
const Token kLParen = Token::make(TokenKind::kLParen);
const Token kRParen = Token::make(TokenKind::kRParen);
const Token kSemicolon = Token::make(TokenKind::kSemicolon);
const Token kPeriod = Token::make(TokenKind::kPeriod);
const Token kEof = Token::make(TokenKind::kEof);

struct LexCase {
  // An owning string rather than a C string, so that a case can hold a NUL byte in the middle of
  // its text.
  std::string text;
  std::vector<Token> want;  // without the final EOF
};

// Failures do not stop the loop: each case is compared with EXPECT_EQ, and the trace shows which
// text was being read.
void expect_tokens(const std::vector<LexCase>& cases) {
  for (const LexCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Token> want = c.want;
    want.push_back(kEof);
    EXPECT_EQ(tokenize(c.text), want);
  }
}

// An empty list stands for EOF alone, which Parser::parse answers with "Empty statement".
TEST(Lexer, BlanksAndCommentsAloneGiveOnlyEof) {
  expect_tokens({
      {"", {}},
      {" \t\r\n ", {}},
      {"-- a comment", {}},
      {"// a comment\n", {}},
      {"/* block */", {}},
      {"/* unterminated", {}},
      {"/**/ -- x\n /* y */", {}},
  });
}

// The whole word is looked up, so "selects" and "BACKUPS" stay identifiers although they begin
// with a keyword. A keyword token drops its spelling, while an identifier keeps the case it was
// written in.
TEST(Lexer, KeywordsIgnoreCaseAndIdentifiersKeepIt) {
  expect_tokens({
      {"select", {K(Keyword::kSelect)}},
      {"SeLeCt", {K(Keyword::kSelect)}},
      {"Users", {I("Users")}},
      {"BOOLEAN", {K(Keyword::kBool)}},
      {"bool", {K(Keyword::kBool)}},
      {"STRING", {K(Keyword::kText)}},
      {"text", {K(Keyword::kText)}},
      {"backup", {K(Keyword::kBackUp)}},
      {"BACKUPS", {I("BACKUPS")}},
      {"desc DESCRIBE", {K(Keyword::kDesc), K(Keyword::kDescribe)}},
      {"uuid", {K(Keyword::kUuid)}},
      {"login", {K(Keyword::kLogin)}},
      {"end", {K(Keyword::kEnd)}},
      {"_tmp1", {I("_tmp1")}},
      {"_", {I("_")}},
      {"a_b9", {I("a_b9")}},
      {"selects", {I("selects")}},
  });
}

TEST(Lexer, EveryKeywordNameIsRecognised) {
  // The cast needs enumerators numbered from 0 without gaps. A keyword added to the enum must also
  // raise kKeywordCount, or the last one is not reached here.
  for (std::size_t i = 0; i < kKeywordCount; ++i) {
    const auto k = static_cast<Keyword>(i);
    SCOPED_TRACE(keyword_name(k));
    EXPECT_EQ(tokenize(keyword_name(k)), (std::vector<Token>{K(k), kEof}));
    EXPECT_EQ(tokenize(keyword_upper_name(k)), (std::vector<Token>{K(k), kEof}));
  }
}

// Literal names and positions pin what the round trip above cannot: a name table shifted against
// the enum could still map each name back to its own enumerator. A keyword inserted between
// kSelect and kLogin leaves 8 alone but breaks 38.
TEST(Lexer, KeywordDebugNamesFollowDeclarationOrder) {
  EXPECT_EQ(keyword_name(Keyword::kCreate), "Create");
  EXPECT_EQ(keyword_name(Keyword::kBackUp), "BackUp");
  EXPECT_EQ(keyword_name(Keyword::kUuid), "UUID");
  EXPECT_EQ(keyword_name(Keyword::kReferences), "References");
  EXPECT_EQ(keyword_name(Keyword::kEnd), "End");
  EXPECT_EQ(static_cast<int>(Keyword::kSelect), 8);
  EXPECT_EQ(static_cast<int>(Keyword::kLogin), 38);
  EXPECT_EQ(keyword_upper_name(Keyword::kBackUp), "BACKUP");
}

// The token keeps the digits as written and the count of points is not checked, so "3.14.15" is
// one number. An exponent is taken only when a digit follows: in "1e+" the lexer falls back to
// "1", and "e" and "+" become tokens of their own. A second exponent starts a new word, as in
// "1e5e5".
TEST(Lexer, NumbersAreDigitsAndDotsWithAnOptionalExponent) {
  expect_tokens({
      {"42", {N("42")}},
      {"3.14.15", {N("3.14.15")}},
      {"10.", {N("10.")}},
      {"1abc", {N("1"), I("abc")}},
      {"1e5", {N("1e5")}},
      {"1.5E+3", {N("1.5E+3")}},
      {"2e-4x", {N("2e-4"), I("x")}},
      // An "e" without digits after it is not part of the number.
      {"1e", {N("1"), I("e")}},
      {"1e+", {N("1"), I("e"), O("+")}},
      {"1ex", {N("1"), I("ex")}},
      {"1e5e5", {N("1e5"), I("e5")}},
      {"x=-5", {I("x"), O("="), O("-"), N("5")}},
      {"-5", {O("-"), N("5")}},
      {".5", {kPeriod, N("5")}},
  });
}

// In '''' the first quote opens, the next two give one quote character and the last closes.
// Backslash has no special meaning: 'a\'b' closes right after the backslash, b is an identifier,
// and the last quote opens an empty string that runs to the end of the text.
TEST(Lexer, StringsEndAtTheSameQuoteAndItsDoubleStandsForIt) {
  expect_tokens({
      {"'abc'", {S("abc")}},
      {"\"abc\"", {S("abc")}},
      {"'it''s'", {S("it's")}},
      {"\"say \"\"hi\"\"\"", {S("say \"hi\"")}},
      {"''''", {S("'")}},
      {"'a' 'b'", {S("a"), S("b")}},
      {"'a''", {S("a'")}},  // unterminated: the doubled quote is inside it
      {"\"it's\"", {S("it's")}},
      {"'say \"hi\"'", {S("say \"hi\"")}},
      {"'a\\b'", {S("a\\b")}},
      {"'a\\'b'", {S("a\\"), I("b"), S("")}},
      {"''", {S("")}},
      {"'unterminated", {S("unterminated")}},
      {"'-- not a comment'", {S("-- not a comment")}},
      {"'line\nbreak'", {S("line\nbreak")}},
  });
}

// Only "<>", "<=", ">=" and "!=" are joined here; "==" and "=>" come out as two tokens. In "<<>"
// the first two characters form no operator, so "<" stands alone and "<>" is matched from the
// second character.
TEST(Lexer, OperatorsTakeTheLongestMatch) {
  expect_tokens({
      {"a<>b", {I("a"), O("<>"), I("b")}},
      {"a<=b", {I("a"), O("<="), I("b")}},
      {"a>=b", {I("a"), O(">="), I("b")}},
      {"a!=b", {I("a"), O("!="), I("b")}},
      {"a!b", {I("a"), O("!"), I("b")}},
      {"a<b", {I("a"), O("<"), I("b")}},
      {"a>b", {I("a"), O(">"), I("b")}},
      {"a==b", {I("a"), O("="), O("="), I("b")}},
      {"a=>b", {I("a"), O("="), O(">"), I("b")}},
      {"<<>", {O("<"), O("<>")}},
      {"*+/-", {O("*"), O("+"), O("/"), O("-")}},
      {"!", {O("!")}},
      {"<", {O("<")}},
  });
}

TEST(Lexer, PunctuationGivesItsOwnTokens) {
  expect_tokens({
      {"(a, b);", {kLParen, I("a"), kComma, I("b"), kRParen, kSemicolon}},
      {"t.c", {I("t"), kPeriod, I("c")}},
  });
}

TEST(Lexer, CommentsProduceNoTokens) {
  expect_tokens({
      {"x -- comment", {I("x")}},
      {"x // comment", {I("x")}},
      {"x -- comment\ny", {I("x"), I("y")}},
      {"x /* unterminated", {I("x")}},
      {"x /* a */ y", {I("x"), I("y")}},
      {"/* a /* b */ c */", {I("c"), O("*"), O("/")}},
      {"/*/ x", {}},
      {"a/b", {I("a"), O("/"), I("b")}},
      {"a-b", {I("a"), O("-"), I("b")}},
      {"a%b", {I("a"), O("%"), I("b")}},
  });
}

// A skipped character still ends the word before it: "a@b" gives two identifiers, not "ab". In
// ":=" only the colon is lost and "=" remains.
TEST(Lexer, UnknownCharactersAreSkipped) {
  expect_tokens({
      {"a@b", {I("a"), I("b")}},
      {"&|?:#$[]{}`\\", {}},
      {"a := 1", {I("a"), O("="), N("1")}},
      {std::string("a\0b", 3), {I("a"), I("b")}},
      {"\x01\x7f", {}},
      {"a\u20acb", {I("a"), I("b")}},  // euro sign: a symbol, not a letter
      {"\u0663", {}},                  // Arabic-Indic digit: numeric but cannot start a token
  });
}

// U+0663 may continue a word but not start one. Keyword lookup upper-cases the word, which may
// lengthen it: PA + SS + WORD is PASSWORD. STRASSE is no keyword, so that token keeps its original
// sharp s.
TEST(Lexer, UnicodeLettersFormWords) {
  expect_tokens({
      {"caf\u00e9", {I("caf\u00e9")}},
      {"CAF\u00c9", {I("CAF\u00c9")}},
      {"\u0434\u0430\u043d\u043d\u044b\u0435", {I("\u0434\u0430\u043d\u043d\u044b\u0435")}},
      {"\u540d\u524d", {I("\u540d\u524d")}},
      {"x\u0663", {I("x\u0663")}},
      // A combining accent stays inside the word.
      {"cafe\u0301s", {I("cafe\u0301s")}},
      // Full upper-casing: sharp s becomes SS and the fl ligature FL, so these are keywords.
      {"pa\u00dfword", {K(Keyword::kPassword)}},
      {"\ufb02oat", {K(Keyword::kFloat)}},
      {"stra\u00dfe", {I("stra\u00dfe")}},
  });
}

// Outside quotes a bad byte splits a word (sel, ect); inside a string it is dropped and the rest
// joins up (ab). A cut-off sequence must not swallow the quote after it. The literals are written
// in pieces because a hex escape would otherwise take a following b or e as another digit.
TEST(Lexer, InvalidUtf8BytesAreSkipped) {
  expect_tokens({
      {"a\xff"
       "b",
       {I("a"), I("b")}},
      {"\xc3", {}},
      {"\xc3'x'", {S("x")}},
      {"'a\xff\xfe"
       "b'",
       {S("ab")}},
      {"'\xe2\x82'", {S("")}},
      {"sel\xc0"
       "ect",
       {I("sel"), I("ect")}},
      {"\xed\xa0\x80", {}},  // an encoded surrogate
  });
}

TEST(Lexer, FullUpperCasingHandlesMultiCharacterMappings) {
  EXPECT_EQ(to_upper_full("stra\u00dfe"), "STRASSE");
  EXPECT_EQ(to_upper_full("\ufb03x"), "FFIX");
  EXPECT_EQ(to_upper_full("caf\u00e9"), "CAF\u00c9");
  EXPECT_EQ(to_upper_full("\u1f80"), "\u1f08\u0399");
  EXPECT_EQ(to_upper_full("a\xff"
                          "b"),
            "AB");
}

TEST(Lexer, LastTokenIsTheOnlyEof) {
  for (std::string_view text : {"", "select * from t;", "'open", "/* open", "a b c"}) {
    const auto tokens = tokenize(text);
    // Fatal on purpose, since back() on an empty vector is undefined.
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.back().kind, TokenKind::kEof);
    // Writing i + 1 < size() avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      EXPECT_NE(tokens[i].kind, TokenKind::kEof) << text;
    }
  }
}

// Parser::consume and Parser::matches rest on this comparison. Only operator== is declared; C++20
// derives the != behind EXPECT_NE from it.
TEST(Token, EqualityComparesKindAndPayload) {
  EXPECT_EQ(I("a"), I("a"));
  EXPECT_NE(I("a"), I("A"));
  EXPECT_NE(I("a"), S("a"));
  EXPECT_NE(N("1"), S("1"));
  EXPECT_EQ(K(Keyword::kFrom), K(Keyword::kFrom));
  EXPECT_NE(K(Keyword::kFrom), K(Keyword::kSelect));
  EXPECT_EQ(O("<="), O("<="));
  EXPECT_NE(O("<="), O("<"));
  EXPECT_EQ(kComma, kComma);
  EXPECT_NE(kComma, kPeriod);
  EXPECT_EQ(kEof, kEof);
}

TEST(Token, DebugFormMatchesErrorTexts) {
  struct Case {
    Token token;
    std::string want;
  };
  const Case cases[] = {
      {I("name"), "Ident(\"name\")"},
      {K(Keyword::kSelect), "Keyword(Select)"},
      {K(Keyword::kBackUp), "Keyword(BackUp)"},
      {K(Keyword::kUuid), "Keyword(UUID)"},
      {N("3.14"), "Number(\"3.14\")"},
      {S("abc"), "String(\"abc\")"},
      {O("<="), "Operator(\"<=\")"},
      {kComma, "Comma"},
      {kLParen, "LParen"},
      {kRParen, "RParen"},
      {kSemicolon, "Semicolon"},
      {kPeriod, "Period"},
      {kEof, "EOF"},
      {S("a\"b\\c"), "String(\"a\\\"b\\\\c\")"},
      {S("it's"), "String(\"it's\")"},
      {S("\t\r\n"), "String(\"\\t\\r\\n\")"},
      {S(std::string("\0", 1)), "String(\"\\u{0}\")"},
      {S("\x01\x1f\x7f"), "String(\"\\u{1}\\u{1f}\\u{7f}\")"},
      {S("caf\u00e9 \u540d"), "String(\"caf\u00e9 \u540d\")"},
      {S("a\u200bb"), "String(\"a\\u{200b}b\")"},  // zero-width space: format character
      {S("a\u00a0b"), "String(\"a\\u{a0}b\")"},    // no-break space: not a plain space
      {S("\u2028"), "String(\"\\u{2028}\")"},
      {I("bad\xff"), "Ident(\"bad\\u{fffd}\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_debug_string(c.token), c.want);
  }
}

}  // namespace
}  // namespace vorndb::sql
