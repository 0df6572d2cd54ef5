// SQL lexer: the text of one statement to a list of tokens.
//
// The lexer itself never fails. Blanks (space, tab, CR, LF, form feed, vertical tab, and a
// byte-order mark at the start) separate tokens. Characters it does not know, and bytes that are
// not valid UTF-8 (also inside strings), are skipped; unterminated strings and comments end at
// the end of the text; the list always ends with exactly one EOF token. Every token's text is
// valid UTF-8. What it passed over is reported in a LexReport, so that the parser can refuse a
// statement whose text was not read whole instead of running what is left of it.
//
// Literals: a number is digits with points, and an optional exponent ("e" or "E", a sign, digits:
// 1.5e3, 2E-4); a string is quoted with ' or ", and its own quote character written twice stands
// for itself ('it''s'). A minus sign before a number is an operator token of its own; the parser
// makes the negative number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorndb::sql {

// SQL keywords, matched without regard to case. The debug name of each enumerator is its name
// without the leading k, except kBackUp ("BackUp") and kUuid ("UUID"); see keyword_name.
enum class Keyword : std::uint8_t {
  kCreate,
  kDrop,
  kUse,
  kDatabase,
  kTable,
  kInsert,
  kInto,
  kValues,
  kSelect,
  kFrom,
  kWhere,
  kUpdate,
  kSet,
  kDelete,
  kBackUp,
  kRestore,
  kShow,
  kDatabases,
  kTables,
  kDescribe,
  kDesc,
  kInt,
  kSerial,
  kFloat,
  kDouble,
  kBool,
  kText,
  kTimestamp,
  kUuid,
  kPrimary,
  kKey,
  kForeign,
  kReferences,
  kAnd,
  kOr,
  kNot,
  kNull,
  kIs,
  kLogin,
  kUser,
  kWith,
  kPassword,
  kOrder,
  kBy,
  kAsc,
  kLimit,
  kOffset,
  kTrue,
  kFalse,
  kSum,
  kCount,
  kAvg,
  kMin,
  kMax,
  kIf,
  kExists,
  kAll,
  kDistinct,
  kAs,
  kOn,
  kJoin,
  kInner,
  kLeft,
  kRight,
  kOuter,
  kFull,
  kCross,
  kUnion,
  kIntersect,
  kExcept,
  kGroup,
  kHaving,
  kBetween,
  kLike,
  kIn,
  kCase,
  kWhen,
  kThen,
  kElse,
  kEnd,
};
inline constexpr std::size_t kKeywordCount = 80;

// Debug name of a keyword, as error texts show it: "Select", "BackUp", "UUID".
std::string_view keyword_name(Keyword k);
// The debug name in upper case: "SELECT", "BACKUP", "UUID". What a keyword gives in a name's place.
std::string keyword_upper_name(Keyword k);
// The keyword a word stands for: its full Unicode upper-case form equals the upper-case name of a
// keyword, or it is BOOLEAN (kBool) or STRING (kText). nullopt for any other word.
std::optional<Keyword> lookup_keyword(std::string_view word);

// Full Unicode upper-casing of UTF-8 text ("ß" gives "SS", "ﬂ" gives "FL"). Invalid bytes are
// dropped.
std::string to_upper_full(std::string_view text);

enum class TokenKind : std::uint8_t {
  kIdent,
  kKeyword,
  kNumber,
  kString,
  kOperator,
  kComma,
  kLParen,
  kRParen,
  kSemicolon,
  kPeriod,
  kEof,
  kParam,  // $1, $2, ...: only when tokenize is asked for parameters; `text` holds the digits
};

// One token. `text` is the payload of kIdent, kNumber, kString and kOperator (empty otherwise);
// `keyword` is the payload of kKeyword (kCreate otherwise, and ignored).
struct Token {
  TokenKind kind = TokenKind::kEof;
  Keyword keyword = Keyword::kCreate;
  std::string text;

  static Token make(TokenKind kind) { return Token{kind, Keyword::kCreate, {}}; }
  static Token make_ident(std::string s) {
    return Token{TokenKind::kIdent, Keyword::kCreate, std::move(s)};
  }
  static Token make_keyword(Keyword k) { return Token{TokenKind::kKeyword, k, {}}; }
  static Token make_number(std::string s) {
    return Token{TokenKind::kNumber, Keyword::kCreate, std::move(s)};
  }
  static Token make_string(std::string s) {
    return Token{TokenKind::kString, Keyword::kCreate, std::move(s)};
  }
  static Token make_operator(std::string s) {
    return Token{TokenKind::kOperator, Keyword::kCreate, std::move(s)};
  }

  bool is_keyword(Keyword k) const { return kind == TokenKind::kKeyword && keyword == k; }
  bool is_operator(std::string_view op) const { return kind == TokenKind::kOperator && text == op; }

  // Same kind and same payload: strings byte for byte, keywords by variant.
  friend bool operator==(const Token& a, const Token& b);
};

// Debug form used in error texts: Ident("name"), Keyword(Select), Number("3.14"), String("abc"),
// Operator("<="), Comma, LParen, RParen, Semicolon, Period, EOF, Param($1). A string payload is shown in
// double quotes with \\, \", \t, \r, \n escaped and every other non-printable character as \u{hex}.
std::string to_debug_string(const Token& token);

// What tokenize passed over that a well-formed statement never holds. Each problem names the
// number of tokens made before it (`token_index`: an unterminated string is the token at that
// index) and where it starts in the text, counted in characters from 1.
struct LexProblem {
  std::size_t token_index = 0;
  std::size_t character = 0;
  std::string message;  // e.g. Unexpected character "@" at character 7
};
struct LexReport {
  std::optional<LexProblem> first;  // the earliest problem, if any
};

// Tokenizes one statement. The last token is EOF and no other token is. When `report` is given,
// the first character skipped as unknown (or invalid UTF-8 byte), unterminated string or
// unterminated block comment is recorded there. With `parameters`, "$" followed by ASCII digits
// is one kParam token (outside quotes and comments); without, "$" is an unknown character.
std::vector<Token> tokenize(std::string_view text, LexReport* report = nullptr,
                            bool parameters = false);

// A text in double quotes as error messages show it (the payload form of to_debug_string).
std::string quote_for_message(std::string_view text);

}  // namespace vorndb::sql
