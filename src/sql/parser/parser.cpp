/*
 * Builds a Statement from a token list by dispatching on the first token to the parse function for
 * that kind of statement. The constructors fill tokens_, and the small helpers read it at the
 * shared cursor pos_. Once a statement has been parsed, trailing semicolons are skipped and
 * anything left over, including text the lexer passed over, turns the result into an error.
 * Parameter numbers are checked by a separate call that parse does not make itself.
 */
#include "sql/parser/parser.h"

#include "sql/parser/rule_util.h"

#include <utility>

namespace vorndb::sql {

Error parse_error(std::string text) { return Error{ErrorCode::kInvalidArgument, std::move(text)}; }

// tokenize writes into lex_ while tokens_ is being initialised, so lex_ has to be declared before
// tokens_ in the class.
Parser::Parser(std::string_view text) : tokens_(tokenize(text, &lex_)) {}

// lex_ stays empty here, so leftover_error can complain only about trailing tokens. The list may
// lack an EOF, because current() supplies one past the end.
Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

Parser::Parser(std::string_view text, std::span<const Value> params)
    : tokens_(tokenize(text, &lex_, /*parameters=*/true)), params_(params) {}

namespace {

// The number of a parameter token, or 0 when it has more digits than any count of values.
std::size_t param_number(const Token& t) {
  std::size_t n = 0;
  // Nine digits reach at most 999999999, so the sum cannot overflow; longer texts keep n at 0,
  // which callers treat as having no value.
  if (t.text.size() <= 9) {
    for (const char c : t.text) n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

// Numbers count from 1, so $1 is params_[0]. Null means the number is 0 or beyond the values
// given.
const Value* Parser::bound_param(const Token& token) const {
  const std::size_t n = param_number(token);
  return n == 0 || n > params_.size() ? nullptr : &params_[n - 1];
}

// Scans the whole token list, whatever pos_ is. A number without a value is reported before an
// unused value, and repeated use is fine: with two values, "$1 $1" passes the first loop and is
// then refused because of $2.
std::optional<std::string> Parser::parameter_refusal() const {
  const std::size_t given = params_.size();
  std::vector<bool> used(given, false);
  for (const Token& t : tokens_) {
    if (t.kind != TokenKind::kParam) continue;
    const std::size_t n = param_number(t);
    if (n == 0 || n > given) {
      return "Error: Parameter $" + t.text + " has no value: " + std::to_string(given) +
             (given == 1 ? " parameter was" : " parameters were") + " given.";
    }
    used[n - 1] = true;
  }
  for (std::size_t i = 0; i < given; ++i) {
    if (!used[i]) {
      return "Error: Parameter $" + std::to_string(i + 1) +
             " was given but the statement does not use it.";
    }
  }
  return std::nullopt;
}

const Token& Parser::current() const {
  static const Token kEofToken = Token::make(TokenKind::kEof);
  return pos_ < tokens_.size() ? tokens_[pos_] : kEofToken;
}

const Token& Parser::peek(std::size_t ahead) const {
  static const Token kEofToken = Token::make(TokenKind::kEof);
  return pos_ + ahead < tokens_.size() ? tokens_[pos_ + ahead] : kEofToken;
}

bool Parser::at_end() const { return current().kind == TokenKind::kEof; }

Status Parser::consume(const Token& token) {
  if (current() == token) {
    advance();
    return ok_status();
  }
  return parse_error("Expected " + to_debug_string(token) + ", got " + to_debug_string(current()));
}

// Unlike current(), this gives false past the end of the list even when asked for EOF.
bool Parser::matches(const Token& token) const {
  return pos_ < tokens_.size() && tokens_[pos_] == token;
}

// Keywords are accepted as names, in upper case since their spelling is gone: "use select" names
// SELECT.
Result<std::string> Parser::expect_ident() {
  const Token& t = current();
  if (t.kind == TokenKind::kIdent) {
    std::string name = t.text;
    advance();
    return name;
  }
  if (t.kind == TokenKind::kKeyword) {
    std::string name = keyword_upper_name(t.keyword);
    advance();
    return name;
  }
  return parse_error("Expected identifier, got " + to_debug_string(t));
}

Result<Statement> Parser::parse() {
  while (pos_ < tokens_.size() && tokens_[pos_].kind == TokenKind::kEof) {
    advance();
  }
  if (pos_ >= tokens_.size()) {
    return parse_error("Empty statement");
  }

  const Token& first = current();
  // Placeholder; each branch below replaces it or returns.
  Result<Statement> result = parse_error("");
  // GRANT and REVOKE are not keywords (so they stay usable as names) and arrive as identifiers.
  const bool grant = first.kind == TokenKind::kIdent && rules::equals_ascii_ci(first.text, "grant");
  const bool revoke = first.kind == TokenKind::kIdent && rules::equals_ascii_ci(first.text, "revoke");
  if (grant || revoke) {
    result = parse_grant(revoke);
  } else if (first.kind != TokenKind::kKeyword) {
    return parse_error("Unknown statement starting with: " + to_debug_string(first));
  } else switch (first.keyword) {
    // The parse functions are entered with the first keyword still current; only USE steps over it
    // here.
    case Keyword::kCreate:
      result = parse_create();
      break;
    case Keyword::kDrop:
      result = parse_drop();
      break;
    case Keyword::kUse: {
      advance();
      auto name = expect_ident();
      if (!name) {
        return std::move(name).error();
      }
      result = Statement(Use{std::move(*name)});
      break;
    }
    case Keyword::kInsert:
      result = parse_insert();
      break;
    case Keyword::kSelect: {
      auto select = parse_select();
      if (!select) {
        return std::move(select).error();
      }
      result = Statement(std::move(*select));
      break;
    }
    case Keyword::kUpdate:
      result = parse_update();
      break;
    case Keyword::kDelete:
      result = parse_delete();
      break;
    case Keyword::kBackUp:
      result = parse_backup();
      break;
    case Keyword::kRestore:
      result = parse_restore();
      break;
    case Keyword::kShow:
      result = parse_show();
      break;
    case Keyword::kDescribe:
    case Keyword::kDesc:
      result = parse_describe();
      break;
    default:
      return parse_error("Unknown statement starting with: " + to_debug_string(first));
  }
  // The statement's own error wins over a lexer problem, which is looked at only after a
  // successful parse.
  if (!result) return result;
  while (current().kind == TokenKind::kSemicolon) advance();
  if (auto leftover = leftover_error()) return std::move(*leftover);
  return result;
}

std::optional<Error> Parser::leftover_error() const {
  // Whichever comes first in the text: what the lexer passed over, or the first token after the
  // statement. A lexer problem at the trailing token's index lies before that token.
  const bool trailing = !at_end();
  // After "use db" pos_ is 2. In "use db @ x" the problem has token_index 2 and is reported; in
  // "use db x @" it has 3, so the unexpected x is named instead. Without a trailing token any
  // lexer problem counts.
  if (lex_.first && (!trailing || lex_.first->token_index <= pos_)) {
    return parse_error(lex_.first->message);
  }
  if (trailing) {
    return parse_error("Unexpected " + to_debug_string(current()) +
                       " after the end of the statement");
  }
  return std::nullopt;
}

}  // namespace vorndb::sql
