/*
 * Drives the shell end to end without a server or a terminal, then checks the terminal helpers it
 * relies on. Most tests put input into a ShellHarness, which feeds it to a real Shell, answers
 * each statement from a map and collects what was sent, printed and reported. Tests that need
 * Ctrl-C or the history use a ScriptedSource in place of plain text input. The harness builds its
 * Shell on first use from a copy of the options, so options are set before the first run. Script
 * and history-file tests work in a temporary directory named after the process and remove it at
 * the end.
 */
#include "bin/cli/shell.h"

#include <gtest/gtest.h>
#include <histedit.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bin/cli/terminal.h"

namespace vorndb::shell {
namespace {

using vornlink::Cell;
using vornlink::QueryResult;
using vornlink::VornDBError;

// Builds an answer that carries only a message; columns and rows stay empty.
QueryResult completion(std::string message) {
  QueryResult r;
  r.kind = QueryResult::Kind::kCompletion;
  r.message = std::move(message);
  return r;
}

// Builds a table answer. Both arguments are taken by value, so their contents can be moved out.
// Each column is declared TEXT, even where a test puts integer cells under it.
QueryResult table(std::vector<std::string> names, std::vector<std::vector<Cell>> rows) {
  QueryResult r;
  r.kind = QueryResult::Kind::kTable;
  for (std::string& n : names) r.columns.push_back({std::move(n), "TEXT"});
  r.rows = std::move(rows);
  return r;
}

// Wraps the value in the cell's variant explicitly. A default-made Cell() is the NULL of these
// tests, drawn as ∅, and differs from text("NULL").
Cell text(std::string s) { return Cell(Cell::Variant(std::move(s))); }
Cell integer(std::int64_t v) { return Cell(Cell::Variant(v)); }

const QueryResult kOneRowTable = table({"Database"}, {{text("system")}});
// The drawing of kOneRowTable without the row count, which callers append ("1 row in set"),
// because the shell prints the count after the table.
const std::string kOneRowDrawn =
    "┌──────────┐\n"
    "│ Database │\n"
    "╞══════════╡\n"
    "│ system   │\n"
    "└──────────┘\n";

// Lines from a list; an entry of nullopt stands for Ctrl-C. Records the history entries.
class ScriptedSource final : public LineSource {
 public:
  explicit ScriptedSource(std::vector<std::optional<std::string>> lines)
      : lines_(lines.begin(), lines.end()) {}
  std::optional<std::string> read_line(std::string_view prompt) override {
    // The prompt is recorded before the list is checked, so the read that finds the end of the
    // input counts too: five entries give six prompts.
    prompts.emplace_back(prompt);
    // The end of the list and Ctrl-C both return nullopt; only take_interrupt() tells them apart.
    // This path leaves the flag alone, so an interrupt not yet taken would still be reported here.
    if (lines_.empty()) return std::nullopt;
    std::optional<std::string> line = std::move(lines_.front());
    lines_.pop_front();
    // Set on each read that takes an entry, so a normal line also clears an interrupt nobody asked
    // about.
    interrupted_ = !line.has_value();
    return line;
  }
  // Reads and clears the flag, so one Ctrl-C is reported once and the next nullopt can count as
  // the end of the input.
  bool take_interrupt() override {
    const bool was = interrupted_;
    interrupted_ = false;
    return was;
  }
  void add_history(std::string_view entry) override { history.emplace_back(entry); }

  std::vector<std::string> prompts;
  std::vector<std::string> history;

 private:
  std::deque<std::optional<std::string>> lines_;
  bool interrupted_ = false;
};

// A shell over in-memory streams whose server answers from a table (default "Query OK.") and
// records every statement it receives.
class ShellHarness {
 public:
  explicit ShellHarness(bool interactive = false, bool colour = false) {
    options_.interactive = interactive;
    options_.colour = colour;
  }

  // Keyed by the statement exactly as the shell sends it: without the semicolon or comments, and
  // with its lines joined by a space. "USE shop" matches the typed "USE shop;", while a key with
  // the semicolon would never be found and the default answer would be given.
  std::map<std::string, vornlink::Result<QueryResult>> answers;
  // Filled before the answer is looked up, so a statement that fails is listed as well.
  std::vector<std::string> sent;

  // These are the harness's own options, copied into the Shell when it is created. A change made
  // after the first shell() or run() does not reach it; later changes go through
  // shell().options().
  ShellOptions& options() { return options_; }

  // Created late so that a test can adjust options() first, then kept, so that the database, the
  // failure flag and the completion lists carry over from one run to the next.
  Shell& shell() {
    if (!shell_) shell_.emplace(out_, err_, execute_function(), options_);
    return *shell_;
  }

  // Feeds the text through a StreamLineSource. Output from several runs adds up in the same
  // streams.
  RunEnd run(const std::string& input, std::string_view source = "<stdin>") {
    std::istringstream in(input);
    std::ostringstream prompts;
    // Interactive prompts go into out_, where tests see them in order with the results. Batch
    // prompts go to a local stream that is dropped, so they can't disturb comparisons of out().
    StreamLineSource source_lines(in, options_.interactive ? out_ : prompts);
    return shell().run(source_lines, source);
  }

  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  ExecuteFunction execute_function() {
    // Captures the harness itself, so answers added after the shell exists still count, and the
    // harness must stay in place as long as its shell is used.
    return [this](const std::string& sql) -> vornlink::Result<QueryResult> {
      sent.push_back(sql);
      auto it = answers.find(sql);
      if (it != answers.end()) return it->second;
      return completion("Query OK.");
    };
  }

