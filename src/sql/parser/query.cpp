// SELECT, WHERE conditions and literal values.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "sql/parser/parser.h"
#include "sql/parser/rule_util.h"

namespace vorndb::sql {
namespace {

using rules::kw;
using rules::punct;

// The whole text as a 32-bit signed integer.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  std::int32_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return v;
}

// The whole text as a decimal floating-point number. Texts whose value lies outside the range of
// a double (too large or too small to be represented) are refused.
std::optional<double> parse_f64(std::string_view text) {
  double v = 0;
  const auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return v;
}

// The whole text as an unsigned 64-bit count: decimal digits only.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

Value classify_string(std::string text) {
  if (is_hyphenated_uuid(text)) {
    return Value::from_uuid(std::move(text));
  }
  if (auto ts = Timestamp::parse_literal(text)) {
    return Value::from_timestamp(*ts);
  }
  return Value::from_text(std::move(text));
}

// `a + b` of the output list, folded to one number when both are 32-bit integers and so is their
// sum. Any other sum is an expression of the query forms (computed there by SQL's rules: a sum
// beyond INT is an error, 1.5 + 2 is 3.5), so nothing is given here.
std::optional<std::string> fold_sum(const std::string& a, const std::string& b) {
  const auto x = parse_i32(a);
  const auto y = parse_i32(b);
  if (!x || !y) return std::nullopt;
  const std::int64_t sum = static_cast<std::int64_t>(*x) + *y;
  if (sum < INT32_MIN || sum > INT32_MAX) return std::nullopt;
  return std::to_string(sum);
}

bool is_aggregate(Keyword k) {
  return k == Keyword::kSum || k == Keyword::kCount || k == Keyword::kAvg || k == Keyword::kMin ||
         k == Keyword::kMax;
}

std::optional<LogicalOp> connector_of(const Token& t) {
  if (t.is_keyword(Keyword::kAnd)) {
    return LogicalOp::kAnd;
  }
  if (t.is_keyword(Keyword::kOr)) {
    return LogicalOp::kOr;
  }
  return std::nullopt;
}

}  // namespace

Result<Select> Parser::parse_select() {
  const std::size_t start = pos_;
  auto simple = parse_select_simple();
  // The first model runs an aggregate only as the sole item; a list holding one among others
  // is a query form.
  const auto aggregate_among_others = [](const Select& s) {
    return s.columns.size() > 1 &&
           std::any_of(s.columns.begin(), s.columns.end(), [](const std::string& c) {
             return !c.empty() && c[0] != '\'' && c[0] != '"' && c.find('(') != std::string::npos;
           });
  };
  if (simple && at_statement_end() && !aggregate_among_others(*simple)) return simple;
  const std::size_t simple_reached = pos_;
  pos_ = start;
  auto query = parse_select_query();
  if (query && at_statement_end()) return query;
  const std::size_t query_reached = pos_;
  if (query_reached > simple_reached) return query;
  pos_ = simple_reached;
  return simple;
}

bool Parser::at_statement_end() const {
  return at_end() || current().kind == TokenKind::kSemicolon;
}

Result<Select> Parser::parse_select_simple() {
  VORNDB_PARSE_TRY(consume(kw(Keyword::kSelect)));
  Select select;

  if (current().is_operator("*")) {
    advance();
    select.columns.emplace_back("*");
    if (current().kind == TokenKind::kComma) {
      return parse_error("Cannot have other columns with *");
    }
  } else if (!at_end()) {
    while (true) {
      const Token& t = current();
      std::string entry;
      switch (t.kind) {
        case TokenKind::kIdent:
          entry = t.text;
          advance();
          break;
        case TokenKind::kKeyword:
          if (is_aggregate(t.keyword)) {
            std::string function = keyword_upper_name(t.keyword);
            advance();
            VORNDB_PARSE_TRY(consume(punct(TokenKind::kLParen)));
            std::string argument;
            if (current().is_operator("*")) {
              advance();
              argument = "*";
            } else {
              auto name = expect_ident();
              VORNDB_PARSE_TRY(name);
              argument = std::move(*name);
            }
            VORNDB_PARSE_TRY(consume(punct(TokenKind::kRParen)));
            entry = function + "(" + argument + ")";
          } else {
            // NULL, TRUE, FALSE and every other keyword: its upper-case name.
            entry = keyword_upper_name(t.keyword);
            advance();
          }
          break;
        case TokenKind::kString:
          entry = "'" + t.text + "'";
          advance();
          break;
        case TokenKind::kOperator:
        case TokenKind::kNumber: {
          // A number, or a minus sign and a number.
          const bool negative = t.is_operator("-") && peek().kind == TokenKind::kNumber;
          if (t.kind == TokenKind::kOperator && !negative) {
            return parse_error("Unexpected token in column list");
          }
          if (negative) advance();
          std::string left = (negative ? "-" : "") + current().text;
          advance();
          if (current().is_operator("+")) {
            advance();
            if (current().kind != TokenKind::kNumber) {
              return parse_error("Expected number after +");
            }
            std::string right = current().text;
            advance();
            auto folded = fold_sum(left, right);
            if (!folded) return parse_error("Expected number after +");
            entry = std::move(*folded);
          } else {
            entry = std::move(left);
          }
          break;
        }
        default:
          return parse_error("Unexpected token in column list");
      }
      select.columns.push_back(std::move(entry));

      if (current().kind != TokenKind::kComma) {
        break;
      }
      advance();
      if (current().is_keyword(Keyword::kFrom) || at_end()) {
        break;
      }
    }
  }

  if (!current().is_keyword(Keyword::kFrom)) {
    select.table = "_expr";
    return select;
  }
  advance();

  auto table = expect_ident();
  VORNDB_PARSE_TRY(table);
  select.table = std::move(*table);

  if (current().is_keyword(Keyword::kWhere)) {
    advance();
    auto filters = parse_filters();
    VORNDB_PARSE_TRY(filters);
    select.filters = std::move(*filters);
  }

  if (current().is_keyword(Keyword::kOrder)) {
    advance();
    VORNDB_PARSE_TRY(consume(kw(Keyword::kBy)));
    auto column = expect_ident();
    VORNDB_PARSE_TRY(column);
    select.order_by = std::move(*column);
    if (current().is_keyword(Keyword::kAsc)) {
      advance();
      select.ascending = true;
    } else if (current().is_keyword(Keyword::kDesc)) {
      advance();
      select.ascending = false;
    } else {
      select.ascending = true;
    }
  }

  VORNDB_PARSE_TRY(parse_limit_offset(select));
  return select;
}

