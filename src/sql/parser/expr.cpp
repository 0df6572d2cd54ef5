// Expressions and the SELECT of the query forms (Select::query).
//
// Precedence, loosest first: OR; AND; NOT; one comparison (= != <> < <= > >=, IS [NOT] NULL,
// [NOT] IN (...), [NOT] BETWEEN ... AND ..., [NOT] LIKE); + -; * / %; unary minus; a literal, a
// column, a call or a parenthesised expression. Comparisons do not chain: `a = b = c` is refused
// as text after the end of the expression, as in most SQL dialects.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "sql/parser/parser.h"
#include "sql/parser/rule_util.h"

namespace vorndb::sql {
namespace {

using rules::kw;
using rules::punct;

// Aggregates arrive as keyword tokens and the functions of kFunctions as identifiers, which is why
// parse_primary recognises them in two separate branches.
bool is_aggregate_keyword(Keyword k) {
  return k == Keyword::kSum || k == Keyword::kCount || k == Keyword::kAvg || k == Keyword::kMin ||
         k == Keyword::kMax;
}

// The functions of the query forms, with the numbers of arguments each takes.
struct FunctionShape {
  // Must be in upper case, since find_function compares it exactly with a name that parse_primary
  // has already converted.
  const char* name;
  std::size_t min_args;
  std::size_t max_args;  // SIZE_MAX: any number from min_args
};
// A new entry makes the parser accept the function but gives it no meaning when evaluated. The two
// numbers are inclusive: ROUND takes one or two arguments, NOW takes none, and COALESCE needs at
// least one with no upper limit.
constexpr FunctionShape kFunctions[] = {
    {"LOWER", 1, 1}, {"UPPER", 1, 1}, {"LENGTH", 1, 1}, {"ABS", 1, 1},
    {"ROUND", 1, 2}, {"COALESCE", 1, SIZE_MAX}, {"NOW", 0, 0},
};

// Expects an upper-case name. It returns null for an unknown function, and otherwise a pointer
// into the constant table, which stays valid for the life of the program.
const FunctionShape* find_function(const std::string& upper) {
  for (const FunctionShape& f : kFunctions) {
    if (upper == f.name) return &f;
  }
  return nullptr;
}

// Puts the left operand in args[0] and the right one in args[1], the order expression_text relies
// on. AND and OR nodes come from parse_run instead and may hold more than two operands.
Expr binary(BinaryOp op, Expr a, Expr b) {
  Expr e;
  e.kind = ExprKind::kBinary;
  e.op = op;
  e.args.push_back(std::move(a));
  e.args.push_back(std::move(b));
  return e;
}

// Both spellings of "not equal" give the same operator, so the text written back by binary_op_text
// is `<>` even where the statement said `!=`.
std::optional<BinaryOp> comparison_of(const Token& t) {
  if (t.kind != TokenKind::kOperator) return std::nullopt;
  if (t.text == "=") return BinaryOp::kEq;
  if (t.text == "!=" || t.text == "<>") return BinaryOp::kNotEq;
  if (t.text == "<") return BinaryOp::kLt;
  if (t.text == "<=") return BinaryOp::kLtEq;
  if (t.text == ">") return BinaryOp::kGt;
  if (t.text == ">=") return BinaryOp::kGtEq;
  return std::nullopt;
}

// Searches the whole tree, so an aggregate inside another operation counts too: `1 + SUM(a)` holds
// one.
bool holds_aggregate(const Expr& e) {
  if (e.kind == ExprKind::kAggregate) return true;
  for (const Expr& a : e.args) {
    if (holds_aggregate(a)) return true;
  }
  return false;
}

Error too_deep() { return parse_error("Expression is nested too deeply"); }

// The height of a tree whose parts were all checked as they were built, so the recursion is
// bounded by the limit.
std::size_t height(const Expr& e) {
  // A node without arguments has height 1, so `a + b` has height 2 and `(a + b) * c` has height 3.
  std::size_t below = 0;
  for (const Expr& a : e.args) below = std::max(below, height(a));
  return below + 1;
}

// Every expression the parser builds is checked here: no tree is ever higher than the limit,
// whichever way its height came about (parentheses, chains of operators, both mixed), so the
// passes that walk it recursively (binding, evaluation, its text, its destruction) stay shallow.
Result<Expr> checked(Expr e) {
  // A tree of exactly kMaxExpressionDepth levels still passes.
  if (height(e) > static_cast<std::size_t>(Parser::kMaxExpressionDepth)) return too_deep();
  return e;
}

// A name where an alias may stand: an identifier (a keyword is never taken as an alias, so that
// FROM, WHERE and the rest keep their meaning).
bool is_alias_token(const Token& t) { return t.kind == TokenKind::kIdent; }

}  // namespace

// Starts at the loosest level with no nesting. `depth` counts the nesting entered so far and grows
// with each parenthesis, argument list, NOT or unary minus, not with each level of precedence
// passed on the way down.
Result<Expr> Parser::parse_expression() { return parse_or(0); }

// A run of conditions joined by one of AND and OR is one node holding all of them, so that a
// WHERE of thousands of conditions is no deeper than one of two.
Result<Expr> Parser::parse_run(int depth, Keyword joiner, BinaryOp op,
                               Result<Expr> (Parser::*operand)(int)) {
  auto first = (this->*operand)(depth);
  VORNDB_PARSE_TRY(first);
  // A lone operand is returned as it is, so no AND or OR node ever has fewer than two operands.
  if (!current().is_keyword(joiner)) return std::move(*first);
  Expr e;
  e.kind = ExprKind::kBinary;
  e.op = op;
  e.args.push_back(std::move(*first));
  // Each further operand joins the same node: `a AND b AND c` becomes one node with three
  // arguments and height 2, not a chain of height 3.
  while (current().is_keyword(joiner)) {
    advance();
    auto next = (this->*operand)(depth);
    VORNDB_PARSE_TRY(next);
    e.args.push_back(std::move(*next));
  }
  return checked(std::move(e));
}

// The operands of OR are whole AND runs, which makes AND bind tighter: `a OR b AND c` becomes OR
// over a and the node for `b AND c`.
Result<Expr> Parser::parse_or(int depth) {
  return parse_run(depth, Keyword::kOr, BinaryOp::kOr, &Parser::parse_and);
}

Result<Expr> Parser::parse_and(int depth) {
  return parse_run(depth, Keyword::kAnd, BinaryOp::kAnd, &Parser::parse_not);
}

// NOT covers a whole comparison, so `NOT a = 1` means NOT (a = 1).
Result<Expr> Parser::parse_not(int depth) {
  if (!current().is_keyword(Keyword::kNot)) return parse_comparison(depth);
  // The depth is tested before recursing. checked() runs only once the inner call has returned, so
  // by itself it could not bound the stack for a long run of NOTs.
  if (depth >= kMaxExpressionDepth) return too_deep();
  advance();
  auto operand = parse_not(depth + 1);
  VORNDB_PARSE_TRY(operand);
  Expr e;
  e.kind = ExprKind::kNot;
  e.args.push_back(std::move(*operand));
  return checked(std::move(e));
}

// Reads one operand and at most one test on it. Operands come from parse_additive, so AND, OR and
// a second comparison end them unless they stand in parentheses.
Result<Expr> Parser::parse_comparison(int depth) {
  auto left = parse_additive(depth);
  VORNDB_PARSE_TRY(left);
  Expr e = std::move(*left);
  // This is a single test and not a loop: after `a = b` the method returns, and a following `= c`
  // stays unread.
  if (const auto op = comparison_of(current())) {
    advance();
    auto right = parse_additive(depth);
    VORNDB_PARSE_TRY(right);
    return checked(binary(*op, std::move(e), std::move(*right)));
  }
  if (current().is_keyword(Keyword::kIs)) {
    advance();
    Expr test;
    test.kind = ExprKind::kIsNull;
    if (current().is_keyword(Keyword::kNot)) {
      advance();
      test.negated = true;
    }
    if (!current().is_keyword(Keyword::kNull)) {
      return parse_error("Expected NULL after IS or IS NOT");
    }
    advance();
    test.args.push_back(std::move(e));
    return checked(std::move(test));
  }
  bool negated = false;
  // NOT is taken only when the next token shows that it belongs to IN, BETWEEN or LIKE. In any
  // other case it stays in place, so no token is lost when none of the branches below applies.
  if (current().is_keyword(Keyword::kNot) &&
      (peek().is_keyword(Keyword::kIn) || peek().is_keyword(Keyword::kBetween) ||
       peek().is_keyword(Keyword::kLike))) {
    advance();
    negated = true;
  }
  Expr test;
  test.negated = negated;
  // The left operand is always args[0]. It is stored before the kind of test is known, and the
  // last line of the method takes it back out when there turns out to be no test.
  test.args.push_back(std::move(e));
  if (current().is_keyword(Keyword::kIn)) {
    advance();
    test.kind = ExprKind::kIn;
    VORNDB_PARSE_TRY(consume(punct(TokenKind::kLParen)));
    // The items go to args[1] onwards, after the tested operand. An item is read before any comma
    // is looked for, so a closing parenthesis straight after the opening one is handed to
    // parse_additive as an item.
    while (true) {
      auto item = parse_additive(depth);
      VORNDB_PARSE_TRY(item);
      test.args.push_back(std::move(*item));
      if (current().kind != TokenKind::kComma) break;
      advance();
    }
    VORNDB_PARSE_TRY(consume(punct(TokenKind::kRParen)));
    return checked(std::move(test));
  }
  if (current().is_keyword(Keyword::kBetween)) {
    advance();
    test.kind = ExprKind::kBetween;
    // The bounds are read below the level of AND, which keeps the separator apart from the logical
    // operator. In `x BETWEEN 1 AND 5 AND y = 2` the bounds are 1 and 5, and the second AND is
    // left for parse_run.
    auto low = parse_additive(depth);
    VORNDB_PARSE_TRY(low);
    VORNDB_PARSE_TRY(consume(kw(Keyword::kAnd)));
    auto high = parse_additive(depth);
    VORNDB_PARSE_TRY(high);
    test.args.push_back(std::move(*low));
    test.args.push_back(std::move(*high));
    return checked(std::move(test));
  }
  if (current().is_keyword(Keyword::kLike)) {
    advance();
    test.kind = ExprKind::kLike;
    auto pattern = parse_additive(depth);
    VORNDB_PARSE_TRY(pattern);
    test.args.push_back(std::move(*pattern));
    return checked(std::move(test));
  }
  // Only reached when no test followed, and then NOT was not consumed either, so nothing is
  // dropped by returning the bare operand.
  return std::move(test.args.front());
}

// Builds sums from the left: `a - b - c` becomes (a - b) - c. Building from the right would change
// the result, as 9 - 3 - 2 must give 4 and not 8.
Result<Expr> Parser::parse_additive(int depth) {
  auto left = parse_multiplicative(depth);
  VORNDB_PARSE_TRY(left);
  Expr e = std::move(*left);
  // Each further term nests the sum one level deeper.
  int level = depth;
  while (current().is_operator("+") || current().is_operator("-")) {
    // Counts the terms from the current depth, so an overlong chain stops before its next operand
    // is read. checked() then measures the real height, which also includes what the operands
    // themselves hold.
    if (++level > kMaxExpressionDepth) return too_deep();
    const BinaryOp op = current().is_operator("+") ? BinaryOp::kAdd : BinaryOp::kSub;
    advance();
    // The right operand starts again from `depth`, because it sits beside the chain and not inside
    // it.
    auto right = parse_multiplicative(depth);
    VORNDB_PARSE_TRY(right);
    auto joined = checked(binary(op, std::move(e), std::move(*right)));
    VORNDB_PARSE_TRY(joined);
    e = std::move(*joined);
  }
  return e;
}

// Works as parse_additive does, one level tighter and also from the left: `8 / 4 * 2` is (8 / 4) *
// 2, which gives 4.
Result<Expr> Parser::parse_multiplicative(int depth) {
  auto left = parse_unary(depth);
  VORNDB_PARSE_TRY(left);
  Expr e = std::move(*left);
  int level = depth;
  while (current().is_operator("*") || current().is_operator("/") || current().is_operator("%")) {
    if (++level > kMaxExpressionDepth) return too_deep();
    const BinaryOp op = current().is_operator("*")   ? BinaryOp::kMul
                        : current().is_operator("/") ? BinaryOp::kDiv
                                                     : BinaryOp::kMod;
    advance();
    auto right = parse_unary(depth);
    VORNDB_PARSE_TRY(right);
    auto joined = checked(binary(op, std::move(e), std::move(*right)));
    VORNDB_PARSE_TRY(joined);
    e = std::move(*joined);
  }
  return e;
}

// A minus is seen here only where an operand starts. In `a -2` the loop in parse_additive takes it
// as a subtraction first, while in `a - -2` the second minus gets here and becomes part of the
// literal.
Result<Expr> Parser::parse_unary(int depth) {
  if (!current().is_operator("-")) return parse_primary(depth);
  // A minus sign before a number is part of the literal (-2147483648 is an INT).
  if (peek().kind == TokenKind::kNumber) return parse_primary(depth);
  // As with NOT, the limit has to be tested before the recursion, since a run of minus signs
  // recurses once for each sign.
  if (depth >= kMaxExpressionDepth) return too_deep();
  advance();
  auto operand = parse_unary(depth + 1);
  VORNDB_PARSE_TRY(operand);
  Expr e;
  e.kind = ExprKind::kNegate;
  e.args.push_back(std::move(*operand));
  return checked(std::move(e));
}

// Reads the tightest units, trying in turn a parenthesis, an aggregate, a function call or column,
// and finally a literal. Text is copied out of the token `t` before advance() is called.
Result<Expr> Parser::parse_primary(int depth) {
  const Token& t = current();
  if (t.kind == TokenKind::kLParen) {
    if (depth >= kMaxExpressionDepth) return too_deep();
    advance();
    // Parentheses leave no node of their own; they only steer how the tree is built.
    // expression_text puts back those it needs from the shape of the tree.
    auto inner = parse_or(depth + 1);
    VORNDB_PARSE_TRY(inner);
    VORNDB_PARSE_TRY(consume(punct(TokenKind::kRParen)));
    return std::move(*inner);
  }
  if (t.kind == TokenKind::kKeyword && is_aggregate_keyword(t.keyword)) {
    Expr e;
    e.kind = ExprKind::kAggregate;
    e.name = keyword_upper_name(t.keyword);
    advance();
    VORNDB_PARSE_TRY(consume(punct(TokenKind::kLParen)));
    // COUNT(*) is kept as an aggregate without arguments, and expression_text turns that back into
    // `*`. Other aggregates have to take an expression.
    if (e.name == "COUNT" && current().is_operator("*")) {
      advance();
    } else {
      if (current().is_keyword(Keyword::kDistinct)) {
        advance();
        e.distinct = true;
      } else if (current().is_keyword(Keyword::kAll)) {
        // ALL is the default for an aggregate, so it is read and leaves no mark in the tree.
        advance();
      }
      if (depth >= kMaxExpressionDepth) return too_deep();
      auto argument = parse_or(depth + 1);
      VORNDB_PARSE_TRY(argument);
      e.args.push_back(std::move(*argument));
    }
    VORNDB_PARSE_TRY(consume(punct(TokenKind::kRParen)));
    return checked(std::move(e));
  }
  if (t.kind == TokenKind::kIdent) {
    // An identifier is a call only if an opening parenthesis comes right after it, so a column may
    // share its name with a function: `lower` alone is a column.
    if (peek().kind == TokenKind::kLParen) {
      Expr e;
      e.kind = ExprKind::kFunction;
      e.name = to_upper_full(t.text);
      // Kept apart from e.name so that the error shows the name as the user typed it, and copied
      // before the two advances that skip the name and the parenthesis.
      const std::string written = t.text;
      advance();
      advance();
      const FunctionShape* shape = find_function(e.name);
      // An unknown name is refused before its arguments are read, so this error comes ahead of any
      // mistake inside the parentheses.
      if (shape == nullptr) return parse_error("Unknown function: " + written);
      if (depth >= kMaxExpressionDepth) return too_deep();
      if (current().kind != TokenKind::kRParen) {
        while (true) {
          auto argument = parse_or(depth + 1);
          VORNDB_PARSE_TRY(argument);
          e.args.push_back(std::move(*argument));
          if (current().kind != TokenKind::kComma) break;
          advance();
        }
      }
      VORNDB_PARSE_TRY(consume(punct(TokenKind::kRParen)));
      // Counted once the closing parenthesis has been read. `ROUND(1, 2, 3)` is read in full and
      // then refused with "Wrong number of arguments for ROUND: 3".
      if (e.args.size() < shape->min_args || e.args.size() > shape->max_args) {
        return parse_error("Wrong number of arguments for " + e.name + ": " +
                           std::to_string(e.args.size()));
      }
      return checked(std::move(e));
    }
    Expr e;
    e.kind = ExprKind::kColumn;
    e.name = t.text;
    advance();
    if (current().kind == TokenKind::kPeriod) {
      advance();
      if (current().kind != TokenKind::kIdent) {
        return parse_error("Expected column name after " + e.name + ".");
      }
      // Only the period shows that the first name was a qualifier. It has to be moved over before
      // e.name is overwritten: `t.id` ends with qualifier t and name id.
      e.qualifier = std::move(e.name);
      e.name = current().text;
      advance();
    }
    return e;
  }
  // Everything else is left to parse_value, including the minus sign that parse_unary passes on
  // before a number, and its error is returned for tokens that start no operand.
  auto literal = parse_value();
  VORNDB_PARSE_TRY(literal);
  Expr e;
  e.kind = ExprKind::kLiteral;
  e.value = std::move(*literal);
  return e;
}

// Reads the clauses in one fixed order: items, FROM with joins, WHERE, GROUP BY, HAVING, ORDER BY,
// then the limit and offset. A clause out of order is left unread. Whether columns exist or
// aggregates stand in a permitted place is not checked here, apart from `*` beside an aggregate.
Result<Select> Parser::parse_select_query() {
  VORNDB_PARSE_TRY(consume(kw(Keyword::kSelect)));
  Select select;
  Query query;
  if (current().is_keyword(Keyword::kDistinct)) {
    advance();
    query.distinct = true;
  } else if (current().is_keyword(Keyword::kAll)) {
    advance();
  }
  while (true) {
    SelectItem item;
    if (current().is_operator("*")) {
      advance();
      item.star = true;
      item.header = "*";
    } else {
      auto e = parse_expression();
      VORNDB_PARSE_TRY(e);
      item.expr = std::move(*e);
      if (current().is_keyword(Keyword::kAs)) {
        advance();
        // After AS the alias may also be a string, which allows headers that are not valid names.
        // Without AS only an identifier counts, so a keyword such as FROM ends the item.
        if (current().kind != TokenKind::kIdent && current().kind != TokenKind::kString) {
          return parse_error("Expected alias after AS, got " + to_debug_string(current()));
        }
        item.header = current().text;
        item.aliased = true;
        advance();
      } else if (is_alias_token(current())) {
        item.header = current().text;
        item.aliased = true;
        advance();
      } else {
        // Without an alias a column is headed by its bare name, so `t.id` gives id. Any other
        // expression is headed by its rebuilt text, so `a+1` gives `a + 1` whatever spacing was
        // typed.
        item.header = item.expr.kind == ExprKind::kColumn ? item.expr.name
                                                          : expression_text(item.expr);
      }
    }
    // The headers are kept in step with query.items, one for each item, with `*` standing as a
    // single entry.
    select.columns.push_back(item.header);
    query.items.push_back(std::move(item));
    if (current().kind != TokenKind::kComma) break;
    advance();
  }

  // `*` beside an aggregate stays refused as it always was (beside columns it is a list).
  const bool star = std::any_of(query.items.begin(), query.items.end(),
                                [](const SelectItem& i) { return i.star; });
  if (star && std::any_of(query.items.begin(), query.items.end(), [](const SelectItem& i) {
        return !i.star && holds_aggregate(i.expr);
      })) {
    return parse_error("Cannot have other columns with *");
  }

  if (!current().is_keyword(Keyword::kFrom)) {
    // A SELECT without FROM gets this fixed name in place of a table and reads neither alias nor
    // joins. WHERE and the later clauses may still follow.
    select.table = "_expr";
  } else {
    advance();
    auto table = expect_ident();
    VORNDB_PARSE_TRY(table);
    select.table = std::move(*table);
    if (current().is_keyword(Keyword::kAs)) {
      advance();
      auto alias = expect_ident();
      VORNDB_PARSE_TRY(alias);
      query.table_alias = std::move(*alias);
    } else if (is_alias_token(current())) {
      query.table_alias = current().text;
      advance();
    }
    // [INNER] JOIN t [[AS] alias] ON condition, LEFT [OUTER] JOIN ...
    while (true) {
      JoinClause join;
      if (current().is_keyword(Keyword::kJoin)) {
        advance();
      } else if (current().is_keyword(Keyword::kInner) && peek().is_keyword(Keyword::kJoin)) {
        advance();
        advance();
      } else if (current().is_keyword(Keyword::kLeft)) {
        advance();
        if (current().is_keyword(Keyword::kOuter)) advance();
        VORNDB_PARSE_TRY(consume(kw(Keyword::kJoin)));
        join.left = true;
      } else {
        break;
      }
      auto joined = expect_ident();
      VORNDB_PARSE_TRY(joined);
      join.table = std::move(*joined);
      if (current().is_keyword(Keyword::kAs)) {
        advance();
        auto alias = expect_ident();
        VORNDB_PARSE_TRY(alias);
        join.alias = std::move(*alias);
      } else if (is_alias_token(current())) {
        join.alias = current().text;
        advance();
      }
      // Every join needs a condition. ON is a keyword, so the alias test above cannot mistake it
      // for an alias.
      VORNDB_PARSE_TRY(consume(kw(Keyword::kOn)));
      auto on = parse_expression();
      VORNDB_PARSE_TRY(on);
      join.on = std::move(*on);
      query.joins.push_back(std::move(join));
    }
  }

  if (current().is_keyword(Keyword::kWhere)) {
    advance();
    auto where = parse_expression();
    VORNDB_PARSE_TRY(where);
    query.where = std::move(*where);
  }
  if (current().is_keyword(Keyword::kGroup)) {
    advance();
    VORNDB_PARSE_TRY(consume(kw(Keyword::kBy)));
    while (true) {
      auto key = parse_expression();
      VORNDB_PARSE_TRY(key);
      query.group_by.push_back(std::move(*key));
      if (current().kind != TokenKind::kComma) break;
      advance();
    }
  }
  // HAVING does not depend on GROUP BY having been read, so it is accepted here on its own.
  if (current().is_keyword(Keyword::kHaving)) {
    advance();
    auto having = parse_expression();
    VORNDB_PARSE_TRY(having);
    query.having = std::move(*having);
  }
  if (current().is_keyword(Keyword::kOrder)) {
    advance();
    VORNDB_PARSE_TRY(consume(kw(Keyword::kBy)));
    while (true) {
      auto key = parse_expression();
      VORNDB_PARSE_TRY(key);
      // Keys sort upwards unless DESC follows. ASC only states the default and changes nothing.
      OrderKey order{std::move(*key), true};
      if (current().is_keyword(Keyword::kAsc)) {
        advance();
      } else if (current().is_keyword(Keyword::kDesc)) {
        advance();
        order.ascending = false;
      }
      query.order_by.push_back(std::move(order));
      if (current().kind != TokenKind::kComma) break;
      advance();
    }
  }
  VORNDB_PARSE_TRY(parse_limit_offset(select));
  select.query = QueryBox(std::move(query));
  return select;
}

namespace {

// Doubles each single quote, the way SQL writes one inside a string: it's becomes 'it''s'.
std::string quoted_text(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

// Text, UUID and timestamp values are written in quotes and the remaining kinds bare, so the text
// '5' stays distinct from the number 5.
std::string literal_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "NULL";
    case Value::Kind::kBool:
      return v.as_bool() ? "TRUE" : "FALSE";
    case Value::Kind::kText:
    case Value::Kind::kUuid:
    case Value::Kind::kTimestamp:
      return quoted_text(v.to_string());
    default:
      return v.to_string();
  }
}

// The text of an operand: in parentheses when it is itself an operation of two or more parts.
std::string operand_text(const Expr& e) {
  // A negative number gets parentheses as well, so subtracting -5 from a reads `a - (-5)`, and
  // negating it gives `-(-5)` rather than two minus signs in a row, which SQL reads as the start
  // of a comment. A text value beginning with a minus is not caught, as its text starts with a
  // quote.
  const bool negative_literal = e.kind == ExprKind::kLiteral && !e.value.is_null() &&
                                expression_text(e).starts_with("-");
  const bool compound = e.kind == ExprKind::kBinary || e.kind == ExprKind::kIsNull ||
                        e.kind == ExprKind::kIn || e.kind == ExprKind::kBetween ||
                        e.kind == ExprKind::kLike || e.kind == ExprKind::kNot ||
                        e.kind == ExprKind::kNegate || negative_literal;
  // Columns, calls and other literals already stand as one unit and stay bare. A chain shows its
  // grouping: `a + b + c` is written `(a + b) + c`. This function and expression_text call each
  // other, and the height limit on trees bounds that recursion.
  return compound ? "(" + expression_text(e) + ")" : expression_text(e);
}

}  // namespace

