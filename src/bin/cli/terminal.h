// Terminal side of the shell: colour decisions and ANSI styling, terminal width, and the sources
// of input lines (a plain stream, or libedit line editing with a history file).
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vorndb::shell {

// SGR parameter lists of the styles the shell uses.
namespace sgr {
inline constexpr std::string_view kBold = "1";
inline constexpr std::string_view kRed = "31";
inline constexpr std::string_view kGreen = "32";
inline constexpr std::string_view kYellow = "33";
inline constexpr std::string_view kBlue = "34";
inline constexpr std::string_view kBrightBlue = "94";
inline constexpr std::string_view kBoldRed = "1;31";
inline constexpr std::string_view kBoldGreen = "1;32";
inline constexpr std::string_view kBoldCyan = "1;36";
inline constexpr std::string_view kBoldBrightGreen = "1;92";
inline constexpr std::string_view kGrey = "38;2;100;100;100";
}  // namespace sgr

// Wraps texts in SGR escape sequences when colour is on, and leaves them alone otherwise.
class Painter {
 public:
  explicit Painter(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }
  // ESC "[" params "m" text ESC "[0m" when enabled; the text unchanged otherwise.
  std::string paint(std::string_view text, std::string_view params) const;

 private:
  bool enabled_;
};

// The inputs of the colour decision; a null pointer is an unset variable.
struct ColourEnvironment {
  bool stdout_is_terminal = false;
  const char* no_color = nullptr;
  const char* clicolor_force = nullptr;
  const char* clicolor = nullptr;
};

// Colour is forced by CLICOLOR_FORCE (set, not empty and not "0"); otherwise it is off when
// NO_COLOR is set and not empty, or CLICOLOR is "0"; otherwise it is on exactly when standard
// output is a terminal.
bool colour_enabled(const ColourEnvironment& env);

// The width in columns of the terminal on `fd`, or nothing when `fd` is not a terminal or the
// width is unknown.
std::optional<std::size_t> terminal_width(int fd);

// The height in rows of the terminal on `fd`, or nothing as terminal_width.
std::optional<std::size_t> terminal_height(int fd);

// Ctrl-C in an interactive shell: after install_interrupt_handler, SIGINT is ignored except while
// a line or a password is being read, where it only sets a flag and ends the read, so that the
// shell drops the line being typed instead of ending. A statement on its way is never broken
// off half-sent or half-read.
void install_interrupt_handler();
// Whether SIGINT arrived since the last call; clears the flag.
bool take_interrupt_signal();

// Shows `text` through the pager: $PAGER when set (not when set to the empty text), otherwise
// "less -FRX". False when no pager could show it (none wanted, or it could not be started), so
// the caller prints it itself.
bool show_in_pager(std::string_view text);

// Asks for a password on the terminal of standard input without echoing it: `prompt` on
// standard error, one line read. Nothing when standard input is not a terminal, or on Ctrl-C
// or the end of the input. The terminal's settings are restored in every case.
std::optional<std::string> read_password(std::string_view prompt);

// Where input lines come from. A null result is the end of the input, a read error or an
// interruption (take_interrupt tells which).
class LineSource {
 public:
  virtual ~LineSource() = default;
  // Shows `prompt` (which may hold SGR sequences) and reads one line, without its line break.
  virtual std::optional<std::string> read_line(std::string_view prompt) = 0;
  // Whether the last null result of read_line was Ctrl-C rather than the end of the input.
  virtual bool take_interrupt() { return false; }
  // A completed statement or local command, for the history of what was typed.
  virtual void add_history(std::string_view /*entry*/) {}
};

// Lines from a stream; the prompt is written to `out` and flushed before each read.
class StreamLineSource final : public LineSource {
 public:
  StreamLineSource(std::istream& in, std::ostream& out) : in_(in), out_(out) {}
  std::optional<std::string> read_line(std::string_view prompt) override;

 private:
  std::istream& in_;
  std::ostream& out_;
};

// A byte that belongs to a name or keyword being typed: ASCII letters, digits, "_", and every
// byte of a multi-byte character (names may hold them).
bool is_word_byte(char c);

// Whether `text` names a password: the word PASSWORD in any case, after the full upper-casing the
// server's lexer gives words (so "paſſword" counts too).
bool mentions_password(std::string_view text);

// Which typed lines the history keeps. A line that mentions a password (the word PASSWORD in
// any case) is never kept, and neither are the lines after it up to the one that ends its
// statement with ";", where the password itself may be. `keep` says whether to keep `line`
// and updates the state for the next one.
class HistoryFilter {
 public:
  bool keep(std::string_view line);

 private:
  bool in_secret_statement_ = false;
};

// The words that complete `prefix`, the word before the cursor, in the line `line`.
using Completer =
    std::function<std::vector<std::string>(std::string_view prefix, std::string_view line)>;

// Lines typed on the terminal through libedit (emacs key bindings, ~/.editrc), with a history
// that is loaded from `history_path` at the start and rewritten after every entry. An entry is
// a whole statement (however many lines it was typed on) or a local command. Entries that
// HistoryFilter refuses never enter the history, and are dropped from a loaded file (one
// written by an earlier version may hold them), which is then rewritten. The file is only ever
// created with mode 0600 and replaced atomically.
//
// Ctrl-C ends the read with nothing and take_interrupt true;
// Tab asks the completer: one word is put in place of the prefix, several are put in as far as
// they agree and listed below the line.
// Standard input and output must be terminals.
class EditLineSource final : public LineSource {
 public:
  // Null when libedit cannot be set up. An empty `history_path` keeps no history file.
  static std::unique_ptr<EditLineSource> open(std::string history_path,
                                              Completer completer = nullptr);
  ~EditLineSource() override;
  EditLineSource(const EditLineSource&) = delete;
  EditLineSource& operator=(const EditLineSource&) = delete;

  std::optional<std::string> read_line(std::string_view prompt) override;
  bool take_interrupt() override;
  void add_history(std::string_view entry) override;

  // libedit's handles and what its callbacks need (terminal.cpp).
  struct State;

 private:
  explicit EditLineSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// "$HOME/.vorndb_history", or empty when HOME is not set.
std::string default_history_path();

}  // namespace vorndb::shell
