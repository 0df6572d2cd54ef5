/*
 * Turns a query result into CSV or JSON text, and a single cell into what the box table shows.
 * Both writers walk the rows cell by cell and append to one string that they return whole. CSV
 * relies on the cell's own text form and a NULL flag, while JSON looks at the stored type to
 * choose between bare and quoted values.
 */
#include "bin/cli/result_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <variant>

#include "vornlink/wire.h"

namespace vorndb::shell {
namespace {

void append_csv_field(std::string& out, std::string_view text, bool null) {
  if (null) return;
  // Empty text must be quoted, or it would look like NULL, which is written as nothing at all.
  const bool quote = text.empty() || text.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (char c : text) {
    // Doubling turns a"b into "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_json_number(std::string& out, double d) {
  // JSON numbers have no form for NaN or the infinities, so these go out as strings.
  if (std::isnan(d)) {
    out.append("\"NaN\"");
  } else if (std::isinf(d)) {
    out.append(d > 0 ? "\"Infinity\"" : "\"-Infinity\"");
  } else {
    std::array<char, 64> buf{};
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
    // If to_chars failed, the range would be empty and nothing would be appended. The shortest
    // form of a double is far below 64 characters.
    out.append(buf.data(), ec == std::errc() ? end : buf.data());
  }
}

}  // namespace

std::string cell_display_text(const vornlink::Cell& cell) {
  if (cell.is_null()) return std::string(kNullSymbol);
  return cell.to_string();
}

std::string format_csv(const vornlink::QueryResult& result) {
  std::string out;
  for (std::size_t c = 0; c < result.columns.size(); ++c) {
    if (c > 0) out.push_back(',');
    append_csv_field(out, result.columns[c].name, false);
  }
  out.append("\r\n");
  for (const auto& row : result.rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) out.push_back(',');
      // The text is empty for NULL as well as for empty text, so the flag has to carry the
      // difference.
      append_csv_field(out, row[c].is_null() ? std::string() : row[c].to_string(),
                       row[c].is_null());
    }
    out.append("\r\n");
  }
  return out;
}

std::string format_json(const vornlink::QueryResult& result) {
  std::string out = "[";
  for (std::size_t r = 0; r < result.rows.size(); ++r) {
    if (r > 0) out.push_back(',');
    out.push_back('{');
    const auto& row = result.rows[r];
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) out.push_back(',');
      // A row with more cells than there are columns gets empty names for the surplus instead of
      // reading past the end.
      vornlink::wire::append_json_string(
          out, c < result.columns.size() ? std::string_view(result.columns[c].name) : "");
      out.push_back(':');
      const vornlink::Cell::Variant& v = row[c].value();
      if (std::holds_alternative<std::monostate>(v)) {
        out.append("null");
      } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
        out.append(std::to_string(*i));
      } else if (const auto* d = std::get_if<double>(&v)) {
        append_json_number(out, *d);
      } else if (const auto* b = std::get_if<bool>(&v)) {
        out.append(*b ? "true" : "false");
      } else {
        // What remains must be a string: std::get throws for any other alternative, so a new cell
        // type needs its own branch above.
        vornlink::wire::append_json_string(out, std::get<std::string>(v));
      }
    }
    out.push_back('}');
  }
  out.append("]\n");
  return out;
}

}  // namespace vorndb::shell
