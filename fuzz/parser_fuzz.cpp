// Fuzz target: SQL text through the lexer and the parser.
// Invariants checked on every input:
// - the token list ends with exactly one EOF and every token's text is valid UTF-8;
// - parsing the text and parsing its token list give the same statement or the same error,
//   except that text the lexer passed over (an unknown character, invalid UTF-8, an unclosed
//   string or comment) refuses a statement the grammar accepts;
// - a parsed statement holds only valid UTF-8 names and texts, and every WHERE list has
//   connectors between its conditions only and balanced parentheses that never close a group
//   before opening it; evaluate_filters reads it without failing;
// - every expression of the query forms is at most Parser::kMaxExpressionDepth high, has the
//   number of operands its kind takes, and has a text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "fuzz_util.h"
#include "sql/parser/filters.h"
#include "sql/parser/parser.h"
#include "types/record.h"

namespace {

using namespace vorndb;
using namespace vorndb::sql;

void check_text(const std::string& s, const char* what) {
  FUZZ_CHECK(is_valid_utf8(s), std::string(what) + " is not valid UTF-8");
}

void check_value(const Value& v) {
  if (v.kind() == Value::Kind::kText) check_text(v.as_text(), "text literal");
  if (v.kind() == Value::Kind::kUuid) check_text(v.as_uuid(), "uuid literal");
}

void check_filter(const Filter& f) {
  check_text(f.column, "filter column");
  check_text(f.op, "filter operator");
  check_value(f.value);
}

void check_filters(const std::vector<Filter>& filters) {
  std::int64_t depth = 0;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    const Filter& f = filters[i];
    check_filter(f);
    const bool last = i + 1 == filters.size();
    FUZZ_CHECK(f.connector.has_value() != last, "connector on the last condition or missing");
    depth += static_cast<std::int64_t>(f.open_parens);
    depth -= static_cast<std::int64_t>(f.close_parens);
    FUZZ_CHECK(depth >= 0, "a group is closed before it was opened");
  }
  FUZZ_CHECK(depth == 0, "parentheses do not balance");
  // The outcome only has to exist; alternate truth values to reach both sides of AND and OR.
  std::size_t calls = 0;
  (void)evaluate_filters(filters, [&calls](const Filter&) { return (calls++ % 3) != 1; });
  FUZZ_CHECK(calls <= filters.size(), "a condition was tested more than once");
}

// Checks the tree and gives its height (the recursion is bounded by the height the parser
// allows, which is checked on the way back up).
std::size_t check_expr(const Expr& e) {
  switch (e.kind) {
    case ExprKind::kLiteral:
      FUZZ_CHECK(e.args.empty(), "a literal with operands");
      check_value(e.value);
      break;
    case ExprKind::kColumn:
      FUZZ_CHECK(e.args.empty(), "a column with operands");
      check_text(e.name, "column name");
      check_text(e.qualifier, "column qualifier");
      break;
    case ExprKind::kNegate:
    case ExprKind::kNot:
    case ExprKind::kIsNull:
      FUZZ_CHECK(e.args.size() == 1, "a one-operand form without one operand");
      break;
    case ExprKind::kBinary:
      FUZZ_CHECK(e.args.size() == 2 || (e.args.size() > 2 && (e.op == BinaryOp::kAnd || e.op == BinaryOp::kOr)),
                 "an operation with a wrong number of operands");
      break;
    case ExprKind::kIn:
      FUZZ_CHECK(e.args.size() >= 2, "IN without a list");
      break;
    case ExprKind::kBetween:
      FUZZ_CHECK(e.args.size() == 3, "BETWEEN without two bounds");
      break;
    case ExprKind::kLike:
      FUZZ_CHECK(e.args.size() == 2, "LIKE without a pattern");
      break;
    case ExprKind::kFunction:
    case ExprKind::kAggregate:
      FUZZ_CHECK(e.args.size() <= 1 || e.kind == ExprKind::kFunction, "an aggregate of several");
      break;
  }
  std::size_t below = 0;
  for (const Expr& a : e.args) below = std::max(below, check_expr(a));
  FUZZ_CHECK(below + 1 <= static_cast<std::size_t>(Parser::kMaxExpressionDepth),
             "an expression higher than the parser allows");
  return below + 1;
}

void check_expression(const Expr& e) {
  (void)check_expr(e);
  check_text(expression_text(e), "expression text");
}