  std::ostringstream out_;
  std::ostringstream err_;
  ShellOptions options_;
  std::optional<Shell> shell_;
};

// What is sent for what is typed: statements end at ";" outside quotes and comments, in batch
// mode and interactively alike.
TEST(Shell, CutsInputIntoStatements) {
  // Each input runs twice in fresh harnesses, as a script and as typed text. The two lists differ
  // only where the modes do: a bare exit inside a statement, and an unfinished statement at the
  // end.
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> batch;        // sent when the input is a script
    std::vector<std::string> interactive;  // sent when a person types it
  };
  // In a script, "SELECT\nexit\n" never meets a semicolon, so both lines join into "SELECT exit",
  // which the end of the input sends. Typed, the same exit leaves the shell and nothing is sent.
  const Case cases[] = {
      {"semicolon on its own line", "SELECT 1\n;\n", {"SELECT 1"}, {"SELECT 1"}},
      {"lines joined by a space", "SELECT *\n   FROM t;\n", {"SELECT * FROM t"},
       {"SELECT * FROM t"}},
      {"comment line inside a statement", "SELECT\n  -- note\n1;\n", {"SELECT 1"}, {"SELECT 1"}},
      {"comment after the semicolon", "SELECT 1; -- note\n", {"SELECT 1"}, {"SELECT 1"}},
      {"several statements on a line", "SELECT 1; SELECT 2;SELECT 3;\n",
       {"SELECT 1", "SELECT 2", "SELECT 3"}, {"SELECT 1", "SELECT 2", "SELECT 3"}},
      {"semicolon inside quotes", "INSERT INTO t VALUES ('a;b', \"c;d\");\n",
       {"INSERT INTO t VALUES ('a;b', \"c;d\")"}, {"INSERT INTO t VALUES ('a;b', \"c;d\")"}},
      {"line break inside quotes kept", "INSERT INTO t VALUES ('one\ntwo');\n",
       {"INSERT INTO t VALUES ('one\ntwo')"}, {"INSERT INTO t VALUES ('one\ntwo')"}},
      {"semicolon inside a block comment", "SELECT /* a; b */ 1;\n", {"SELECT 1"}, {"SELECT 1"}},
      {"every trailing semicolon removed", "SELECT 1;;\n", {"SELECT 1"}, {"SELECT 1"}},
      {"blank lines and white space ignored", "\n   \n\tSELECT 2;  \r\n", {"SELECT 2"},
       {"SELECT 2"}},
      {"a single dash is not a comment", "- x;\n", {"- x"}, {"- x"}},
      {"exit with a semicolon is a statement", "exit;\n", {"exit"}, {"exit"}},
      {"exit ends the input", "SELECT 1;\nExIt\nSELECT 2;\n", {"SELECT 1"}, {"SELECT 1"}},
      {"quit and \\q too", "SELECT 1;\nquit\nSELECT 2;\n\\q\n", {"SELECT 1"}, {"SELECT 1"}},
      {"exit inside quotes is text", "SELECT '\nexit\n';\n", {"SELECT '\nexit\n'"},
       {"SELECT '\nexit\n'"}},
      // A person's exit drops the statement being typed; in a script it is part of it.
      {"exit inside a statement", "SELECT\nexit\n", {"SELECT exit"}, {}},
      {"quit inside a statement", "SELECT a,\n  quit\nFROM t;\nSELECT 2;\n",
       {"SELECT a, quit FROM t", "SELECT 2"}, {}},
      {"unfinished statement at the end", "SELECT 1;\nSELECT 2", {"SELECT 1", "SELECT 2"},
       {"SELECT 1"}},
      {"help is answered, not sent", "help\nSELECT 1;\n", {"SELECT 1"}, {"SELECT 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellHarness batch;
    batch.run(c.input);
    EXPECT_EQ(batch.sent, c.batch);
    ShellHarness person(/*interactive=*/true);
    person.run(c.input);
    EXPECT_EQ(person.sent, c.interactive);
  }
}

TEST(Shell, PromptsFollowTheStatementAndTheDatabase) {
  ShellHarness h(/*interactive=*/true);
  h.answers.emplace("USE shop", completion("Database changed to 'shop'."));
  // Typed text isn't echoed into out(), so "SELECT 1" and ";" leave two prompts side by side
  // before the answer. The new name shows from the first prompt after USE succeeds, and a line
  // break inside quotes gets the same continuation prompt as one outside.
  EXPECT_EQ(h.run("SELECT 1\n;\nUSE shop;\nSELECT '\n';\nEXIT\n"), RunEnd::kExit);
  EXPECT_EQ(h.out(),
            "vorndb>     -> Query OK.\n"
            "vorndb> Database changed to 'shop'.\n"
            "vorndb:shop>     -> Query OK.\n"
            "vorndb:shop> Bye!\n");
  EXPECT_EQ(h.err(), "");
  EXPECT_EQ(h.shell().database(), "shop");
}

// Runs each answer in both modes. Results are the same text in either; only prompts and the form
// of errors differ. A server error is printed with its own text, while a driver error gets its
// kind in front, as in "IO Error: ".
TEST(Shell, PrintsEachKindOfAnswer) {
  struct Case {
    const char* name;
    vornlink::Result<QueryResult> answer;
    std::string out;
    std::string interactive_err;
    std::string batch_err;
  };
  // Control characters come out as their visible Unicode pictures: the escape byte as U+241B and
  // the bell as U+2407. The rest of a sequence, such as "[2J", stays as ordinary text.
  const Case cases[] = {
      {"message", completion("Query OK. 1 row affected."), "Query OK. 1 row affected.\n", "", ""},
      {"one-row table", kOneRowTable, kOneRowDrawn + "1 row in set\n", "", ""},
      {"three-row table", table({"x"}, {{text("a")}, {text("b")}, {text("c")}}),
       "┌───┐\n│ x │\n╞═══╡\n│ a │\n├╌╌╌┤\n│ b │\n├╌╌╌┤\n│ c │\n└───┘\n3 rows in set\n", "",
       ""},
      {"NULL apart from the text NULL", table({"a", "b"}, {{Cell(), text("NULL")}}),
       "┌───┬──────┐\n│ a ┆ b    │\n╞═══╪══════╡\n│ ∅ ┆ NULL │\n└───┴──────┘\n1 row in set\n", "",
       ""},
      {"empty table", table({"Database"}, {}), "Empty set\n", "", ""},
      {"server error", VornDBError(VornDBError::Kind::kServer, "Error: Table 't' not found", "42P01"),
       "", "ERROR: Error: Table 't' not found\n",
       "vorndb_cli:<stdin>:2: Error: Table 't' not found\n"},
      {"driver error", VornDBError(VornDBError::Kind::kIo, "unexpected end of file"), "",
       "ERROR: IO Error: unexpected end of file\n",
       "vorndb_cli:<stdin>:2: IO Error: unexpected end of file\n"},
      // A stored value quoted in a message can never drive the terminal.
      {"escape sequence in an error",
       VornDBError(VornDBError::Kind::kServer, "Duplicate PK: \x1b[2J", "23505"), "",
       "ERROR: Duplicate PK: \u241b[2J\n", "vorndb_cli:<stdin>:2: Duplicate PK: \u241b[2J\n"},
      {"escape sequence in a message", completion("Inserted \x07\x1b]0;x"),
       "Inserted \u2407\u241b]0;x\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellHarness person(/*interactive=*/true);
    person.answers.emplace("Q", c.answer);
    person.run("\nQ;\n");
    EXPECT_EQ(person.out(), "vorndb> vorndb> " + c.out + "vorndb> ");
    EXPECT_EQ(person.err(), c.interactive_err);
    ShellHarness batch;
    batch.answers.emplace("Q", c.answer);
    batch.run("\nQ;\n");
    EXPECT_EQ(batch.out(), c.out);
    EXPECT_EQ(batch.err(), c.batch_err);
  }
}

TEST(Shell, BatchStopsAtTheFirstFailureUnlessToldToGoOn) {
  const auto failing = VornDBError(VornDBError::Kind::kServer, "Error: no", "42000");
  ShellHarness stop;
  stop.answers.emplace("B", failing);
  // B starts on the third line, after a blank one and two spaces, and the error names that line. C
  // stands on the same line but is not sent, so stopping takes effect between statements and not
  // between lines.
  EXPECT_EQ(stop.run("A;\n\n  B; C;\nD;\n", "load.sql"), RunEnd::kStopped);
  EXPECT_EQ(stop.sent, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(stop.err(), "vorndb_cli:load.sql:3: Error: no\n");
  EXPECT_EQ(stop.shell().exit_status(), 1);

  ShellHarness go_on;
  go_on.options().stop_on_error = false;
  go_on.answers.emplace("B", failing);
  // Going on changes how the run ends but not the verdict: the input is read to its end, yet the
  // exit status is still 1.
  EXPECT_EQ(go_on.run("A;\nB;\nC;\n"), RunEnd::kEndOfInput);
  EXPECT_EQ(go_on.sent, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(go_on.shell().exit_status(), 1);

  // A lost connection ends the run whatever was asked; the status says so.
  ShellHarness lost;
  lost.options().stop_on_error = false;
  // A kIo error counts as a lost connection, unlike the kServer error above. It overrides
  // stop_on_error = false and gives status 2 instead of 1.
  lost.answers.emplace("B", VornDBError(VornDBError::Kind::kIo, "Connection reset"));
  EXPECT_EQ(lost.run("A;\nB;\nC;\n"), RunEnd::kStopped);
  EXPECT_EQ(lost.shell().exit_status(), 2);

  // A person's session goes on after any failure.
  ShellHarness person(/*interactive=*/true);
  person.answers.emplace("B", failing);
  EXPECT_EQ(person.run("A;\nB;\nC;\n"), RunEnd::kEndOfInput);
  EXPECT_EQ(person.sent, (std::vector<std::string>{"A", "B", "C"}));

  ShellHarness clean;
  clean.run("A;\n");
  EXPECT_EQ(clean.shell().exit_status(), 0);

  // Lines answered locally still count: the failure is named on its own line.
  ShellHarness counted;
  counted.answers.emplace("B", failing);
  counted.run("help\n\\x\nB;\n");
  EXPECT_EQ(counted.err(), "vorndb_cli:<stdin>:3: Error: no\n");
}

// Runs in batch mode, so the local commands work in scripts too and their failures take the batch
// error form. What reaches the server is the statement each command stands for.
TEST(Shell, LocalCommands) {
  struct Case {
    const char* line;
    std::vector<std::string> sent;
    std::string out;
    std::string err;
  };
  // A bare \timing or \x switches the setting: timing starts off and expanded display starts
  // automatic, so both report "on". One trailing semicolon after a name is dropped, but anything
  // more makes it no single name.
  const Case cases[] = {
      {"\\l", {"SHOW DATABASES"}, "Query OK.\n", ""},
      {"\\dt", {"SHOW TABLES"}, "Query OK.\n", ""},
      {"\\d", {"SHOW TABLES"}, "Query OK.\n", ""},
      {"\\d users", {"DESCRIBE users"}, "Query OK.\n", ""},
      {"\\c shop;", {"USE shop"}, "Query OK.\n", ""},
      // A name that would change the statement is refused before anything is sent.
      {"\\c shop; DROP DATABASE x", {}, "",
       "vorndb_cli:<stdin>:1: \"shop; DROP DATABASE x\" is not a name (letters, digits and _)\n"},
      {"\\d 'users'", {}, "",
       "vorndb_cli:<stdin>:1: \"'users'\" is not a name (letters, digits and _)\n"},
      {"\\timing", {}, "Timing is on.\n", ""},
      {"\\x", {}, "Expanded display is on.\n", ""},
      {"\\x auto", {}, "Expanded display is used automatically.\n", ""},
      {"\\pager off", {}, "Pager usage is off.\n", ""},
      {"\\x sideways", {}, "", "vorndb_cli:<stdin>:1: \\x takes on, off or auto\n"},
      {"\\nope", {}, "", "vorndb_cli:<stdin>:1: Invalid command \\nope. Try \\? for help.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ShellHarness h;
    h.run(std::string(c.line) + "\n");
    EXPECT_EQ(h.sent, c.sent);
    EXPECT_EQ(h.out(), c.out);
    EXPECT_EQ(h.err(), c.err);
  }
  // A local command between the lines of a statement leaves the statement alone.
  ShellHarness between;
  // The command runs at once while "SELECT *" waits for its end. If it were taken as statement
  // text or cleared what was typed so far, the sent statement would differ.
  between.run("SELECT *\n\\x\nFROM t;\n");
  EXPECT_EQ(between.sent, std::vector<std::string>{"SELECT * FROM t"});
  // help and \? need no server.
  ShellHarness help(/*interactive=*/true);
  help.run("help\n\\?\n");
  EXPECT_EQ(help.out(), "vorndb> " + help_text() + "vorndb> " + help_text() + "vorndb> ");
  EXPECT_TRUE(help.sent.empty());
}

// The measured times vary from run to run, so the test checks the text around them and counts the
// lines instead of comparing the whole output.
TEST(Shell, TimingFollowsEachStatement) {
  ShellHarness h;
  h.answers.emplace("B", VornDBError(VornDBError::Kind::kServer, "Error: no", "42000"));
  h.options().stop_on_error = false;
  h.run("\\timing on\nA;\nB;\n\\timing off\nC;\n");
  const std::string out = h.out();
  ASSERT_TRUE(out.starts_with("Timing is on.\nQuery OK.\nTime: ")) << out;
  // One line for the success, one for the failure, none once timing is off.
  std::size_t lines = 0;
  // Steps one character past each match to find the next. "Timing is on." doesn't match, because
  // the search text is "Time: " with its colon. A and B are timed and C is not, which gives two.
  for (std::size_t at = out.find("Time: "); at != std::string::npos; at = out.find("Time: ", at + 1)) {
    ++lines;
    EXPECT_NE(out.find(" ms\n", at), std::string::npos);
  }
  EXPECT_EQ(lines, 2u);
  EXPECT_TRUE(out.ends_with("Timing is off.\nQuery OK.\n")) << out;
}

TEST(Shell, CtrlCDropsTheStatementBeingTyped) {
  ShellHarness h(/*interactive=*/true);
  // The first Ctrl-C comes in the middle of a statement: "SELECT *" and "FROM t" are dropped and
  // the prompt returns to "vorndb> ". The second comes at an empty prompt and only brings a new
  // one. The run ends when the list is used up.
  ScriptedSource source({"SELECT *", "FROM t", std::nullopt, "SELECT 2;", std::nullopt});
  EXPECT_EQ(h.shell().run(source, "<stdin>"), RunEnd::kEndOfInput);
  EXPECT_EQ(h.sent, std::vector<std::string>{"SELECT 2"});
  EXPECT_EQ(source.prompts,
            (std::vector<std::string>{"vorndb> ", "    -> ", "    -> ", "vorndb> ", "vorndb> ",
                                      "vorndb> "}));
}

TEST(Shell, HistoryKeepsWholeStatementsAndCommands) {
  ShellHarness h(/*interactive=*/true);
  // A statement typed over three lines becomes one entry, with its comment removed and its
  // semicolon kept. SELECT 2 shares a line with the end of the first statement but gets an entry
  // of its own, so recalling one doesn't bring back the other.
  ScriptedSource source({"SELECT *", "  FROM t -- all of it", "WHERE id = 1; SELECT 2;", "\\x",
                         "help"});
  h.shell().run(source, "<stdin>");
  EXPECT_EQ(source.history, (std::vector<std::string>{"SELECT * FROM t WHERE id = 1;",
                                                      "SELECT 2;", "\\x", "help"}));
}

// Only some parts are styled: the prompt, the message, column names, the number in the row count
// and the "ERROR:" label. Borders, cell values and the error text stay plain, and each style is
// closed before the text after it.
TEST(Shell, ColourWrapsStyledTexts) {
  ShellHarness h(/*interactive=*/true, /*colour=*/true);
  h.answers.emplace("A", completion("Query OK."));
  h.answers.emplace("B", kOneRowTable);
  h.answers.emplace("C", VornDBError(VornDBError::Kind::kProtocol, "Not connected"));
  h.run("A;\nB;\nC;\n");
  const std::string prompt = "\x1b[1;92mvorndb> \x1b[0m";
  EXPECT_EQ(h.out(), prompt + "\x1b[32mQuery OK.\x1b[0m\n" + prompt +
                         "┌──────────┐\n│ \x1b[1;36mDatabase\x1b[0m │\n╞══════════╡\n"
                         "│ system   │\n└──────────┘\n\x1b[1m1\x1b[0m row in set\n" +
                         prompt + prompt);
  EXPECT_EQ(h.err(), "\x1b[1;31mERROR:\x1b[0m Protocol Error: Not connected\n");
}

// A table too wide to read on the terminal is shown as records; one that fits stays a table.
TEST(Shell, ExpandedDisplay) {
  std::vector<std::string> names;
  std::vector<Cell> cells;
  // Makes 21 columns, column_0 to column_20. Their names alone take 10 × 8 + 11 × 9 = 179
  // characters, so the table can't fit 100 columns on single lines even before borders are added.
  for (int i = 0; i < 21; ++i) {
    names.push_back("column_" + std::to_string(i));
    cells.push_back(integer(i));
  }
  const QueryResult wide = table(names, {cells});
  const QueryResult narrow = table({"id", "name"}, {{integer(1), Cell()}});
  struct Case {
    const char* name;
    ExpandedMode mode;
    std::optional<std::size_t> width;
    const QueryResult* result;
    bool expanded;
  };
  const Case cases[] = {
      {"auto, wide table on 100 columns", ExpandedMode::kAuto, 100, &wide, true},
      {"auto, narrow table", ExpandedMode::kAuto, 100, &narrow, false},
      {"auto without a terminal", ExpandedMode::kAuto, std::nullopt, &wide, false},
      {"off", ExpandedMode::kOff, 100, &wide, false},
      {"on", ExpandedMode::kOn, std::nullopt, &narrow, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellHarness h;
    h.options().expanded = c.mode;
    // Without a width the function stays unset, as when output is not a terminal; automatic mode
    // then keeps the table however wide it is.
    if (c.width) h.options().width = [w = *c.width] { return std::optional<std::size_t>(w); };
    h.answers.emplace("Q", *c.result);
    h.run("Q;\n");
    EXPECT_EQ(h.out().starts_with("-[ RECORD 1 ]"), c.expanded) << h.out();
  }
  ShellHarness on;
  on.options().expanded = ExpandedMode::kOn;
  // The second record holds a line break in its value. The continuation line leaves the name blank
  // but keeps the "│", so the value stays in its column. NULL is drawn as ∅ here as in tables.
  on.answers.emplace("Q", table({"id", "name"}, {{integer(1), Cell()}, {integer(2), text("a\nb")}}));
  on.run("Q;\n");
  EXPECT_EQ(on.out(),
            "-[ RECORD 1 ]--\n"
            "id   │ 1\n"
            "name │ ∅\n"
            "-[ RECORD 2 ]--\n"
            "id   │ 2\n"
            "name │ a\n"
            "     │ b\n"
            "2 rows in set\n");
}

// Paging needs all of these at once: an interactive shell, the pager option on, output taller than
// the screen, and a pager that accepts the text. Each case but the first takes away one of them.
TEST(Shell, LongOutputGoesThroughThePagerOnlyForAPerson) {
  // Five rows draw as 13 lines: four for the frame and header, five rows and four separators
  // between them. With the row count that makes 14, which is more than a height of 10 and less
  // than 40.
  const QueryResult five = table({"x"}, {{integer(1)}, {integer(2)}, {integer(3)}, {integer(4)},
                                          {integer(5)}});
  struct Case {
    const char* name;
    bool interactive;
    bool pager;
    std::size_t height;
    bool page_accepts;
    bool paged;
  };
  const Case cases[] = {
      {"taller than the screen", true, true, 10, true, true},
      {"fits the screen", true, true, 40, true, false},
      {"pager off", true, false, 10, true, false},
      {"batch", false, true, 10, true, false},
      {"pager could not start: printed", true, true, 10, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellHarness h(c.interactive);
    std::string paged;
    h.options().pager = c.pager;
    h.options().height = [hh = c.height] { return std::optional<std::size_t>(hh); };
    // Keeps the text only when it accepts it, so an empty `paged` means nothing was shown, whether
    // the shell never asked or was refused.
    h.options().page = [&](std::string_view text) {
      if (c.page_accepts) paged = text;
      return c.page_accepts;
    };
    h.answers.emplace("Q", five);
    h.run("Q;\n");
    EXPECT_EQ(!paged.empty(), c.paged);
    // Whatever the pager did not show is printed.
    EXPECT_EQ(h.out().find("5 rows in set") != std::string::npos, !c.paged);
  }
}

// Follows one shell through its completion lists: what is offered, and when the server is asked.
// Candidates come back in one sorted list, with keywords and names mixed.
TEST(Shell, CompletesKeywordsTablesAndTheColumnsOfNamedTables) {
  ShellHarness h;
  h.answers.emplace("SHOW TABLES", table({"Tables"}, {{text("orders")}, {text("owners")}}));
  h.answers.emplace("DESCRIBE orders", table({"Field", "Type"}, {{text("id"), text("INT")},
                                                                 {text("owner_id"), text("INT")}}));
  Shell& shell = h.shell();
  // No database chosen: keywords only, in the case they are typed in.
  EXPECT_EQ(shell.complete("SEL", "SEL"), std::vector<std::string>{"SELECT"});
  // Nothing has been sent so far: without a database there are no tables to ask about, so
  // completion makes no request.
  EXPECT_EQ(shell.complete("sel", "sel"), std::vector<std::string>{"select"});
  EXPECT_TRUE(h.sent.empty());
  shell.set_database("shop");
  // The line names no known table ("o" is only the word being typed), so this fetches the list of
  // tables but describes none.
  EXPECT_EQ(shell.complete("o", "SELECT * FROM o"),
            (std::vector<std::string>{"offset", "on", "or", "order", "orders", "outer", "owners"}));
  // The line names orders, so its columns are fetched and owner_id joins the table owners. The
  // column id is fetched too, but doesn't begin with "own".
  EXPECT_EQ(shell.complete("own", "SELECT own FROM orders"),
            (std::vector<std::string>{"owner_id", "owners"}));
  // The lists are fetched once, then kept until a statement may change them.
  EXPECT_EQ(h.sent, (std::vector<std::string>{"SHOW TABLES", "DESCRIBE orders"}));
  shell.complete("o", "SELECT own FROM orders");
  EXPECT_EQ(h.sent.size(), 2u);
  // CREATE TABLE may change the tables, so it drops the kept lists. The next completion has to ask
  // again, which makes SHOW TABLES the last statement sent.
  h.run("CREATE TABLE x (id INT);\n");
  shell.complete("o", "o");
  EXPECT_EQ(h.sent.back(), "SHOW TABLES");
}

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    // Tests within one process share the name, so each removes the directory when it ends.
    dir_ = std::filesystem::temp_directory_path() /
           ("vorndb_shell_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    std::filesystem::path p = dir_ / name;
    // Binary mode keeps "\r\n" as written on any platform. The temporary stream closes at the end
    // of this line, so the file is complete before its path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  std::filesystem::path dir_;
};

// The script mixes both kinds of line ends, starts with a comment, has a stray semicolon and
// leaves its last statement open. The comment and the stray semicolon send nothing. The open
// statement still runs although the shell is interactive, because a script file is read by script
// rules. The blank in the file name makes the quotes necessary.
TEST_F(ScriptTest, RunsEveryStatementIncludingTheLastWithoutSemicolon) {
  std::string path = write("my file.sql",
                           "-- set up\r\n"
                           "CREATE TABLE t (id Int);\r\n"
                           "INSERT INTO t\r\n"
                           "   VALUES (1);\n"
                           ";\n"
                           "INSERT INTO t VALUES ('a;b');\n"
                           "SELECT * FROM t\n");
  ShellHarness h(/*interactive=*/true);
  h.answers.emplace("SELECT * FROM t", kOneRowTable);
  h.run("source '" + path + "';\n");
  EXPECT_EQ(h.sent, (std::vector<std::string>{"CREATE TABLE t (id Int)", "INSERT INTO t VALUES (1)",
                                              "INSERT INTO t VALUES ('a;b')", "SELECT * FROM t"}));
  EXPECT_EQ(h.out(), "vorndb> Reading script: " + path +
                         "\n"
                         "Running: CREATE TABLE t (id Int)\nQuery OK.\n"
                         "Running: INSERT INTO t VALUES (1)\nQuery OK.\n"
                         "Running: INSERT INTO t VALUES ('a;b')\nQuery OK.\n"
                         "Running: SELECT * FROM t\n" +
                         kOneRowDrawn +
                         "1 row in set\n"
                         "Script execution finished.\n"
                         "vorndb> ");
  EXPECT_EQ(h.err(), "");
}

// Only the "Running:" line is held back. The statement itself still goes to the server, so both
// statements count as sent.
TEST_F(ScriptTest, StatementsWithAPasswordAreNotEchoed) {
  std::string path = write("users.sql", "CREATE USER bob PASSWORD 'hunter2';\nSELECT 1;\n");
  ShellHarness h(/*interactive=*/true);
  h.run("SOURCE " + path + ";\n");
  EXPECT_EQ(h.sent.size(), 2u);
  EXPECT_EQ(h.out().find("hunter2"), std::string::npos) << h.out();
  EXPECT_NE(h.out().find("Running: (a statement with a password, not shown)\n"), std::string::npos);
  EXPECT_NE(h.out().find("Running: SELECT 1\n"), std::string::npos);
}

// The same file must be found with no quotes, with either kind, with doubled quotes and with one
// kind inside the other, whatever blanks surround the path. The file's single statement has no
// semicolon and still runs.
TEST_F(ScriptTest, PathQuotingRules) {
  std::string path = write("s.sql", "SELECT 1");
  const std::string forms[] = {
      "SOURCE " + path + ";",           "SOURCE '" + path + "';",     "SOURCE \"" + path + "\";",
      "SOURCE    ''" + path + "''   ;", "SOURCE '\"" + path + "\"';",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    ShellHarness h;
    h.run(form + "\n");
    EXPECT_EQ(h.sent, std::vector<std::string>{"SELECT 1"});
    EXPECT_EQ(h.err(), "");
  }
}

TEST_F(ScriptTest, UsageAndUnreadableFileAreReported) {
  // Three bad SOURCE lines come before one good statement: no path, a file that doesn't exist, and
  // a directory. A person gets all three messages and SELECT 9 still runs; a batch run ends at the
  // first.
  const std::string input = "SOURCE;\nsource " + (dir_ / "missing.sql").string() + ";\nSOURCE " +
                            dir_.string() + ";\nSELECT 9;\n";
  ShellHarness person(/*interactive=*/true);
  person.run(input);
  EXPECT_EQ(person.err(),
            "Usage: SOURCE 'path/to/file.sql';\n"
            "Failed to read file: No such file or directory\n"
            "Failed to read file: Is a directory\n");
  EXPECT_EQ(person.sent, std::vector<std::string>{"SELECT 9"});
  // A script stops at the first of them.
  ShellHarness batch;
  EXPECT_EQ(batch.run(input), RunEnd::kStopped);
  EXPECT_EQ(batch.err(), "vorndb_cli:<stdin>:1: Usage: SOURCE 'path/to/file.sql';\n");
  EXPECT_TRUE(batch.sent.empty());
}

TEST_F(ScriptTest, FailuresNameTheScriptAndLineAndAScriptThatSourcesItselfEnds) {
  std::string inner = write("inner.sql", "A;\n\nB;\nC;\n");
  ShellHarness h;
  h.answers.emplace("B", VornDBError(VornDBError::Kind::kServer, "Error: no", "42000"));
  EXPECT_EQ(h.run("SOURCE " + inner + ";\nD;\n"), RunEnd::kStopped);
  EXPECT_EQ(h.sent, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(h.err(), "vorndb_cli:" + inner + ":3: Error: no\n");

  // The script needs its own path in its text before write() returns it, so the path is put
  // together here by hand. Each level sends SELECT 1 before going one deeper, which makes the
  // number of statements sent equal to the number of levels that ran.
  std::string loop = write("loop.sql", "SELECT 1;\nSOURCE " + (dir_ / "loop.sql").string() + ";\n");
  ShellHarness looping(/*interactive=*/true);
  looping.run("SOURCE " + loop + ";\n");
  EXPECT_EQ(looping.sent.size(), 16u);  // the first call and fifteen nested ones
  EXPECT_NE(looping.err().find("nested more than 16 deep"), std::string::npos) << looping.err();
}

// The banner clears the screen even with a painter that adds no colour. The connecting line is
// left open so that "Success!" lands on it; on failure the message starts with a line break to
// leave that open line.
TEST(Shell, BannerAndConnectionLines) {
  std::ostringstream out;
  std::ostringstream err;
  const Painter plain(false);
  write_banner(out, plain);
  write_connecting(out, "127.0.0.1", 8888, "admin");
  write_connected(out, plain);
  const std::string separator(50, '-');
  EXPECT_EQ(out.str(), "\x1b[2J\x1b[1;1H" + separator +
                           "\n"
                           "  VornDB CLI v12.5\n"
                           "  Powered by vornlink\n"
                           "  Type 'help' for commands or 'exit' to quit.\n" +
                           separator +
                           "\n"
                           "Connecting to 127.0.0.1:8888 as admin... Success!\n"
                           "✓ Connected via TLS 1.3\n\n");
  write_connection_failed(err, plain, VornDBError(VornDBError::Kind::kAuth, "Err: Auth Failed"));
  EXPECT_EQ(err.str(), "\nConnection Failed: Authentication Error: Err: Auth Failed\n");
}

TEST(Shell, PlainNamesAreSingleIdentifiers) {
  for (const char* name : {"shop", "t_1", "Ünïcode", "_x"}) EXPECT_TRUE(is_plain_name(name)) << name;
  for (const char* name : {"", "a b", "a;", "'a'", "\"a\"", "select", "1abc", "a--", "a/*"}) {
    EXPECT_FALSE(is_plain_name(name)) << name;
  }
}

// Shows the order of the rules: a CLICOLOR_FORCE other than "0" wins over everything, then a
// non-empty NO_COLOR or a CLICOLOR of "0" turns colour off, and otherwise the terminal decides.
// CLICOLOR_FORCE set to "0" forces nothing either way.
TEST(Terminal, ColourDecision) {
  struct Case {
    bool tty;
    const char* no_color;
    const char* force;
    const char* clicolor;
    bool want;
  };
  const Case cases[] = {
      {true, nullptr, nullptr, nullptr, true},
      {false, nullptr, nullptr, nullptr, false},
      {true, "1", nullptr, nullptr, false},
      {true, "", nullptr, nullptr, true},  // an empty NO_COLOR counts as unset
      {false, nullptr, "1", nullptr, true},
      {false, "1", "1", nullptr, true},  // forcing wins over NO_COLOR
      {false, nullptr, "0", nullptr, false},
      {true, nullptr, "0", nullptr, true},
      {true, nullptr, nullptr, "0", false},
      {false, nullptr, "1", "0", true},
  };
  for (const Case& c : cases) {
    // Writes "(unset)" for a null variable so that a failing case can be told from one where the
    // variable is set but empty.
    SCOPED_TRACE(::testing::Message()
                 << "tty=" << c.tty << " NO_COLOR=" << (c.no_color ? c.no_color : "(unset)")
                 << " CLICOLOR_FORCE=" << (c.force ? c.force : "(unset)")
                 << " CLICOLOR=" << (c.clicolor ? c.clicolor : "(unset)"));
    EXPECT_EQ(colour_enabled({c.tty, c.no_color, c.force, c.clicolor}), c.want);
  }
}

TEST(Terminal, PainterWrapsOnlyWhenEnabled) {
  // The second argument goes as it stands between the escape's opening and its "m", and the reset
  // follows the text. A disabled painter returns the text unchanged.
  EXPECT_EQ(Painter(true).paint("Running: x", "38;2;100;100;100"),
            "\x1b[38;2;100;100;100mRunning: x\x1b[0m");
  EXPECT_EQ(Painter(false).paint("Running: x", "38;2;100;100;100"), "Running: x");
}

// The history never keeps a line that may hold a password: the line naming PASSWORD, and the
// lines after it until its statement ends; other lines are kept as typed.
TEST(HistoryFilter, DropsPasswordStatementsAndKeepsTheRest) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<bool> kept;
  };
  // In the case that names PASSWORD on its second line, the first line is already kept by then and
  // holds no secret. In the case with the password on a line of its own, the line with the closing
  // semicolon is dropped too, and keeping starts again after it.
  const Case cases[] = {
      {{"CREATE USER bob PASSWORD 'hunter2';", "SHOW DATABASES;"}, {false, true}},
      {{"create user bob password 'x';"}, {false}},
      // The lexer upper-cases fully: U+017F (long s) reads as S, so this is PASSWORD too.
      {{"CREATE USER bob PA\u017f\u017fWORD 'x';"}, {false}},
      {{"CREATE USER bob PaSsWoRd 'x'"}, {false}},
      // The password on the lines after the one naming it, up to the end of the statement.
      {{"CREATE USER bob PASSWORD", "'hunter2'", "  ;  ", "SELECT 1;"},
       {false, false, false, true}},
      {{"CREATE USER bob", "PASSWORD 'x';", "USE db;"}, {true, false, true}},
      {{"SELECT * FROM t;", "", "USE db;"}, {true, true, true}},
  };
  for (const Case& c : cases) {
    // The filter remembers an unfinished password statement between calls, so each case needs a
    // new one. The case that ends without a semicolon would otherwise make the next case lose its
    // first lines.
    HistoryFilter filter;
    std::vector<bool> kept;
    for (const std::string& line : c.lines) kept.push_back(filter.keep(line));
    EXPECT_EQ(kept, c.kept) << c.lines.front();
  }
}

// A history file written before the filter existed: the shell drops its password statements
// when it loads it and rewrites the file (private), keeping the other lines.
TEST(HistoryFilter, PurgesPasswordLinesFromALoadedHistoryFile) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("vorndb_history_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "history").string();
  {
    HistEvent event{};
    History* old = history_init();
    ASSERT_NE(old, nullptr);
    // A libedit history starts with room for no entries, so without this call the lines entered
    // below would not be kept and the saved file would hold none of them.
    history(old, &event, H_SETSIZE, 100);
    for (const char* line : {"SELECT 1;", "CREATE USER bob PASSWORD", "'hunter2';", "USE db;"}) {
      // Enters the lines straight into libedit, past the shell's filter, which gives a file that
      // really holds a password split over two lines.
      history(old, &event, H_ENTER, line);
    }
    ASSERT_GE(history(old, &event, H_SAVE, path.c_str()), 0);
    history_end(old);
  }
  // Reads the file anew at each call, so the same helper shows it before and after the shell has
  // opened it.
  auto read = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // Makes sure the password is in the file to begin with; otherwise its absence later would prove
  // nothing.
  ASSERT_NE(read().find("hunter2"), std::string::npos);

  auto source = EditLineSource::open(path);
  ASSERT_NE(source, nullptr);
  // Read while the source is still open, so the file must have been rewritten by open() itself and
  // not only when the source closes.
  const std::string text = read();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("PASSWORD"), std::string::npos) << text;
  // Looks for single words because libedit writes blanks in a saved history as escapes, so "SELECT
  // 1;" would not be found as typed.
  EXPECT_NE(text.find("SELECT"), std::string::npos) << text;
  // "CREATE USER" contains "USE" as well, but the check above that PASSWORD is gone rules that
  // line out, so this match comes from "USE db;".
  EXPECT_NE(text.find("USE"), std::string::npos) << text;
  EXPECT_LT(text.find("SELECT"), text.find("USE")) << "the kept lines changed order: " << text;
  // Masks out everything but the permission bits, then requires exactly read and write for the
  // owner, so any access for group or others fails the test.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  source.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorndb::shell
