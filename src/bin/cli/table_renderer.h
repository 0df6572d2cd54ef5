// Box tables of result sets.
//
//   ┌────┬──────┐
//   │ id ┆ name │      header cells (bold cyan when colour is on)
//   ╞════╪══════╡
//   │ 1  ┆ a    │
//   ├╌╌╌╌┼╌╌╌╌╌╌┤      between data rows
//   │ 2  ┆ b    │
//   └────┴──────┘
//
// Every cell has one space of padding on each side and is left-aligned; a column is as wide as
// its widest cell line, measured in terminal columns (wide characters count two, combining
// characters none). A line feed inside a cell starts a new line of the cell. Other control
// characters are shown as visible symbols, so cell data can never move the cursor or send
// commands to the terminal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorndb::shell {

struct TableOptions {
  bool colour = false;
  // The terminal width in columns; when set, columns are narrowed and cell text is wrapped so
  // that every line fits, as far as one column per cell allows.
  std::optional<std::size_t> max_width;
};

// The table's lines joined by line feeds, without a final line feed. Rows may have fewer or
// more cells than there are headers: the table has as many columns as the longest of them, and
// missing cells are empty. No headers: no header row. No columns at all: the empty text.
std::string render_table(const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows,
                         const TableOptions& options);

// The same rows as records, one "name │ value" line per cell (a value's further lines follow
// under it), each record under a "-[ RECORD n ]" rule; without a final line feed. With a width,
// values wrap so that lines fit it where the names leave room.
//
//   -[ RECORD 1 ]-------
//   id   │ 1
//   name │ alice
std::string render_expanded(const std::vector<std::string>& headers,
                            const std::vector<std::vector<std::string>>& rows,
                            const TableOptions& options);

// A column narrowed below this width (or its header's, when wider) no longer reads well.
inline constexpr std::size_t kReadableColumnWidth = 8;

// Whether the table fits `max_width` columns with no column narrower than it can be read: its
// natural width, or its header's width and at least kReadableColumnWidth. A table that does not
// is better shown expanded than as slivers.
bool table_is_readable_within(const std::vector<std::string>& headers,
                              const std::vector<std::vector<std::string>>& rows,
                              std::size_t max_width);

// Text with control characters (other than line feed) made visible: C0 controls and DEL as their
// control pictures (U+2400 block), C1 controls and invalid bytes as U+FFFD. Whatever a value or
// a server's message holds, printed this way it can never move the cursor or send commands to
// the terminal.
std::string visible_text(std::string_view text);

// The number of terminal columns `text` occupies (invalid UTF-8 bytes count one each).
std::size_t display_width(std::string_view text);

}  // namespace vorndb::shell
