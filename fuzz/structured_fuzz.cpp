// Fuzz target: the payload of a structured request (0x21) as the server takes it: the JSON
// request, then the statement parsed with its parameters bound.
// Invariants checked on every input:
// - parse_structured_request never fails other than with a refusal coded 08P01 or 22023 whose
//   text starts with "Error: ";
// - an accepted request's statement is valid UTF-8; parameter_refusal() accepts it exactly when
//   every $n names a given value and every value is used;
// - binding is the same as writing the literal: when every value is a non-negative INT, a text,
//   a boolean or NULL, the statement parsed with its parameters equals the statement parsed from
//   its tokens with each $n replaced by the literal token of its value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_util.h"
#include "protocol/packet.h"
#include "sql/parser/lexer.h"
#include "sql/parser/parser.h"
#include "types/record.h"

namespace {

using namespace vorndb;

// The literal token a value would be written as, when it has one.
std::optional<sql::Token> literal_token(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return sql::Token::make_keyword(sql::Keyword::kNull);
    case Value::Kind::kBool:
      return sql::Token::make_keyword(v.as_bool() ? sql::Keyword::kTrue : sql::Keyword::kFalse);
    case Value::Kind::kInt:
      if (v.as_int() < 0) return std::nullopt;  // written as "-" and a number: two tokens
      return sql::Token::make_number(std::to_string(v.as_int()));
    case Value::Kind::kText: return sql::Token::make_string(v.as_text());
    default: return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload = fuzz::as_text(data, size);
  auto parsed = protocol::parse_structured_request(payload);
  if (const auto* refusal = std::get_if<protocol::RequestRefusal>(&parsed)) {
    FUZZ_CHECK(refusal->code == "08P01" || refusal->code == "22023", "unknown refusal code");
    FUZZ_CHECK(refusal->message.starts_with("Error: "), "refusal text without its prefix");
    return 0;
  }
  const auto& request = std::get<protocol::StructuredRequest>(parsed);
  FUZZ_CHECK(is_valid_utf8(request.sql), "the statement is not valid UTF-8");

  sql::Parser with_params(request.sql, request.params);
  const auto refusal = with_params.parameter_refusal();
  std::vector<bool> used(request.params.size(), false);
  bool all_named = true;
  std::vector<sql::Token> substituted;
  bool literal_form = true;
  for (const sql::Token& t : with_params.tokens()) {
    if (t.kind != sql::TokenKind::kParam) {
      substituted.push_back(t);
      continue;
    }
    std::size_t n = 0;
    if (t.text.size() <= 9) {
      for (const char c : t.text) n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (n == 0 || n > request.params.size()) {
      all_named = false;
      continue;
    }
    used[n - 1] = true;
    if (auto token = literal_token(request.params[n - 1])) {
      substituted.push_back(*token);
    } else {
      literal_form = false;
    }
  }
  const bool all_used = std::find(used.begin(), used.end(), false) == used.end();
  FUZZ_CHECK(refusal.has_value() == !(all_named && all_used),
             "parameter_refusal disagrees with the statement's markers");
  if (refusal) return 0;

  auto statement = with_params.parse();
  if (!literal_form || !statement) return 0;
  auto written = sql::Parser(substituted).parse();
  FUZZ_CHECK(written.ok() && *written == *statement,
             "a bound parameter differs from its written literal");
  return 0;
}
