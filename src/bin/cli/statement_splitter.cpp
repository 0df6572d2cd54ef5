#include "bin/cli/statement_splitter.h"

#include <utf8proc.h>

#include <cstdint>
#include <utility>

namespace vorndb::shell {
namespace {

bool is_white_space(std::int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The code point at text[i] and its length; invalid bytes decode as -1 with length 1.
std::pair<std::int32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  std::int32_t cp = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                        static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<std::size_t>(n)};
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, n] = decode_at(text, i);
    if (!is_white_space(cp)) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  while (!text.empty()) {
    // Step back to the first byte of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [cp, n] = decode_at(text, start);
    if (start + n != text.size()) {
      // Not a well-formed last code point: only its final byte is examined (never white space).
      break;
    }
    if (!is_white_space(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

std::vector<SplitStatement> StatementSplitter::feed_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  ++lines_;
  std::vector<SplitStatement> done;
  // The line's own characters, then its line break; a line break inside the line (a recalled
  // history entry may hold one) is taken as one too.
  for (std::size_t i = 0; i <= line.size(); ++i) {
    const char c = i < line.size() ? line[i] : '\n';
    const char next = i + 1 < line.size() ? line[i + 1] : '\0';
    if (c == '\n' && i < line.size()) ++lines_;
    switch (state_) {
      case State::kCode:
        if (c == ';') {
          if (auto statement = take()) done.push_back(std::move(*statement));
        } else if (c == '\n') {
          append_space();
        } else if ((c == '-' && next == '-') || (c == '/' && next == '/')) {
          state_ = State::kLineComment;
          append_space();
          ++i;
        } else if (c == '/' && next == '*') {
          state_ = State::kBlockComment;
          append_space();
          open_comment_ = "/*";
          ++i;
        } else {
          if (c == '\'') state_ = State::kSingleQuote;
          if (c == '"') state_ = State::kDoubleQuote;
          append_code(c);
        }
        break;
      case State::kLineComment:
        if (c == '\n') state_ = State::kCode;
        break;
      case State::kBlockComment:
        if (c == '*' && next == '/') {
          state_ = State::kCode;
          open_comment_.clear();
          ++i;
        } else {
          open_comment_.push_back(c);
        }
        break;
      case State::kSingleQuote:
      case State::kDoubleQuote:
        text_.push_back(c);
        if (c == (state_ == State::kSingleQuote ? '\'' : '"')) state_ = State::kCode;
        break;
    }
  }
  return done;
}

void StatementSplitter::append_code(char c) {
  if (is_ascii_space(c) && (start_line_ == 0 || after_separator_)) return;
  if (start_line_ == 0) start_line_ = lines_;
  after_separator_ = false;
  text_.push_back(c);
}

void StatementSplitter::append_space() {
  if (start_line_ == 0) return;
  while (!text_.empty() && (text_.back() == ' ' || text_.back() == '\t')) text_.pop_back();
  text_.push_back(' ');
  after_separator_ = true;
}

std::optional<SplitStatement> StatementSplitter::take() {
  // An unterminated quote runs to the end: its last line break is part of it.
  const bool open_quote = state_ == State::kSingleQuote || state_ == State::kDoubleQuote;
  SplitStatement statement{std::string(open_quote ? trim_start(text_) : trim(text_)),
                           start_line_};
  after_separator_ = false;
  text_.clear();
  start_line_ = 0;
  if (statement.text.empty()) return std::nullopt;
  return statement;
}

std::optional<SplitStatement> StatementSplitter::finish() {
  // A block comment still open ends the input: it stays with the statement, so that the server
  // refuses the statement ("Unterminated block comment") instead of running what stands before
  // the comment ("DELETE FROM t /* WHERE id = 3" must not delete every row).
  if (state_ == State::kBlockComment && start_line_ != 0) text_.append(open_comment_);
  std::optional<SplitStatement> last = take();
  state_ = State::kCode;
  open_comment_.clear();
  return last;
}

void StatementSplitter::clear() {
  state_ = State::kCode;
  open_comment_.clear();
  after_separator_ = false;
  text_.clear();
  start_line_ = 0;
}

bool StatementSplitter::empty() const { return start_line_ == 0 && state_ == State::kCode; }

bool StatementSplitter::inside_quote_or_comment() const {
  return state_ == State::kSingleQuote || state_ == State::kDoubleQuote ||
         state_ == State::kBlockComment;
}

}  // namespace vorndb::shell