// The switch has no default, which lets a compiler warn when an operator is added without its
// text. The question mark is returned only for a value outside the listed ones.
std::string_view binary_op_text(BinaryOp op) {
  switch (op) {
    case BinaryOp::kAdd: return "+";
    case BinaryOp::kSub: return "-";
    case BinaryOp::kMul: return "*";
    case BinaryOp::kDiv: return "/";
    case BinaryOp::kMod: return "%";
    case BinaryOp::kEq: return "=";
    case BinaryOp::kNotEq: return "<>";
    case BinaryOp::kLt: return "<";
    case BinaryOp::kLtEq: return "<=";
    case BinaryOp::kGt: return ">";
    case BinaryOp::kGtEq: return ">=";
    case BinaryOp::kAnd: return "AND";
    case BinaryOp::kOr: return "OR";
  }
  return "?";
}

// Rebuilds SQL text from the tree, with uniform spacing and parentheses; parse_select_query uses
// it for the headers of unnamed expressions. It relies on the argument order set by the parser,
// with the tested operand first, so a change to either side must be matched in the other.
std::string expression_text(const Expr& e) {
  switch (e.kind) {
    case ExprKind::kLiteral:
      return literal_text(e.value);
    case ExprKind::kColumn:
      return e.qualifier.empty() ? e.name : e.qualifier + "." + e.name;
    case ExprKind::kNegate:
      return "-" + operand_text(e.args[0]);
    case ExprKind::kNot:
      return "NOT " + operand_text(e.args[0]);
    case ExprKind::kBinary: {
      std::string out = operand_text(e.args[0]);
      // Runs over all operands because AND and OR nodes may hold more than two: three conditions
      // give `(a = 1) AND (b = 2) AND (c = 3)`.
      for (std::size_t i = 1; i < e.args.size(); ++i) {
        out += " " + std::string(binary_op_text(e.op)) + " " + operand_text(e.args[i]);
      }
      return out;
    }
    case ExprKind::kIsNull:
      return operand_text(e.args[0]) + (e.negated ? " IS NOT NULL" : " IS NULL");
    case ExprKind::kIn: {
      std::string out = operand_text(e.args[0]) + (e.negated ? " NOT IN (" : " IN (");
      for (std::size_t i = 1; i < e.args.size(); ++i) {
        if (i > 1) out += ", ";
        // List items are set apart by commas, so they need none of the parentheses operand_text
        // would add. Function arguments below are written the same way.
        out += expression_text(e.args[i]);
      }
      return out + ")";
    }
    case ExprKind::kBetween:
      return operand_text(e.args[0]) + (e.negated ? " NOT BETWEEN " : " BETWEEN ") +
             operand_text(e.args[1]) + " AND " + operand_text(e.args[2]);
    case ExprKind::kLike:
      return operand_text(e.args[0]) + (e.negated ? " NOT LIKE " : " LIKE ") +
             operand_text(e.args[1]);
    case ExprKind::kFunction:
    case ExprKind::kAggregate: {
      std::string out = e.name + "(";
      if (e.distinct) out += "DISTINCT ";
      // Only an aggregate shows its empty list as `*`. A function without arguments, such as NOW,
      // is written `NOW()`.
      if (e.kind == ExprKind::kAggregate && e.args.empty()) out += "*";
      for (std::size_t i = 0; i < e.args.size(); ++i) {
        if (i > 0) out += ", ";
        out += expression_text(e.args[i]);
      }
      return out + ")";
    }
  }
  return {};
}

}  // namespace vorndb::sql