void check_select(const Select& s) {
  check_text(s.table, "select table");
  for (const std::string& c : s.columns) check_text(c, "select column");
  if (s.order_by) check_text(*s.order_by, "order column");
  check_filters(s.filters);
  if (!s.query) return;
  const Query& q = *s.query.query;
  FUZZ_CHECK(q.items.size() == s.columns.size(), "a header per item");
  for (const SelectItem& item : q.items) {
    check_text(item.header, "item header");
    if (!item.star) check_expression(item.expr);
  }
  for (const JoinClause& j : q.joins) {
    check_text(j.table, "joined table");
    check_expression(j.on);
  }
  if (q.where) check_expression(*q.where);
  for (const Expr& g : q.group_by) check_expression(g);
  if (q.having) check_expression(*q.having);
  for (const OrderKey& k : q.order_by) check_expression(k.expr);
}

void check_statement(const Statement& st) {
  std::visit(
      [](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Select>) {
          check_select(s);
        } else if constexpr (std::is_same_v<T, Insert>) {
          check_text(s.table, "insert table");
          for (const std::string& c : s.columns) check_text(c, "insert column");
          if (const auto* values = std::get_if<Values>(&s.source)) {
            for (const auto& row : values->rows) {
              for (const Value& v : row) check_value(v);
            }
          } else {
            const auto& sub = std::get<Subquery>(s.source);
            FUZZ_CHECK(sub.select != nullptr, "INSERT ... SELECT without its query");
            check_select(*sub.select);
          }
        } else if constexpr (std::is_same_v<T, Update>) {
          check_text(s.table, "update table");
          for (const auto& [column, value] : s.assignments) {
            check_text(column, "assigned column");
            check_value(value);
          }
          if (s.filter) check_filter(*s.filter);
          FUZZ_CHECK(s.assignments.empty() != s.computed.empty(), "an UPDATE of both kinds or none");
          for (const auto& [column, expr] : s.computed) {
            check_text(column, "assigned column");
            check_expression(expr);
          }
          if (s.where) check_expression(*s.where);
        } else if constexpr (std::is_same_v<T, Delete>) {
          check_text(s.table, "delete table");
          if (s.filter) check_filter(*s.filter);
          FUZZ_CHECK(!(s.filter && s.where), "a DELETE with both kinds of condition");
          if (s.where) check_expression(*s.where);
        } else if constexpr (std::is_same_v<T, CreateTable>) {
          check_text(s.table, "created table");
          for (const ColumnDef& c : s.columns) {
            check_text(c.name, "column name");
            if (c.foreign) {
              check_text(c.foreign->first, "referenced table");
              check_text(c.foreign->second, "referenced column");
            }
          }
        } else if constexpr (std::is_same_v<T, CreateUser>) {
          check_text(s.username, "user name");
          check_text(s.password, "password");
        }
      },
      st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  LexReport report;
  const std::vector<Token> tokens = tokenize(text, &report);
  FUZZ_CHECK(!tokens.empty() && tokens.back().kind == TokenKind::kEof, "no final EOF token");
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    FUZZ_CHECK(tokens[i].kind != TokenKind::kEof, "EOF token before the end");
  }
  for (const Token& t : tokens) check_text(t.text, "token text");

  Result<Statement> from_text = Parser(text).parse();
  Result<Statement> from_tokens = Parser(tokens).parse();
  if (report.first) {
    // Text the lexer passed over refuses the statement; a grammar error still comes first.
    FUZZ_CHECK(!from_text.ok(), "a statement with unread text was accepted");
    // The text's error is the token list's (a grammar error, or a token after the statement
    // that comes before the unread text) or the lexer's own.
    FUZZ_CHECK(from_text.error().message == report.first->message ||
                   (!from_tokens.ok() && from_text.error().message == from_tokens.error().message),
               "unexpected error: " + from_text.error().message);
    if (!from_tokens.ok() &&
        !from_tokens.error().message.ends_with(" after the end of the statement")) {
      FUZZ_CHECK(from_text.error().message == from_tokens.error().message,
                 "the grammar error changed: " + from_text.error().message + " / " +
                     from_tokens.error().message);
    }
    return 0;
  }
  FUZZ_CHECK(from_text.ok() == from_tokens.ok(),
             "text and token list parse differently");
  if (!from_text) {
    FUZZ_CHECK(from_text.error().message == from_tokens.error().message,
               "different errors: " + from_text.error().message + " / " +
                   from_tokens.error().message);
    FUZZ_CHECK(!from_text.error().message.empty(), "parse error without a text");
    return 0;
  }
  FUZZ_CHECK(*from_text == *from_tokens, "text and token list give different statements");
  check_statement(*from_text);
  return 0;
}
