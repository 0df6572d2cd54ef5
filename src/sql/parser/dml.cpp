// Data-change statements: INSERT, UPDATE, DELETE.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/parser/parser.h"
#include "sql/parser/rule_util.h"

namespace vorndb::sql {
namespace {

using rules::kw;
using rules::punct;

}  // namespace

// Reads the table, an optional column list, and then either a SELECT or rows of VALUES as the
// source. The number of values in a row is compared neither with the column list nor with the
// other rows here; the rows are passed on as written.
Result<Statement> Parser::parse_insert() {
  VORNDB_PARSE_TRY(consume(kw(Keyword::kInsert)));
  VORNDB_PARSE_TRY(consume(kw(Keyword::kInto)));
  auto table = expect_ident();
  VORNDB_PARSE_TRY(table);

  Insert insert;
  insert.table = std::move(*table);

  // An empty list `()` leaves insert.columns empty, exactly as if no list had been written. A
  // comma before the closing parenthesis is accepted, because the loop looks for the parenthesis
  // again after each comma.
  if (matches(punct(TokenKind::kLParen))) {
    advance();
    while (true) {
      if (matches(punct(TokenKind::kRParen))) {
        advance();
        break;
      }
      auto column = expect_ident();
      VORNDB_PARSE_TRY(column);
      insert.columns.push_back(std::move(*column));
      if (!matches(punct(TokenKind::kRParen))) {
        VORNDB_PARSE_TRY(consume(punct(TokenKind::kComma)));
      }
    }
  }

  // The SELECT is read by parse_select, so every form that method accepts can be a source. This
  // branch returns at once, and VALUES cannot follow it.
  if (current().is_keyword(Keyword::kSelect)) {
    auto select = parse_select();
    VORNDB_PARSE_TRY(select);
    insert.source = Subquery(std::move(*select));
    return Statement(std::move(insert));
  }

  VORNDB_PARSE_TRY(consume(kw(Keyword::kValues)));
  Values values;
  while (true) {
    VORNDB_PARSE_TRY(consume(punct(TokenKind::kLParen)));
    std::vector<Value> row;
    // Values are read by parse_value rather than parse_expression. The row may be empty or end
    // with a comma: `(1, 2,)` gives two values.
    while (!matches(punct(TokenKind::kRParen))) {
      auto value = parse_value();
      VORNDB_PARSE_TRY(value);
      row.push_back(std::move(*value));
      if (!matches(punct(TokenKind::kRParen))) {
        VORNDB_PARSE_TRY(consume(punct(TokenKind::kComma)));
      }
    }
    VORNDB_PARSE_TRY(consume(punct(TokenKind::kRParen)));
    values.rows.push_back(std::move(row));
    // A comma between rows promises another row, so the loop then demands an opening parenthesis.
    // `VALUES (1), (2)` gives two rows, and `VALUES (1),` fails at that check.
    if (!matches(punct(TokenKind::kComma))) {
      break;
    }
    advance();
  }
  insert.source = std::move(values);
  return Statement(std::move(insert));
}

namespace {

// The single optional condition of UPDATE and DELETE. The count is checked only after every
// condition has been read, so an error inside a later condition is reported first.
Result<std::optional<Filter>> single_filter(Parser& parser, const char* too_many) {
  // Having no WHERE is a success that holds an empty optional, so callers can tell "no condition"
  // from an error. The same value comes back below if parse_filters yields an empty list.
  if (!parser.current().is_keyword(Keyword::kWhere)) {
    return std::optional<Filter>();
  }
  VORNDB_PARSE_TRY(parser.consume(kw(Keyword::kWhere)));
  auto filters = parser.parse_filters();
  VORNDB_PARSE_TRY(filters);
  // More than one condition is an error here, but it need not end the statement: parse_update and
  // parse_delete then try the expression form, which keeps the whole WHERE as one tree.
  if (filters->size() > 1) {
    return parse_error(too_many);
  }
  if (filters->empty()) {
    return std::optional<Filter>();
  }
  return std::optional<Filter>(std::move(filters->front()));
}

}  // namespace

Result<Statement> Parser::parse_update() {
  // As SELECT: the first model's reading when it reads the whole statement, else the
  // expression form; the error of the one that read further otherwise (the first on a tie).
  const std::size_t start = pos_;
  // The simple reading can succeed and still stop early. For `SET a = 1 + 2` it takes 1 as the
  // value, finds no WHERE and returns with `+ 2` unread. Without the end test that shorter
  // statement would be taken for the whole one.
  auto simple = parse_update_simple();
  if (simple && at_statement_end()) return simple;
  const std::size_t simple_reached = pos_;
  // Both readings must start at the same token, so the position is wound back to UPDATE before the
  // second try.
  pos_ = start;
  auto computed = parse_update_expressions();
  if (computed && at_statement_end()) return computed;
  if (pos_ > simple_reached) return computed;
  // The position has to match the result being returned, because the caller goes on from it,
  // whether to read further or to report text left over.
  pos_ = simple_reached;
  return simple;
}

// Reads the form whose values and condition are full expressions, such as `SET a = a + 1 WHERE b >
// 2 OR c = 3`. It fills update.computed and update.where, while parse_update_simple fills
// assignments and filter, so whoever uses an Update must handle both pairs.
Result<Statement> Parser::parse_update_expressions() {
  VORNDB_PARSE_TRY(consume(kw(Keyword::kUpdate)));
  auto table = expect_ident();
  VORNDB_PARSE_TRY(table);
  VORNDB_PARSE_TRY(consume(kw(Keyword::kSet)));
  Update update;
  update.table = std::move(*table);
  while (true) {
    auto column = expect_ident();
    VORNDB_PARSE_TRY(column);
    VORNDB_PARSE_TRY(consume(Token::make_operator("=")));
    auto value = parse_expression();
    VORNDB_PARSE_TRY(value);
    update.computed.emplace_back(std::move(*column), std::move(*value));
    if (!matches(punct(TokenKind::kComma))) break;
    advance();
  }
  if (current().is_keyword(Keyword::kWhere)) {
    advance();
    auto where = parse_expression();
    VORNDB_PARSE_TRY(where);
    update.where = std::move(*where);
  }
  return Statement(std::move(update));
}

// Works as parse_update does, with the expression form written out in place: the simple reading
// wins if it reaches the end, otherwise the reading that got further decides the result, and a tie
// goes to the simple one.
Result<Statement> Parser::parse_delete() {
  const std::size_t start = pos_;
  auto simple = parse_delete_simple();
  if (simple && at_statement_end()) return simple;
  const std::size_t simple_reached = pos_;
  pos_ = start;
  // These steps repeat the ones parse_delete_simple has already taken from the same start. If one
  // of them fails, it failed there too, so returning its error at once loses nothing.
  VORNDB_PARSE_TRY(consume(kw(Keyword::kDelete)));
  VORNDB_PARSE_TRY(consume(kw(Keyword::kFrom)));
  auto table = expect_ident();
  VORNDB_PARSE_TRY(table);
  Delete del;
  del.table = std::move(*table);
  // Starting as an error lets a statement without WHERE fall through to the comparison of
  // positions. The message itself surfaces only if this reading got further than the simple one.
  Result<Expr> where = parse_error("Expected Keyword(Where)");
  if (current().is_keyword(Keyword::kWhere)) {
    advance();
    where = parse_expression();
  }
  if (where && at_statement_end()) {
    del.where = std::move(*where);
    return Statement(std::move(del));
  }
  // When the condition parsed but text follows it, del.where has not been set, so this result
  // depends on the caller refusing the leftover text.
  if (pos_ > simple_reached) {
    if (!where) return where.error();
    return Statement(std::move(del));  // text after the condition: parse() names it
  }
  pos_ = simple_reached;
  return simple;
}

// Each assigned value must be something parse_value reads, and the WHERE may hold one condition at
// most. parse_update tries this first and keeps its error when the expression form gets no
// further.
Result<Statement> Parser::parse_update_simple() {
  VORNDB_PARSE_TRY(consume(kw(Keyword::kUpdate)));
  auto table = expect_ident();
  VORNDB_PARSE_TRY(table);
  VORNDB_PARSE_TRY(consume(kw(Keyword::kSet)));

  Update update;
  update.table = std::move(*table);
  while (true) {
    auto column = expect_ident();
    VORNDB_PARSE_TRY(column);
    VORNDB_PARSE_TRY(consume(Token::make_operator("=")));
    auto value = parse_value();
    VORNDB_PARSE_TRY(value);
    update.assignments.emplace_back(std::move(*column), std::move(*value));
    if (!matches(punct(TokenKind::kComma))) {
      break;
    }
    advance();
  }

  auto filter = single_filter(*this, "UPDATE with multiple WHERE conditions not supported yet");
  VORNDB_PARSE_TRY(filter);
  update.filter = std::move(*filter);
  return Statement(std::move(update));
}

// Without a WHERE the filter stays empty, and such a statement is complete here, so parse_delete
// returns it without trying the expression form.
Result<Statement> Parser::parse_delete_simple() {
  VORNDB_PARSE_TRY(consume(kw(Keyword::kDelete)));
  VORNDB_PARSE_TRY(consume(kw(Keyword::kFrom)));
  auto table = expect_ident();
  VORNDB_PARSE_TRY(table);

  Delete del;
  del.table = std::move(*table);
  auto filter = single_filter(*this, "DELETE with multiple WHERE conditions not supported yet");
  VORNDB_PARSE_TRY(filter);
  del.filter = std::move(*filter);
  return Statement(std::move(del));
}

}  // namespace vorndb::sql
