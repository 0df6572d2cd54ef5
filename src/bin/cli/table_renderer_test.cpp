/*
 * Checks the renderer mostly by comparing whole tables with the expected picture, so one wrong
 * space or border fails a test. Where the exact picture would be unwieldy, lines_of cuts the
 * output into lines that are checked for content or width. Empty options mean no colour and no
 * width limit, so those tables keep their natural size.
 */
#include "bin/cli/table_renderer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vorndb::shell {
namespace {

// The last line counts although a table ends without a line feed; empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(TableRenderer, DrawsSingleColumnTableExactly) {
  EXPECT_EQ(render_table({"Database"}, {{"system"}}, {}),
            "┌──────────┐\n"
            "│ Database │\n"
            "╞══════════╡\n"
            "│ system   │\n"
            "└──────────┘");
}

// The columns are 2 and 5 wide, set by "id" and "alice", and the empty cell is still padded to
// full width.
TEST(TableRenderer, DrawsInnerLinesAndRowRules) {
  EXPECT_EQ(render_table({"id", "name"}, {{"1", "alice"}, {"22", "b"}, {"3", ""}}, {}),
            "┌────┬───────┐\n"
            "│ id ┆ name  │\n"
            "╞════╪═══════╡\n"
            "│ 1  ┆ alice │\n"
            "├╌╌╌╌┼╌╌╌╌╌╌╌┤\n"
            "│ 22 ┆ b     │\n"
            "├╌╌╌╌┼╌╌╌╌╌╌╌┤\n"
            "│ 3  ┆       │\n"
            "└────┴───────┘");
}

TEST(TableRenderer, HeaderCellsAreBoldCyanWhenColourIsOn) {
  TableOptions options;
  options.colour = true;
  std::vector<std::string> lines = lines_of(render_table({"Database"}, {{"system"}}, options));
  // Top border, header, double rule, one row and bottom border.
  ASSERT_EQ(lines.size(), 5u);
  // The sequences enclose the text only; the padding spaces stay unstyled.
  EXPECT_EQ(lines[1], "│ \x1b[1;36mDatabase\x1b[0m │");
  EXPECT_EQ(lines[3], "│ system   │");
}

TEST(TableRenderer, RaggedRowsAndMissingHeaders) {
  // A row longer than the headers adds a column; shorter rows get empty cells.
  EXPECT_EQ(render_table({"a"}, {{"1", "2"}, {}}, {}),
            "┌───┬───┐\n"
            "│ a ┆   │\n"
            "╞═══╪═══╡\n"
            "│ 1 ┆ 2 │\n"
            "├╌╌╌┼╌╌╌┤\n"
            "│   ┆   │\n"
            "└───┴───┘");
  EXPECT_EQ(render_table({}, {{"x"}}, {}),
            "┌───┐\n"
            "│ x │\n"
            "└───┘");
  EXPECT_EQ(render_table({}, {}, {}), "");
}

// The column is 4 wide, as each of the two header characters takes two columns. The accented e is
// three bytes but one column, so three fill spaces and one of padding follow it.
TEST(TableRenderer, WideAndCombiningCharactersAlignByDisplayWidth) {
  EXPECT_EQ(render_table({"名前"}, {{"a"}, {"e\xCC\x81"}}, {}),
            "┌──────┐\n"
            "│ 名前 │\n"
            "╞══════╡\n"
            "│ a    │\n"
            "├╌╌╌╌╌╌┤\n"
            "│ e\xCC\x81    │\n"
            "└──────┘");
}

TEST(TableRenderer, CellLineBreaksAndControlCharacters) {
  // A line feed starts a new line of the cell; an escape character is shown, never sent.
  EXPECT_EQ(render_table({"v"}, {{"ab\ncd"}, {"\x1b[2J"}}, {}),
            "┌──────┐\n"
            "│ v    │\n"
            "╞══════╡\n"
            "│ ab   │\n"
            "│ cd   │\n"
            "├╌╌╌╌╌╌┤\n"
            "│ ␛[2J │\n"
            "└──────┘");
}

// The borders and padding take 7 of the 20 columns and the narrow column keeps 1, so 12 are left
// for the text. "alpha beta g" fills them, the cut backs up to the space, and "gamma delta" makes
// the second line.
TEST(TableRenderer, WrapsAtSpacesToFitTheWidth) {
  TableOptions options;
  options.max_width = 20;
  EXPECT_EQ(render_table({"k", "v"}, {{"1", "alpha beta gamma delta"}}, options),
            "┌───┬──────────────┐\n"
            "│ k ┆ v            │\n"
            "╞═══╪══════════════╡\n"
            "│ 1 ┆ alpha beta   │\n"
            "│   ┆ gamma delta  │\n"
            "└───┴──────────────┘");
}

// There is no space to break at, so the word is cut every 4 columns and the last piece has 2.
TEST(TableRenderer, CutsWordsLongerThanTheColumn) {
  TableOptions options;
  options.max_width = 8;  // 4 columns of content
  EXPECT_EQ(render_table({"w"}, {{"abcdefghij"}}, options),
            "┌──────┐\n"
            "│ w    │\n"
            "╞══════╡\n"
            "│ abcd │\n"
            "│ efgh │\n"
            "│ ij   │\n"
            "└──────┘");
}

TEST(TableRenderer, TableWiderThanTerminalFitsInFortyColumns) {
  const std::string text =
      "The quick brown fox jumps over the lazy dog while the database flushes its memory table";
  const std::string wide = "数据库表格的内容非常长需要换行显示才能放进终端窗口里面";
  std::vector<std::vector<std::string>> rows = {
      {"1", text, wide},
      {"2", "short", "x"},
  };
  TableOptions options;
  options.max_width = 40;
  std::string table = render_table({"id", "description", "notes"}, rows, options);
  std::vector<std::string> lines = lines_of(table);
  // Unwrapped, two rows under a header make exactly 7 lines.
  ASSERT_GT(lines.size(), 7u);  // cells were wrapped onto several lines
  std::size_t widest = 0;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_LE(display_width(line), 40u);
    widest = std::max(widest, display_width(line));
  }
  // Borders and padding take 10 columns, the id 2 and the two long columns 14 each, which makes
  // 40.
  EXPECT_GE(widest, 38u);  // the room is used, not wasted
  // Nothing is lost: every word of the long cell is still there.
  std::istringstream words(text);
  // This holds because no word is wider than its 14-column cell; a longer one would be cut and not
  // found.
  for (std::string word; words >> word;) EXPECT_NE(table.find(word), std::string::npos) << word;
  // Without a width the same table is drawn at full size.
  EXPECT_GT(display_width(lines_of(render_table({"id", "description", "notes"}, rows, {}))[0]),
            40u);
}

TEST(TableRenderer, DisplayWidthCountsTerminalColumns) {
  struct Case {
    std::string text;
    std::size_t want;
  };
  // The literal with the invalid byte is split, as \xFF would otherwise take the b as another hex
  // digit.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"数据", 4},
      {"e\xCC\x81", 1},         // e + combining acute accent
      {"\xF0\x9F\x98\x80", 2},  // emoji
      {"a\xFF"
       "b",
       3},  // an invalid byte counts one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_width(c.text), c.want);
  }
}

}  // namespace
}  // namespace vorndb::shell
