/*
 * Runs statements and local commands from a terminal, a script or the command line and prints the
 * answers. run reads lines, handles local commands itself and lets a StatementSplitter cut the
 * rest into statements for execute. That passes SQL to run_sql and SOURCE to run_script, which
 * comes back into run through run_text, one script_depth_ deeper. failed_ and connection_lost_
 * gather what went wrong until exit_status is asked. Tab completion queries through the same
 * execute_ and caches names until run_sql sees a statement that may change them.
 */
#include "bin/cli/shell.h"

#include <fcntl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

#include "bin/cli/table_renderer.h"
#include "sql/parser/lexer.h"

namespace vorndb::shell {
namespace {

// Deeper SOURCE nesting is taken for a script that sources itself.
constexpr int kMaxScriptDepth = 16;

// Folds A to Z alone, whatever the locale; bytes outside ASCII have to match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The size test comes first, so a prefix longer than the text is simply no match. An empty prefix
// matches everything.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

// Whether the upper-case form of `text` begins with "SOURCE".
bool begins_with_source(std::string_view text) {
  constexpr std::string_view kWord = "SOURCE";
  std::size_t i = 0;
  for (char want : kWord) {
    if (i >= text.size()) return false;
    std::int32_t cp = -1;
    utf8proc_ssize_t n =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                         static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // Comparing code points after upper-casing also accepts characters outside ASCII whose capital
    // is an ASCII letter, such as the long s (U+017F) for S. Those take more than one byte, hence
    // the step by n. Malformed UTF-8 gives a negative n and ends the match.
    if (n <= 0 || utf8proc_toupper(cp) != want) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

// Strips every repetition at both ends, not just one. The result points into the caller's text.
std::string_view trim_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// This is the GNU form of strerror_r, which returns the message and may leave buf untouched, so
// the returned pointer has to be used.
std::string errno_text(int err) {
  std::array<char, 256> buf{};
  return strerror_r(err, buf.data(), buf.size());
}

}  // namespace

// Appends to contents without clearing it, and after a failed read the part already read stays
// there. error is set when the result is false.
bool read_whole_file(const std::string& path, std::string& contents, std::string& error) {
  // O_CLOEXEC keeps the descriptor out of any program started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno_text(errno);
    return false;
  }
  std::array<char, 65536> buf{};
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      contents.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // The message is fetched before close, which may change errno. A directory typically gets
      // this far, since it can be opened for reading but not read.
      error = errno_text(errno);
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

namespace {

// The extra one is the row the cursor stands on after the last line feed: "a\nb\n" counts as 3.
std::size_t count_lines(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// The first word of a statement in upper case (ASCII), to tell which statements change the
// names tab completion offers.
std::string first_word_upper(std::string_view sql) {
  std::string word;
  for (char c : sql) {
    // Stops at the first byte that is not a letter, so text that opens with a blank or a comment
    // gives an empty word.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
    word.push_back(c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return word;
}

// Whether `line` holds `word` as a whole word (not inside a longer name).
bool names_word(std::string_view line, std::string_view word) {
  // An early hit may sit inside a longer name, so the search goes on one byte later. For "user" in
  // "users, user" the hit at 0 fails because of the s, and the one at 7 counts.
  for (std::size_t at = line.find(word); at != std::string_view::npos;
       at = line.find(word, at + 1)) {
    const bool starts = at == 0 || !is_word_byte(line[at - 1]);
    const bool ends = at + word.size() >= line.size() || !is_word_byte(line[at + word.size()]);
    if (starts && ends) return true;
  }
  return false;
}

// The name in the answer to USE: "Database changed to 'NAME'."
std::optional<std::string> database_of_use_answer(std::string_view message) {
  constexpr std::string_view kOpen = "Database changed to '";
  constexpr std::string_view kClose = "'.";
  // The size test matters because the two parts share a quotation mark: "Database changed to '."
  // has 22 characters and passes both other tests, but 22 - 21 - 2 would wrap around. With 'shop'
  // the length is 27, which leaves 4 for the name.
  if (!message.starts_with(kOpen) || !message.ends_with(kClose) ||
      message.size() < kOpen.size() + kClose.size()) {
    return std::nullopt;
  }
  return std::string(message.substr(kOpen.size(), message.size() - kOpen.size() - kClose.size()));
}

// An on/off/auto argument of a local command: the new setting, or nothing when the argument is
// not one of `allowed`. An empty argument toggles.
std::optional<std::string_view> setting_word(std::string_view arg,
                                             std::initializer_list<std::string_view> allowed) {
  // Returns the spelling from the list and not the one typed, so "ON" comes back as "on" and
  // callers can compare exactly. Toggling on an empty argument is done by the callers before they
  // ask.
  for (std::string_view a : allowed) {
    if (iequals_ascii(arg, a)) return a;
  }
  return std::nullopt;
}

}  // namespace

// Names that pass are pasted unquoted into DESCRIBE and USE, so nothing but a single identifier
// may get through. Comparing the token with the whole input also refuses blanks around the name.
bool is_plain_name(std::string_view text) {
  sql::LexReport report;
  std::vector<sql::Token> tokens = sql::tokenize(text, &report);
  return !report.first && tokens.size() == 2 && tokens[0].kind == sql::TokenKind::kIdent &&
         tokens[0].text == text;
}

// The streams are kept by reference and must outlive the shell. painter_ reads options_, since the
// parameter has been moved from by then, so options_ has to be declared before painter_ in the
// class.
Shell::Shell(std::ostream& out, std::ostream& err, ExecuteFunction execute, ShellOptions options)
    : out_(out),
      err_(err),
      execute_(std::move(execute)),
      options_(std::move(options)),
      painter_(options_.colour) {}

// Flushing out_ first keeps an error behind the output that came before it when both streams end
// in the same place.
std::ostream& Shell::error_stream() {
  out_.flush();
  return err_;
}

// A lost connection outranks failed statements: it also sets failed_, yet the status is 2.
int Shell::exit_status() const {
  if (connection_lost_) return 2;
  return failed_ ? 1 : 0;
}

std::string Shell::prompt(bool continuation) const {
  if (continuation) return painter_.paint("    -> ", sgr::kBoldGreen);
  std::string text = database_.empty() ? "vorndb> " : "vorndb:" + database_ + "> ";
  return painter_.paint(text, sgr::kBoldBrightGreen);
}

// An interactive shell builds prompts even while a script runs, so the source is given a stream
// that is thrown away.
RunEnd Shell::run_text(std::string_view text, std::string_view source_name) {
  std::istringstream in{std::string(text)};
  std::ostringstream no_prompts;
  StreamLineSource source(in, no_prompts);
  return run(source, source_name);
}

// options_.interactive stays true inside a script started by a person, so script_depth_ has to be
// asked as well to tell whether a line was typed. The splitter belongs to this call, which keeps
// an unfinished statement in a script from running into the text after its SOURCE.
RunEnd Shell::run(LineSource& input, std::string_view source_name) {
  StatementSplitter splitter;
  for (;;) {
    const std::string shown = options_.interactive ? prompt(!splitter.empty()) : std::string();
    std::optional<std::string> line = input.read_line(shown);
    if (!line) {
      // A missing line means either Ctrl-C or the end of input, and this call tells which.
      if (input.take_interrupt()) {
        splitter.clear();  // Ctrl-C: the statement being typed is dropped, the shell goes on
        continue;
      }
      // A person's unfinished statement is dropped; a script's last one runs.
      if (!options_.interactive || script_depth_ > 0) {
        // Lets the last statement of a script go without its semicolon.
        if (std::optional<SplitStatement> last = splitter.finish()) {
          if (!execute(*last, source_name) && options_.stop_on_error) return RunEnd::kStopped;
        }
      }
      out_.flush();
      return RunEnd::kEndOfInput;
    }
    // Inside a string or comment a line such as exit or \q is content, so no local command is
    // looked for.
    if (!splitter.inside_quote_or_comment()) {
      const std::string_view word = trim(*line);
      // A person's exit drops the statement being typed; in a script such a line in the middle
      // of a statement is part of it (a column named exit), never the end of the run.
      if ((iequals_ascii(word, "exit") || iequals_ascii(word, "quit") || word == "\\q") &&
          (splitter.empty() || (options_.interactive && script_depth_ == 0))) {
        if (options_.interactive && script_depth_ == 0) out_ << "Bye!\n";
        out_.flush();
        return RunEnd::kExit;
      }
      // Taken as a command between statements alone, because help could also be a name within one.
      if (splitter.empty() && (iequals_ascii(word, "help") || word == "\\?")) {
        input.add_history(word);
        out_ << help_text();
        // Lines handled here do not reach the splitter otherwise, and later error messages would
        // name too small a line number.
        splitter.feed_line("");  // counts the line
        continue;
      }
      if (word.starts_with('\\')) {
        input.add_history(word);
        const bool ok = meta_command(word, source_name, splitter.lines_fed() + 1);
        splitter.feed_line("");  // counts the line
        // At a terminal the person decides what to do next. Otherwise a lost connection ends the
        // run even when errors are to be passed over.
        if (!ok && !options_.interactive && (options_.stop_on_error || connection_lost_)) {
          return RunEnd::kStopped;
        }
        continue;
      }
    }
    // One line can finish several statements or none: "SELECT 1; SELECT 2;" gives two, run in
    // order.
    for (const SplitStatement& statement : splitter.feed_line(*line)) {
      // The semicolon is put back so that a recalled entry runs as it stands.
      input.add_history(statement.text + ";");
      if (!execute(statement, source_name) && !options_.interactive &&
          (options_.stop_on_error || connection_lost_)) {
        return RunEnd::kStopped;
      }
    }
  }
}

bool Shell::execute(const SplitStatement& statement, std::string_view source_name) {
  // Statements of a script are echoed because the person has not typed them and could not tell
  // which one an answer belongs to.
  if (options_.interactive && script_depth_ > 0) {
    // A statement that may hold a password is not echoed.
    const std::string shown = mentions_password(statement.text)
                                  ? std::string("(a statement with a password, not shown)")
                                  : visible_text(statement.text);
    out_ << painter_.paint("Running: " + shown, sgr::kGrey) << "\n";
  }
  // SOURCE is carried out by the shell and does not go to the server as SQL.
  if (begins_with_source(statement.text)) {
    return run_script(statement.text, source_name, statement.line);
  }
  return run_sql(statement.text, source_name, statement.line);
}

bool Shell::run_sql(const std::string& sql, std::string_view source_name, std::size_t line) {
  // A steady clock does not jump when the system time is set. The span covers the call alone,
  // without printing.
  const auto start = std::chrono::steady_clock::now();
  vornlink::Result<vornlink::QueryResult> answer = execute_(sql);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const bool ok = answer.ok();
  if (!ok) {
    const vornlink::VornDBError& error = answer.error();
    failed_ = true;
    // Nothing here clears this flag again, so one I/O error fixes the exit status at 2.
    if (error.kind() == vornlink::VornDBError::Kind::kIo) connection_lost_ = true;
    report_error(source_name, line,
                 error.kind() == vornlink::VornDBError::Kind::kServer ? error.text()
                                                                       : error.to_string());
  } else {
    const std::string word = first_word_upper(sql);
    // After these the cached tables and columns may be out of date, so the next completion asks
    // again.
    if (word == "CREATE" || word == "DROP" || word == "USE" || word == "RESTORE") forget_names();
    if (answer->kind == vornlink::QueryResult::Kind::kCompletion) {
      // The database shown in the prompt comes from the server's answer, so a USE that failed does
      // not change it.
      if (auto db = database_of_use_answer(answer->message)) database_ = std::move(*db);
    }
    print_result(*answer);
  }
  // Failed statements are timed as well. 12.3456 ms is shown as "Time: 12.346 ms".
  if (options_.timing) {
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), "Time: %.3f ms\n", ms);
    out_ << buf.data();
  }
  return ok;
}

void Shell::report_error(std::string_view source_name, std::size_t line, const std::string& text) {
  // The text may quote stored values ("Duplicate PK: ..."): shown, it can never drive the
  // terminal.
  std::ostream& err = error_stream();
  if (options_.interactive) {
    err << painter_.paint("ERROR:", sgr::kBoldRed) << " " << visible_text(text) << "\n";
  } else {
    err << "vorndb_cli:" << visible_text(source_name) << ":" << line << ": " << visible_text(text)
        << "\n";
  }
  err.flush();
}

void Shell::print_result(const vornlink::QueryResult& result) {
  if (result.kind == vornlink::QueryResult::Kind::kTable) {
    switch (options_.format) {
      case OutputFormat::kCsv: out_ << format_csv(result); break;
      case OutputFormat::kJson: out_ << format_json(result); break;
      case OutputFormat::kTable: print_table(result); break;
    }
    return;
  }
  // CSV and JSON output must hold nothing but data, so completion messages appear in table format
  // alone.
  if (options_.quiet || options_.format != OutputFormat::kTable || result.message.empty()) return;
  out_ << painter_.paint(visible_text(result.message), sgr::kGreen) << "\n";
}

void Shell::print_table(const vornlink::QueryResult& result) {
  // Returns before the row count, so an empty table prints this one line and no headers.
  if (result.rows.empty()) {
    out_ << painter_.paint("Empty set", sgr::kYellow) << "\n";
    return;
  }
  std::vector<std::string> headers;
  headers.reserve(result.columns.size());
  for (const vornlink::Column& c : result.columns) headers.push_back(c.name);
  std::vector<std::vector<std::string>> rows;
  rows.reserve(result.rows.size());
  for (const auto& row : result.rows) {
    std::vector<std::string> cells;
    cells.reserve(row.size());
    for (const vornlink::Cell& cell : row) cells.push_back(cell_display_text(cell));
    rows.push_back(std::move(cells));
  }
  TableOptions table_options;
  table_options.colour = options_.colour;
  // The width is asked for again with each table, so a resized terminal is taken into account.
  if (options_.width) table_options.max_width = options_.width();
  bool expanded = options_.expanded == ExpandedMode::kOn;
  // Automatic mode changes to records when the table would not be readable in the width. If no
  // width is known, the box table stays.
  if (options_.expanded == ExpandedMode::kAuto && table_options.max_width) {
    expanded = !table_is_readable_within(headers, rows, *table_options.max_width);
  }
  std::string text = expanded ? render_expanded(headers, rows, table_options)
                              : render_table(headers, rows, table_options);
  const std::size_t n = result.rows.size();
  // A single row reads "1 row in set", other counts "rows".
  text.append("\n")
      .append(painter_.paint(std::to_string(n), sgr::kBold))
      .append(n == 1 ? " row" : " rows")
      .append(" in set\n");
  emit(text);
}

// Long output goes through the pager when a person reads it on a terminal.
void Shell::emit(const std::string& text) {
  // The three callbacks may be empty, and calling an empty std::function throws, so each is tested
  // before use.
  if (options_.interactive && options_.pager && options_.height && options_.page) {
    std::optional<std::size_t> rows = options_.height();
    // With 24 terminal rows, text with 23 line feeds counts as 24 and is paged already, because
    // the line after it needs a row too.
    if (rows && count_lines(text) >= *rows) {
      // Earlier output has to be on the screen before the pager takes over. When page returns
      // false, the text is printed in the normal way below.
      out_.flush();
      if (options_.page(text)) return;
    }
  }
  out_ << text;
}

// Splits the line at the first blank or tab, so "\d  users;" becomes the command \d with the
// argument "users". The commands that need the server build a statement and hand it to run_sql,
// while the others change options_. The result is false when the command was refused or its
// statement failed.
bool Shell::meta_command(std::string_view line, std::string_view source_name, std::size_t line_no) {
  std::string_view command = line;
  std::string_view arg;
  if (std::size_t space = line.find_first_of(" \t"); space != std::string_view::npos) {
    command = line.substr(0, space);
    arg = trim(line.substr(space));
  }
  // People end these commands with a semicolon out of habit. The second trim handles "\c shop ;".
  if (!arg.empty() && arg.back() == ';') arg = trim(arg.substr(0, arg.size() - 1));
  // Returns false so that a branch can report and leave in one statement. A refused command counts
  // as a failure for the exit status.
  auto refuse = [&](const std::string& text) {
    failed_ = true;
    report_error(source_name, line_no, text);
    return false;
  };
  // Quiet silences the message and not the change, so the result is true either way.
  auto say = [&](std::string_view text) {
    if (!options_.quiet) out_ << text << "\n";
    return true;
  };
  if (command == "\\l" && arg.empty()) return run_sql("SHOW DATABASES", source_name, line_no);
  // \d has two meanings: alone it lists the tables, and with a name it falls through to the test
  // below.
  if ((command == "\\dt" || command == "\\d") && arg.empty()) {
    return run_sql("SHOW TABLES", source_name, line_no);
  }
  if (command == "\\d" || command == "\\c") {
    // An argument is required here, as the empty text is no identifier.
    if (!is_plain_name(arg)) {
      return refuse("\"" + std::string(arg) + "\" is not a name (letters, digits and _)");
    }
    return run_sql((command == "\\d" ? "DESCRIBE " : "USE ") + std::string(arg), source_name,
                   line_no);
  }
  // \timing and \pager: an on/off switch that no argument toggles.
  struct Switch {
    std::string_view command;
    bool* setting;
    std::string_view on;
    std::string_view off;
  };
  // setting points into options_, so the assignments below change the shell itself although the
  // list is temporary.
  for (const Switch& sw : {Switch{"\\timing", &options_.timing, "Timing is on.", "Timing is off."},
                           Switch{"\\pager", &options_.pager, "Pager is used for long output.",
                                  "Pager usage is off."}}) {
    if (command != sw.command) continue;
    if (arg.empty()) {
      *sw.setting = !*sw.setting;
    } else if (auto w = setting_word(arg, {"on", "off"})) {
      *sw.setting = *w == "on";
    } else {
      return refuse(std::string(sw.command) + " takes on or off");
    }
    return say(*sw.setting ? sw.on : sw.off);
  }
  if (command == "\\x") {
    // Without an argument, \x goes from automatic to on, and from on to off.
    if (arg.empty()) {
      options_.expanded =
          options_.expanded == ExpandedMode::kOn ? ExpandedMode::kOff : ExpandedMode::kOn;
    } else if (auto w = setting_word(arg, {"on", "off", "auto"})) {
      options_.expanded = *w == "on"    ? ExpandedMode::kOn
                          : *w == "off" ? ExpandedMode::kOff
                                        : ExpandedMode::kAuto;
    } else {
      return refuse("\\x takes on, off or auto");
    }
    return say(options_.expanded == ExpandedMode::kOn    ? "Expanded display is on."
               : options_.expanded == ExpandedMode::kOff ? "Expanded display is off."
                                                         : "Expanded display is used automatically.");
  }
  // Known commands with an argument they do not take, such as "\l shop", arrive here too.
  return refuse("Invalid command " + std::string(line) + ". Try \\? for help.");
}

// Reads the file named by a SOURCE statement and runs it as a nested script. The result is false
// when it could not be read, was stopped or had a failure, which lets the run around it stop in
// turn.
bool Shell::run_script(std::string_view statement, std::string_view source_name, std::size_t line) {
  std::size_t space = statement.find(' ');
  if (space == std::string_view::npos) {
    failed_ = true;
    if (options_.interactive) {
      error_stream() << painter_.paint("Usage: SOURCE 'path/to/file.sql';", sgr::kYellow) << "\n";
    } else {
      report_error(source_name, line, "Usage: SOURCE 'path/to/file.sql';");
    }
    return false;
  }
  // All that follows the first space is the path, so blanks within it survive. Outer blanks go
  // first, then single and then double quotation marks: " 'my file.sql'" becomes "my file.sql".
  std::string path(trim_char(trim_char(trim(statement.substr(space + 1)), '\''), '"'));
  if (options_.interactive) out_ << painter_.paint("Reading script:", sgr::kBlue) << " " << path << "\n";
  std::string text;
  std::string error;
  bool readable = false;
  // Tested before the file is opened. Sixteen scripts may be open within each other and the
  // seventeenth is refused, which ends a script that sources itself.
  if (script_depth_ >= kMaxScriptDepth) {
    error = "scripts nested more than " + std::to_string(kMaxScriptDepth) + " deep";
  } else {
    readable = read_whole_file(path, text, error);
  }
  if (!readable) {
    failed_ = true;
    if (options_.interactive) {
      error_stream() << painter_.paint("Failed to read file:", sgr::kRed) << " " << error << "\n";
    } else {
      report_error(source_name, line, "Failed to read file: " + path + ": " + error);
    }
    return false;
  }
  ++script_depth_;
  // failed_ is cleared for a moment to learn whether this script failed. Afterwards the earlier
  // value is merged back, so a good script neither reports an old failure as its own nor wipes it
  // from the exit status.
  const bool failed_before = failed_;
  failed_ = false;
  const RunEnd end = run_text(text, path);
  // An exit line in the script ends that script alone and is no failure; the run around it goes
  // on.
  const bool ok = !failed_ && end != RunEnd::kStopped;
  failed_ = failed_ || failed_before;
  --script_depth_;
  if (options_.interactive) {
    out_ << painter_.paint("Script execution finished.", sgr::kBlue) << "\n";
  }
  return ok;
}

// An unset tables_ means the server has not been asked, which differs from a list that is empty.
void Shell::forget_names() {
  tables_.reset();
  columns_.clear();
}

// Offers keywords, the tables of the current database and the columns of the tables that the line
// names. It may query the server while the person is typing, so names are fetched on first need
// and kept.
std::vector<std::string> Shell::complete(std::string_view prefix, std::string_view line) {
  std::vector<std::string> out;
  // Keywords in the case they are being typed in: lower case when the prefix has a lower-case
  // letter, upper case otherwise.
  const bool lower = std::any_of(prefix.begin(), prefix.end(),
                                 [](char c) { return c >= 'a' && c <= 'z'; });
  for (std::size_t i = 0; i < sql::kKeywordCount; ++i) {
    std::string name = sql::keyword_upper_name(static_cast<sql::Keyword>(i));
    if (!starts_with_ascii_ci(name, prefix)) continue;
    if (lower) {
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    out.push_back(std::move(name));
  }
  // A failed query gives an empty list and no message, and failed_ stays as it was: pressing Tab
  // must not disturb the line or the exit status.
  auto first_column = [&](const std::string& sql) {
    std::vector<std::string> names;
    vornlink::Result<vornlink::QueryResult> answer = execute_(sql);
    if (!answer || answer->kind != vornlink::QueryResult::Kind::kTable) return names;
    for (const auto& row : answer->rows) {
      if (!row.empty() && row[0].as_text() != nullptr) names.push_back(*row[0].as_text());
    }
    return names;
  };
  // Before a database is chosen there are no tables to list, so only keywords are offered and no
  // query is sent.
  if (!database_.empty()) {
    if (!tables_) tables_ = first_column("SHOW TABLES");
    for (const std::string& table : *tables_) {
      // Table and column names are matched in their exact case, unlike the keywords above.
      if (table.starts_with(prefix)) out.push_back(table);
      // The columns of the tables the line names.
      const bool named = names_word(line, table);
      // The name is about to be pasted into DESCRIBE, so one that would need quoting is passed
      // over.
      if (!named || !is_plain_name(table)) continue;
      auto it = std::find_if(columns_.begin(), columns_.end(),
                             [&](const auto& entry) { return entry.first == table; });
      if (it == columns_.end()) {
        columns_.emplace_back(table, first_column("DESCRIBE " + table));
        // Adding an entry may move the whole container, so the iterator has to be fetched anew.
        it = std::prev(columns_.end());
      }
      for (const std::string& column : it->second) {
        if (column.starts_with(prefix)) out.push_back(column);
      }
    }
  }
  // unique removes equal neighbours alone, so sorting has to come first. Duplicates are common,
  // for instance an id column in two tables on the same line.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Repeats by hand what run and meta_command accept, so a new local command has to be added here as
// well. In the raw string the backslashes stand for themselves.
std::string help_text() {
  return R"(Statements end with ";"; several may stand on one line and one may span lines.
Local commands:
  help, \?            this text
  \q, quit, exit      leave the shell
  \l                  list the databases            (SHOW DATABASES)
  \dt                 list the tables               (SHOW TABLES)
  \d NAME             describe a table              (DESCRIBE NAME)
  \c DB               use a database                (USE DB)
  \x [on|off|auto]    expanded display: one line per column and value
  \timing [on|off]    show how long each statement takes
  \pager [on|off]     show long results through $PAGER (or less -FRX)
  SOURCE 'file.sql';  run the statements of a file
Ctrl-C drops the statement being typed; Tab completes keywords, tables and columns.
NULL is shown as ∅. The SQL accepted is described in docs/guide.md.
)";
}

void write_banner(std::ostream& out, const Painter& painter) {
  const std::string separator = painter.paint(std::string(50, '-'), sgr::kBrightBlue);
  // Clears the screen and puts the cursor at the top left. This is written even when the painter
  // adds no colour, so the banner belongs on a terminal.
  out << "\x1b[2J\x1b[1;1H";
  out << separator << "\n";
  out << "  " << painter.paint("VornDB CLI", sgr::kBoldCyan) << " v12.5\n";
  out << "  Powered by vornlink\n";
  out << "  Type 'help' for commands or 'exit' to quit.\n";
  out << separator << "\n";
}

void write_connecting(std::ostream& out, std::string_view host, std::uint16_t port,
                      std::string_view user) {
  out << "Connecting to " << host << ":" << port << " as " << user << "... ";
  // The line is left open for the outcome, and without the flush it might stay invisible while the
  // connection is being made.
  out.flush();
}

// Completes the line that write_connecting left open.
void write_connected(std::ostream& out, const Painter& painter) {
  out << painter.paint("Success!", sgr::kBoldGreen) << "\n";
  out << "✓ Connected via TLS 1.3\n\n";
}

void write_connection_failed(std::ostream& err, const Painter& painter,
                             const vornlink::VornDBError& error) {
  // The first line feed ends the open "Connecting to" line, so the error starts on a line of its
  // own.
  err << "\n"
      << painter.paint("Connection Failed:", sgr::kBoldRed) << " " << error.to_string() << "\n";
}

}  // namespace vorndb::shell
