/*
 * Draws result rows as terminal text, either as a box table or as one record per row. Cell text
 * first goes through visible_text, which leaves no control character but the line feed, and is
 * then split at line feeds. Widths are measured on clusters, in terminal columns rather than
 * bytes, and they decide both the column sizes and where wrap may cut. The table needs every cell
 * sanitized and measured before anything is drawn, because the top border already depends on the
 * final widths.
 */
#include "bin/cli/table_renderer.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>

#include "bin/cli/terminal.h"

namespace vorndb::shell {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes the code point at text[i]; an invalid byte reads as U+FFFD of length 1.
std::size_t next_code_point(std::string_view text, std::size_t i, std::int32_t& cp, bool& valid) {
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                        static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  // utf8proc returns a negative code for bytes that are not UTF-8 and 0 when there is nothing to
  // read, so callers have to keep i below text.size().
  valid = n > 0;
  if (!valid) {
    cp = 0xFFFD;
    // Stepping by one byte keeps the callers' loops moving; a three-byte character cut off after
    // two bytes reads as two invalid ones.
    return 1;
  }
  return static_cast<std::size_t>(n);
}

std::size_t char_width(std::int32_t cp) {
  int w = utf8proc_charwidth(cp);
  return w > 0 ? static_cast<std::size_t>(w) : 0;
}

void append_code_point(std::string& out, std::int32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

// Works on decoded code points, so a C1 control written as two bytes of UTF-8 is caught as well as
// a raw one. A second call leaves the result unchanged.
std::string visible_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::int32_t cp = 0;
    bool valid = true;
    std::size_t n = next_code_point(text, i, cp, valid);
    if (!valid) {
      out.append(kReplacement);
    } else if ((cp < 0x20 && cp != '\n') || cp == 0x7F) {
      // The pictures follow the order of the codes, so ESC, 0x1B, becomes U+241B. DEL lies outside
      // that run and needs its own value.
      append_code_point(out, cp == 0x7F ? 0x2421 : 0x2400 + cp);
    } else if (cp >= 0x80 && cp <= 0x9F) {
      out.append(kReplacement);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

// One printed character: a code point with the zero-width code points that follow it.
struct Cluster {
  std::size_t begin;  // byte offsets in the line
  std::size_t end;
  std::size_t width;
};

// The clusters cover the line without gaps, so slicing between their offsets never splits a
// character.
std::vector<Cluster> clusters_of(std::string_view line) {
  std::vector<Cluster> out;
  std::size_t i = 0;
  while (i < line.size()) {
    std::int32_t cp = 0;
    bool valid = true;
    std::size_t n = next_code_point(line, i, cp, valid);
    std::size_t w = valid ? char_width(cp) : 1;
    // A zero-width code point with nothing before it becomes a cluster of its own, of width 0. An
    // e with a combining accent gives one cluster of three bytes and width 1.
    if (w == 0 && !out.empty()) {
      out.back().end = i + n;
    } else {
      out.push_back({i, i + n, w});
    }
    i += n;
  }
  return out;
}

// One byte is enough, since in UTF-8 the byte 0x20 never occurs inside another character.
bool is_space(std::string_view line, const Cluster& c) { return line[c.begin] == ' '; }

// Breaks one line into pieces of at most `width` columns, at spaces where possible; a word longer
// than the width is cut, and a character wider than the width stands alone.
std::vector<std::string> wrap(std::string_view line, std::size_t width) {
  std::vector<Cluster> cs = clusters_of(line);
  std::size_t total = 0;
  for (const Cluster& c : cs) total += c.width;
  if (total <= width) return {std::string(line)};

  std::vector<std::string> out;
  std::size_t k = 0;
  while (k < cs.size()) {
    // Only later pieces skip leading spaces, so that the line's own indentation is kept where it
    // fits.
    if (!out.empty()) {
      while (k < cs.size() && is_space(line, cs[k])) ++k;
      if (k == cs.size()) break;
    }
    std::size_t used = 0;
    std::size_t j = k;
    while (j < cs.size() && used + cs[j].width <= width) used += cs[j++].width;
    if (j == cs.size()) {
      out.emplace_back(line.substr(cs[k].begin));
      break;
    }
    if (j == k) {
      // Not even the first cluster fits, so it is taken anyway; otherwise k would never advance
      // and the loop would not end.
      j = k + 1;
    } else if (!is_space(line, cs[j])) {
      // The cut would fall inside a word, so back up to just after the last space in the piece. If
      // there is none, j stays and the word is cut at the full width.
      std::size_t space = j;
      while (space > k && !is_space(line, cs[space - 1])) --space;
      if (space > k) j = space;
    }
    // Spaces before the break are trimmed. A piece made only of spaces leaves e at k and becomes
    // an empty line.
    std::size_t e = j;
    while (e > k && is_space(line, cs[e - 1])) --e;
    out.emplace_back(e > k ? line.substr(cs[k].begin, cs[e - 1].end - cs[k].begin) : "");
    k = j;
  }
  if (out.empty()) out.emplace_back();
  return out;
}

// Gives at least one piece: empty text yields one empty line, and a final line feed yields an
// empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Column content widths that fit `available` columns: columns narrower than an even share keep
// their width, and the rest share what is left evenly. No column gets less than `minimum`.
std::vector<std::size_t> fit_widths(const std::vector<std::size_t>& natural,
                                    const std::vector<std::size_t>& minimum,
                                    std::size_t available) {
  std::vector<std::size_t> widths(natural.size(), 0);
  std::vector<std::size_t> open;
  for (std::size_t c = 0; c < natural.size(); ++c) open.push_back(c);
  std::size_t remaining = available;
  for (bool fixed = true; fixed && !open.empty();) {
    fixed = false;
    // A column that keeps its natural width leaves room over, which raises the share, so passes
    // repeat until none is fixed. With natural widths 1 and 22 and 13 available, the share is 6
    // and the first column takes 1; the next pass offers 12 and the second column stays open.
    std::size_t share = remaining / open.size();
    for (auto it = open.begin(); it != open.end();) {
      if (natural[*it] <= share) {
        widths[*it] = natural[*it];
        // Cannot go below zero: the share is fixed during a pass, and the open columns' shares add
        // up to no more than what remained at its start.
        remaining -= natural[*it];
        it = open.erase(it);
        fixed = true;
      } else {
        ++it;
      }
    }
  }
  if (!open.empty()) {
    std::size_t share = remaining / open.size();
    std::size_t extra = remaining % open.size();
    // The remainder goes out one column at a time from the left, so 11 over two open columns
    // becomes 6 and 5.
    for (std::size_t c : open) widths[c] = share + (extra > 0 ? (--extra, 1) : 0);
  }
  // The minimum wins over the available room, so the sum may exceed `available`.
  for (std::size_t c = 0; c < widths.size(); ++c) widths[c] = std::max(widths[c], minimum[c]);
  return widths;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (const Cluster& c : clusters_of(text)) width += c.width;
  return width;
}

std::string render_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows,
                         const TableOptions& options) {
  std::size_t ncols = headers.size();
  for (const auto& row : rows) ncols = std::max(ncols, row.size());
  if (ncols == 0) return {};

  // Every cell as its sanitized lines; row 0 is the header row when there are headers.
  using Cell = std::vector<std::string>;
  std::vector<std::vector<Cell>> table;
  auto add_row = [&](const std::vector<std::string>& cells) {
    // Sized to ncols, so a short row already has its missing cells; the loop below gives each one
    // empty line. Without that, a row with no cells would have height 0 and print nothing.
    std::vector<Cell> row(ncols);
    for (std::size_t c = 0; c < cells.size(); ++c) {
      std::string clean = visible_text(cells[c]);
      for (std::string_view line : split_lines(clean)) row[c].emplace_back(line);
    }
    for (Cell& cell : row) {
      if (cell.empty()) cell.emplace_back();
    }
    table.push_back(std::move(row));
  };
  const bool has_header = !headers.empty();
  if (has_header) add_row(headers);
  for (const auto& row : rows) add_row(row);

  std::vector<std::size_t> natural(ncols, 0);
  std::vector<std::size_t> minimum(ncols, 0);
  for (const auto& row : table) {
    for (std::size_t c = 0; c < ncols; ++c) {
      for (const std::string& line : row[c]) {
        natural[c] = std::max(natural[c], display_width(line));
        // The widest single character, below which wrap could not keep its pieces inside the
        // column.
        for (const Cluster& cl : clusters_of(line)) minimum[c] = std::max(minimum[c], cl.width);
      }
    }
  }
  std::vector<std::size_t> widths = natural;
  // Each column costs a border and two spaces, and the left edge one more border, so two columns
  // cost 7.
  const std::size_t overhead = 3 * ncols + 1;  // the borders and the padding
  if (options.max_width) {
    std::size_t total = overhead;
    for (std::size_t w : natural) total += w;
    if (total > *options.max_width) {
      // The test keeps the unsigned subtraction from wrapping round when the borders alone fill
      // the terminal.
      std::size_t available = *options.max_width > overhead ? *options.max_width - overhead : 0;
      widths = fit_widths(natural, minimum, available);
    }
  }

  const Painter painter(options.colour);
  std::string out;
  // Writes no line feed itself; one goes in front of every line but the first, which leaves none
  // at the end.
  auto rule = [&](std::string_view left, std::string_view fill, std::string_view cross,
                  std::string_view right) {
    out.append(left);
    for (std::size_t c = 0; c < ncols; ++c) {
      out.append(repeat(fill, widths[c] + 2));
      out.append(c + 1 < ncols ? cross : right);
    }
  };
  auto print_row = [&](const std::vector<Cell>& row, bool header) {
    std::vector<std::vector<std::string>> wrapped(ncols);
    std::size_t height = 0;
    for (std::size_t c = 0; c < ncols; ++c) {
      for (const std::string& line : row[c]) {
        if (display_width(line) <= widths[c]) {
          wrapped[c].push_back(line);
        } else {
          for (std::string& piece : wrap(line, widths[c])) wrapped[c].push_back(std::move(piece));
        }
      }
      height = std::max(height, wrapped[c].size());
    }
    for (std::size_t i = 0; i < height; ++i) {
      out.append("\n│");
      for (std::size_t c = 0; c < ncols; ++c) {
        std::string_view text = i < wrapped[c].size() ? wrapped[c][i] : std::string_view();
        // Measured before painting, since the escape sequences would count as columns and spoil
        // the padding.
        std::size_t w = display_width(text);
        out.push_back(' ');
        if (header && !text.empty()) {
          out.append(painter.paint(text, sgr::kBoldCyan));
        } else {
          out.append(text);
        }
        out.append(widths[c] > w ? widths[c] - w : 0, ' ');
        out.push_back(' ');
        out.append(c + 1 < ncols ? "┆" : "│");
      }
    }
  };

  rule("┌", "─", "┬", "┐");
  std::size_t first_data = 0;
  if (has_header) {
    print_row(table[0], true);
    first_data = 1;
    // With headers but no rows, the bottom border follows the header directly.
    if (table.size() > 1) {
      out.push_back('\n');
      rule("╞", "═", "╪", "╡");
    }
  }
  for (std::size_t r = first_data; r < table.size(); ++r) {
    if (r > first_data) {
      out.push_back('\n');
      rule("├", "╌", "┼", "┤");
    }
    print_row(table[r], false);
  }
  out.push_back('\n');
  rule("└", "─", "┴", "┘");
  return out;
}

namespace {

// The widest line of `text` once sanitized, in terminal columns.
std::size_t widest_line(const std::string& text) {
  std::size_t widest = 0;
  for (std::string_view line : split_lines(visible_text(text))) {
    widest = std::max(widest, display_width(line));
  }
  return widest;
}

}  // namespace

bool table_is_readable_within(const std::vector<std::string>& headers,
                              const std::vector<std::vector<std::string>>& rows,
                              std::size_t max_width) {
  std::size_t ncols = headers.size();
  for (const auto& row : rows) ncols = std::max(ncols, row.size());
  std::vector<std::size_t> natural(ncols, 0);
  for (std::size_t c = 0; c < headers.size(); ++c) natural[c] = widest_line(headers[c]);
  std::vector<std::size_t> header_width = natural;
  header_width.resize(ncols, 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      natural[c] = std::max(natural[c], widest_line(row[c]));
    }
  }
  std::size_t needed = 3 * ncols + 1;
  for (std::size_t c = 0; c < ncols; ++c) {
    // A natural width of 22 under a header of 1 needs 8 columns, while a natural width of 3 needs
    // only 3.
    needed += std::min(natural[c], std::max(header_width[c], kReadableColumnWidth));
  }
  return needed <= max_width;
}

std::string render_expanded(const std::vector<std::string>& headers,
                            const std::vector<std::vector<std::string>>& rows,
                            const TableOptions& options) {
  std::vector<std::string> names;
  std::size_t name_width = 0;
  for (const std::string& h : headers) {
    names.push_back(visible_text(h));
    name_width = std::max(name_width, widest_line(h));
  }
  // The values wrap at the terminal's edge, as far as the names leave room.
  std::optional<std::size_t> value_width;
  // The 3 columns are the space, the bar and the space between name and value. When the names
  // leave no room, value_width stays unset and values are not wrapped; otherwise it is at least 1.
  if (options.max_width && *options.max_width > name_width + 3) {
    value_width = *options.max_width - name_width - 3;
  }
  std::size_t value_widest = 0;
  for (const auto& row : rows) {
    for (const std::string& cell : row) value_widest = std::max(value_widest, widest_line(cell));
  }
  if (value_width) value_widest = std::min(value_widest, *value_width);
  const Painter painter(options.colour);
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string title = "-[ RECORD " + std::to_string(r + 1) + " ]";
    // The rule reaches as far as the widest line, or the title and two dashes.
    std::size_t rule = std::max(name_width + 3 + value_widest, display_width(title) + 2);
    // Never shorter than the title, or the subtraction below would wrap round. Names 4 wide and
    // values 5 wide give 12, so the title's 13 columns plus 2 win and the rule is 15 long.
    if (options.max_width) rule = std::min(rule, std::max(*options.max_width, display_width(title)));
    if (r > 0) out.push_back('\n');
    out.append(title).append(repeat("-", rule - display_width(title)));
    const std::vector<std::string>& row = rows[r];
    // Runs to the longer of the two: a value beyond the headers gets an empty name, and a header
    // beyond the row an empty value.
    for (std::size_t c = 0; c < std::max(row.size(), names.size()); ++c) {
      std::string name = c < names.size() ? names[c] : std::string();
      std::string value = c < row.size() ? visible_text(row[c]) : std::string();
      std::vector<std::string> lines;
      for (std::string_view line : split_lines(value)) {
        if (value_width && display_width(line) > *value_width) {
          for (std::string& piece : wrap(line, *value_width)) lines.push_back(std::move(piece));
        } else {
          lines.emplace_back(line);
        }
      }
      // There is at least one line here, so an empty value still prints its name and bar.
      for (std::size_t i = 0; i < lines.size(); ++i) {
        out.push_back('\n');
        std::string_view shown = i == 0 ? std::string_view(name) : std::string_view();
        out.append(i == 0 && !shown.empty() ? painter.paint(shown, sgr::kBoldCyan) : "");
        out.append(name_width - display_width(shown), ' ');
        out.append(" │");
        if (!lines[i].empty()) out.append(" ").append(lines[i]);
      }
    }
  }
  return out;
}

}  // namespace vorndb::shell
