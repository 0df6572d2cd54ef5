// The shell: reads lines, cuts them into statements (statement_splitter.h), answers its local
// commands, sends statements through an execute function and prints the answers.
//
// The shell knows nothing about sockets or terminals: it reads lines from a LineSource, writes to
// two streams and sends statements through a std::function, so it runs the same against a real
// connection and against a fake one.
//
// Two modes:
//   - interactive (a person at a terminal): prompts, local help, "ERROR:" lines; a failed
//     statement never ends the input; an unfinished statement at the end of the input is
//     dropped.
//   - batch (a script, -c, -f, piped input): results only; each error on the error stream as
//     "vorndb_cli:SOURCE:LINE: TEXT"; the first failed statement ends the run unless told to go
//     on; an unfinished statement at the end of the input still runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bin/cli/result_format.h"
#include "bin/cli/statement_splitter.h"
#include "bin/cli/terminal.h"
#include "vornlink/vornlink.h"

namespace vorndb::shell {

// Sends one statement and returns the server's structured answer or the driver's error.
using ExecuteFunction =
    std::function<vornlink::Result<vornlink::QueryResult>(const std::string& sql)>;

enum class ExpandedMode { kOff, kOn, kAuto };

struct ShellOptions {
  bool colour = false;
  bool interactive = false;
  OutputFormat format = OutputFormat::kTable;
  // kAuto: expanded when a table does not fit the terminal readably (never without a width).
  ExpandedMode expanded = ExpandedMode::kAuto;
  bool quiet = false;          // no completion messages
  bool stop_on_error = true;   // batch mode only
  bool timing = false;
  bool pager = true;           // \pager; used only in interactive mode with a known height
  // The terminal's width and height, asked before each result is printed (the window may have
  // been resized); unset or returning nothing when standard output is not a terminal.
  std::function<std::optional<std::size_t>()> width;
  std::function<std::optional<std::size_t>()> height;
  // Shows a text through a pager; false when no pager showed it (it is then printed).
  std::function<bool(std::string_view text)> page;
};

enum class RunEnd {
  kEndOfInput,
  kExit,     // exit, quit or \q
  kStopped,  // a statement failed and the run stops there
};

class Shell {
 public:
  // `out` and `err` must outlive the shell.
  Shell(std::ostream& out, std::ostream& err, ExecuteFunction execute, ShellOptions options);

  // Reads `input` to its end or until exit; `source_name` names it in batch error lines ("-c",
  // "<stdin>" or a file's path).
  RunEnd run(LineSource& input, std::string_view source_name);

  // Runs the statements of a text (-c).
  RunEnd run_text(std::string_view text, std::string_view source_name);

  // Sends one statement and prints its answer; false when it failed.
  bool execute(const SplitStatement& statement, std::string_view source_name);

  // 0: every statement succeeded; 1: one failed; 2: the connection was lost.
  int exit_status() const;
  // A source of statements could not be read: the run counts as failed.
  void mark_failed() { failed_ = true; }

  // The database statements run in, as far as the shell saw it chosen ("" before any).
  const std::string& database() const { return database_; }
  void set_database(std::string name) { database_ = std::move(name); }

  // Tab completion: the words that complete `prefix` (the word before the cursor) in `line`:
  // keywords (in the case the prefix is typed in), the current database's tables and the
  // columns of the tables the line names. The lists of tables and columns are fetched from the
  // server when first needed and kept until a statement may have changed them.
  std::vector<std::string> complete(std::string_view prefix, std::string_view line);

  ShellOptions& options() { return options_; }

 private:
  // Standard output is flushed first so that both streams keep their order when they end up in
  // the same place.
  std::ostream& error_stream();
  void report_error(std::string_view source_name, std::size_t line, const std::string& text);
  // A line beginning with a backslash; false when it failed.
  bool meta_command(std::string_view line, std::string_view source_name, std::size_t line_no);
  bool run_script(std::string_view statement, std::string_view source_name, std::size_t line);
  bool run_sql(const std::string& sql, std::string_view source_name, std::size_t line);
  void print_result(const vornlink::QueryResult& result);
  void print_table(const vornlink::QueryResult& result);
  void emit(const std::string& text);
  std::string prompt(bool continuation) const;
  void forget_names();

  std::ostream& out_;
  std::ostream& err_;
  ExecuteFunction execute_;
  ShellOptions options_;
  Painter painter_;
  std::string database_;
  bool failed_ = false;
  bool connection_lost_ = false;
  int script_depth_ = 0;

  // Tab completion's lists, fetched on demand.
  std::optional<std::vector<std::string>> tables_;
  std::vector<std::pair<std::string, std::vector<std::string>>> columns_;  // per table
};

// The screen clear and the banner, up to its closing separator line.
void write_banner(std::ostream& out, const Painter& painter);
// "Connecting to 127.0.0.1:8888 as admin... " (no line break), flushed.
void write_connecting(std::ostream& out, std::string_view host, std::uint16_t port,
                      std::string_view user);
void write_connected(std::ostream& out, const Painter& painter);
void write_connection_failed(std::ostream& err, const Painter& painter,
                             const vornlink::VornDBError& error);

// The text of help and \?.
std::string help_text();

// The whole file, or false with the system's description of why it cannot be read (a directory
// included).
bool read_whole_file(const std::string& path, std::string& contents, std::string& error);

// Whether `text` is one name as the server reads names (one identifier, nothing else), so that
// it can stand in a statement the shell builds without changing what the statement does.
bool is_plain_name(std::string_view text);

}  // namespace vorndb::shell
