// SQL parser: the tokens of one statement to one Statement, or to an error text.
//
// Errors are Error{ErrorCode::kInvalidArgument, text} with the parser's plain text (the connection
// adds its own prefix). A failure stops the parse; nothing is retried. The parser never crashes on
// any token sequence and always stops: every rule either consumes a token or fails, and WHERE
// lists of any length and any parenthesis depth are read without recursion.
//
// Grammar rules live in ddl.cpp (CREATE, DROP, SHOW, DESCRIBE, BACKUP, RESTORE), query.cpp
// (SELECT, WHERE, literals) and dml.cpp (INSERT, UPDATE, DELETE).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/ast.h"
#include "sql/parser/lexer.h"
#include "types/result.h"
#include "types/value.h"

namespace vorndb::sql {

class Parser {
 public:
  // Tokenizes `text`; the parser starts at the first token. Cannot fail.
  explicit Parser(std::string_view text);
  // A parser over a ready token list (which need not end with EOF).
  explicit Parser(std::vector<Token> tokens);
  // A statement of the structured exchange: $1, $2, ... stand for `params` (which must outlive
  // the parser). Each is bound as a typed value wherever a literal may stand: a Text parameter
  // exactly as a quoted literal holding the same characters, any other kind as itself. A
  // parameter is never turned back into statement text.
  Parser(std::string_view text, std::span<const Value> params);

  // Why the statement's parameters and the values given disagree, or nothing: every $n must
  // have 1 <= n <= params.size(), and every value must be used. Check before parse().
  std::optional<std::string> parameter_refusal() const;

  // Parses one statement, then steps past its optional ";"s. A statement must be the whole text:
  // any token after it (a second statement included) fails with
  //   "Unexpected {:?} after the end of the statement"
  // and so does text the lexer passed over (an unknown character, an invalid UTF-8 byte, an
  // unterminated string or block comment), with the lexer's description. These checks come after
  // the grammar's own, so a text that fails the grammar keeps that error. Meant to be called
  // once per parser.
  Result<Statement> parse();

  // --- cursor operations ---

  // The current token; EOF when the position is past the end of the list.
  const Token& current() const;
  // The token `ahead` places after the current one; EOF past the end.
  const Token& peek(std::size_t ahead = 1) const;
  // True when the position is past the list or on an EOF token.
  bool at_end() const;
  // Steps past the current token when it equals `token`; otherwise fails with
  // "Expected {:?}, got {:?}" and does not move.
  Status consume(const Token& token);
  // True when there is a current token in the list and it equals `token`. Never moves.
  bool matches(const Token& token) const;
  // A name: an identifier's text as written, or a keyword's upper-case name. Otherwise fails with
  // "Expected identifier, got {:?}" and does not move.
  Result<std::string> expect_ident();

  // --- grammar rules; each starts on its statement's first keyword and consumes it ---

  Result<Statement> parse_create();
  Result<Statement> parse_drop();
  Result<Statement> parse_show();
  // GRANT and REVOKE (the first word, an identifier, is the current token).
  Result<Statement> parse_grant(bool revoke);
  Result<Statement> parse_describe();
  Result<Statement> parse_backup();
  Result<Statement> parse_restore();
  Result<std::vector<ColumnDef>> parse_column_defs();

  // SELECT in either model: a statement of names, one aggregate, a WHERE list of
  // `column op literal` and one ORDER BY column reads into Select's own fields exactly as it
  // always has; any other form is read as a Query (Select::query). When neither reads, the error
  // of the one that read further is given (the first model's on a tie, so that its texts stay).
  Result<Select> parse_select();
  // The first model alone.
  Result<Select> parse_select_simple();
  // The Query model alone.
  Result<Select> parse_select_query();
  // One expression (query forms). Nesting through parentheses, NOT and minus signs is limited to
  // kMaxExpressionDepth levels, so that no input exhausts the stack.
  Result<Expr> parse_expression();
  static constexpr int kMaxExpressionDepth = 200;
  // The conditions of one WHERE clause (WHERE already consumed), with connectors and the
  // parentheses recorded in Filter::open_parens / close_parens.
  Result<std::vector<Filter>> parse_filters();
  // Reads one condition or parenthesised group and every condition joined to it by AND or OR,
  // appending to `list`.
  Status parse_filter_recursive(std::vector<Filter>& list);
  // One literal: NULL, TRUE, FALSE, a number (with an optional minus sign before it) or a string
  // (classified as UUID, timestamp or text). Consumes its tokens, also when the conversion fails.
  Result<Value> parse_value();

  Result<Statement> parse_insert();
  // UPDATE and DELETE in either model, chosen as parse_select chooses.
  Result<Statement> parse_update();
  Result<Statement> parse_delete();
  Result<Statement> parse_update_simple();
  Result<Statement> parse_update_expressions();
  Result<Statement> parse_delete_simple();

  std::size_t position() const { return pos_; }
  const std::vector<Token>& tokens() const { return tokens_; }

 private:
  void advance() { ++pos_; }

  // The value a kParam token stands for, as given (a Text not yet classified), or nullptr when
  // its number is out of range.
  const Value* bound_param(const Token& token) const;

  // The first problem found after a successful grammar rule, or nothing.
  std::optional<Error> leftover_error() const;

  // Expression rules by precedence, loosest first; `depth` counts the nesting so far.
  // parse_run reads `operand (joiner operand)*` into one node of `op` (AND, OR).
  Result<Expr> parse_run(int depth, Keyword joiner, BinaryOp op,
                         Result<Expr> (Parser::*operand)(int));
  Result<Expr> parse_or(int depth);
  Result<Expr> parse_and(int depth);
  Result<Expr> parse_not(int depth);
  Result<Expr> parse_comparison(int depth);
  Result<Expr> parse_additive(int depth);
  Result<Expr> parse_multiplicative(int depth);
  Result<Expr> parse_unary(int depth);
  Result<Expr> parse_primary(int depth);
  // LIMIT and OFFSET, each optional, into `select`.
  Status parse_limit_offset(Select& select);
  // Whether the current token ends a statement (EOF or ";").
  bool at_statement_end() const;

  LexReport lex_;  // filled by tokenize, so declared before tokens_; empty for a token list
  std::vector<Token> tokens_;
  std::span<const Value> params_;
  std::size_t pos_ = 0;
};

// Builds the parse error for `text`.
Error parse_error(std::string text);

// The text an expression is shown under when it has no alias: operators with one blank on each
// side, nested operations in parentheses, function and aggregate names in upper case, columns
// as written ("t.a"), texts quoted as SQL writes them.
std::string expression_text(const Expr& e);
// How an operator is written: "+", "<>", "AND", ...
std::string_view binary_op_text(BinaryOp op);

}  // namespace vorndb::sql