Status Parser::parse_limit_offset(Select& select) {
  if (current().is_keyword(Keyword::kLimit)) {
    advance();
    const Token& t = current();
    if (t.kind != TokenKind::kNumber && t.kind != TokenKind::kIdent) {
      return parse_error("Expected number or identifier for LIMIT");
    }
    const auto count = parse_count(t.text);
    advance();
    if (!count) {
      return parse_error("Invalid LIMIT value");
    }
    select.limit = *count;
  }

  if (current().is_keyword(Keyword::kOffset)) {
    advance();
    const Token& t = current();
    if (t.kind != TokenKind::kNumber && t.kind != TokenKind::kIdent) {
      return parse_error("Expected number or identifier for OFFSET");
    }
    const auto count = parse_count(t.text);
    advance();
    if (!count) {
      return parse_error("Invalid OFFSET value");
    }
    select.offset = *count;
  }

  return ok_status();
}

Result<std::vector<Filter>> Parser::parse_filters() {
  std::vector<Filter> list;
  VORNDB_PARSE_TRY(parse_filter_recursive(list));
  return list;
}

// Reads `operand (AND|OR operand)*` where an operand is a condition or a parenthesised group of the
// same form. Written as a loop with a count of open groups instead of one call per condition and
// per parenthesis, so neither a long list nor deep nesting can exhaust the stack. Conditions are
// appended in text order; each "(" is counted on the condition that follows it and each ")" on the
// condition before it, and a connector after ")" goes to the last condition of the group.
Status Parser::parse_filter_recursive(std::vector<Filter>& list) {
  std::size_t open_groups = 0;
  while (true) {
    Filter filter;
    while (current().kind == TokenKind::kLParen) {
      advance();
      ++filter.open_parens;
      ++open_groups;
    }

    auto column = expect_ident();
    VORNDB_PARSE_TRY(column);
    filter.column = std::move(*column);

    if (current().is_keyword(Keyword::kIs)) {
      advance();
      if (current().is_keyword(Keyword::kNot)) {
        advance();
        filter.op = "IS NOT";
      } else {
        filter.op = "IS";
      }
      if (!current().is_keyword(Keyword::kNull)) {
        return parse_error("Expected NULL after IS or IS NOT");
      }
      advance();
      filter.value = Value::null();
    } else if (current().kind == TokenKind::kOperator) {
      filter.op = current().text;
      advance();
      auto value = parse_value();
      VORNDB_PARSE_TRY(value);
      filter.value = std::move(*value);
    } else {
      return parse_error("Expected operator in WHERE clause");
    }

    filter.connector = connector_of(current());
    const bool more = filter.connector.has_value();
    if (more) {
      advance();
    }
    list.push_back(std::move(filter));
    if (more) {
      continue;
    }

    // The condition ends its group(s): close them until a connector leads to the next operand.
    bool next_operand = false;
    while (open_groups > 0 && !next_operand) {
      VORNDB_PARSE_TRY(consume(punct(TokenKind::kRParen)));
      --open_groups;
      ++list.back().close_parens;
      if (const auto op = connector_of(current())) {
        advance();
        list.back().connector = op;
        next_operand = true;
      }
    }
    if (!next_operand) {
      return ok_status();
    }
  }
}

Result<Value> Parser::parse_value() {
  const Token& t = current();
  switch (t.kind) {
    case TokenKind::kKeyword:
      if (t.keyword == Keyword::kNull) {
        advance();
        return Value::null();
      }
      if (t.keyword == Keyword::kTrue) {
        advance();
        return Value::from_bool(true);
      }
      if (t.keyword == Keyword::kFalse) {
        advance();
        return Value::from_bool(false);
      }
      break;
    case TokenKind::kOperator:
    case TokenKind::kNumber: {
      // A number, or a minus sign and a number: one literal (-2147483648 is INT).
      const bool negative = t.is_operator("-") && peek().kind == TokenKind::kNumber;
      if (t.kind == TokenKind::kOperator && !negative) break;
      if (negative) advance();
      std::string text = (negative ? "-" : "") + current().text;
      advance();
      if (const auto i = parse_i32(text)) {
        return Value::from_int(*i);
      }
      if (const auto d = parse_f64(text)) {
        return Value::from_double(*d);
      }
      return parse_error("Invalid number: " + text);
    }
    case TokenKind::kString: {
      std::string text = t.text;
      advance();
      return classify_string(std::move(text));
    }
    case TokenKind::kParam: {
      // parameter_refusal() has checked the number; one out of range is refused all the same.
      // A text parameter stays a text whatever it looks like: the column it meets reads it as
      // a timestamp or a UUID where it needs one (coerce_to_column, the condition's target).
      const Value* bound = bound_param(t);
      if (bound == nullptr) return parse_error("No value for parameter $" + t.text);
      advance();
      return *bound;
    }
    default:
      break;
  }
  return parse_error("Expected value");
}

}  // namespace vorndb::sql
