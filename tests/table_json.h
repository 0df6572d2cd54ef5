// Reading the server's JSON table answers in end-to-end tests:
//   {"data":[["1","a"],["2","NULL"]],"headers":["id","name"],"type":"table"}
// Every cell is a JSON string (NULL shows as the text NULL). Escapes \" \\ \/ \b \f \n \r \t
// are decoded; \u00XX gives the byte XX (the server escapes only control bytes that way).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorndb::e2e {

using TableRows = std::vector<std::vector<std::string>>;

namespace table_json_detail {

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the JSON string starting at json[at] == '"'; moves `at` past its closing quote.
inline std::optional<std::string> read_string(std::string_view json, std::size_t& at) {
  if (at >= json.size() || json[at] != '"') return std::nullopt;
  std::string out;
  for (++at; at < json.size(); ++at) {
    const char c = json[at];
    if (c == '"') {
      ++at;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++at >= json.size()) return std::nullopt;
    switch (json[at]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (at + 4 >= json.size()) return std::nullopt;
        int code = 0;
        for (int i = 1; i <= 4; ++i) {
          const int d = hex_digit(json[at + static_cast<std::size_t>(i)]);
          if (d < 0) return std::nullopt;
          code = code * 16 + d;
        }
        if (code > 0xff) return std::nullopt;
        out += static_cast<char>(code);
        at += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace table_json_detail

// The rows of a JSON table answer; nullopt when `json` is not one (for example a message).
inline std::optional<TableRows> table_rows(std::string_view json) {
  constexpr std::string_view kHead = "{\"data\":[";
  if (!json.starts_with(kHead)) return std::nullopt;
  std::size_t at = kHead.size();
  TableRows rows;
  auto peek = [&]() { return at < json.size() ? json[at] : '\0'; };
  if (peek() == ']') return rows;
  for (;;) {
    if (peek() != '[') return std::nullopt;
    ++at;
    std::vector<std::string> row;
    if (peek() != ']') {
      for (;;) {
        auto cell = table_json_detail::read_string(json, at);
        if (!cell) return std::nullopt;
        row.push_back(std::move(*cell));
        if (peek() == ',') {
          ++at;
          continue;
        }
        break;
      }
    }
    if (peek() != ']') return std::nullopt;
    ++at;
    rows.push_back(std::move(row));
    if (peek() == ',') {
      ++at;
      continue;
    }
    if (peek() == ']') return rows;
    return std::nullopt;
  }
}

}  // namespace vorndb::e2e
