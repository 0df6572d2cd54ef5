// Cuts typed or scripted SQL into statements the way the server's lexer reads the text.
//
// A statement ends at a ";" outside quotes and comments:
//   - '...' and "..." are quoted texts, each ending at the next quote character of its kind,
//     also across line breaks (a doubled quote inside, 'it''s', ends one text and opens the next
//     at once, so it needs no rule of its own);
//   - "--" and "//" start a comment that runs to the end of the line, "/*" one that runs to the
//     next "*/".
// Several statements on one line come out in order; a statement may span lines.
//
// The text of a statement, as it is sent, is its own text with every comment and every line
// break outside quotes (with the white space around it) made one space, trimmed, without the
// ";". Line breaks inside quotes are
// kept: they are part of the value. A statement that holds nothing (";" alone, ";;") is skipped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorndb::shell {

// Text with Unicode white space removed from both ends, or from the start only.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);

struct SplitStatement {
  std::string text;       // as sent: see above
  std::size_t line = 0;   // the 1-based input line its first character stands on
};

class StatementSplitter {
 public:
  // Feeds one line, without its line break (a CR before it is dropped). Returns the statements
  // the line completed.
  std::vector<SplitStatement> feed_line(std::string_view line);

  // The end of the input: the unfinished statement, when it holds more than white space and
  // comments. A block comment still open is kept at its end as typed, so that the server refuses
  // the statement. The splitter is empty afterwards.
  std::optional<SplitStatement> finish();

  // Drops the unfinished statement (Ctrl-C); line numbers go on counting.
  void clear();

  // Nothing but white space and comments is collected, and no quote or block comment is open.
  bool empty() const;
  // A quoted text or a block comment is open: the next line continues it.
  bool inside_quote_or_comment() const;
  // The number of lines fed so far.
  std::size_t lines_fed() const { return lines_; }

 private:
  enum class State { kCode, kSingleQuote, kDoubleQuote, kLineComment, kBlockComment };

  void append_code(char c);
  void append_space();
  std::optional<SplitStatement> take();

  State state_ = State::kCode;
  std::string text_;
  std::size_t lines_ = 0;
  std::size_t start_line_ = 0;  // 0 while the statement holds nothing
  // The text ends with the space a line break or comment became: white space that follows it
  // is dropped, so that lines join with exactly one space as they were typed.
  bool after_separator_ = false;
  std::string open_comment_;  // the block comment being read, as typed from its "/*"
};

}  // namespace vorndb::shell
