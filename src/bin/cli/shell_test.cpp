#include "bin/cli/shell.h"

#include <gtest/gtest.h>
#include <histedit.h>
#include <unistd.h>

#include <cstdio>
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

using vornlink::VornDBError;

const std::string kOneRowTable = R"({"data":[["system"]],"headers":["Database"],"type":"table"})";
const std::string kOneRowDrawn =
    "┌──────────┐\n"
    "│ Database │\n"
    "╞══════════╡\n"
    "│ system   │\n"
    "└──────────┘\n";

// A shell over in-memory streams whose server answers from a table (default "Query OK.") and
// records every statement it receives.
class ShellHarness {
 public:
  explicit ShellHarness(std::string input, bool colour = false) : in_(std::move(input)) {
    options_.colour = colour;
  }

  std::map<std::string, vornlink::Result<std::string>> answers;
  std::vector<std::string> sent;

  bool run() {
    StreamLineSource source(in_, out_);
    Shell shell(source, out_, err_, query_function(), options_);
    return shell.run();
  }

  Shell make_shell(LineSource& source) {
    return Shell(source, out_, err_, query_function(), options_);
  }

  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  QueryFunction query_function() {
    return [this](const std::string& sql) -> vornlink::Result<std::string> {
      sent.push_back(sql);
      auto it = answers.find(sql);
      if (it != answers.end()) return it->second;
      return std::string("Query OK.");
    };
  }

  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
  ShellOptions options_;
};

TEST(Shell, CollectsLinesIntoStatements) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"semicolon on its own line", "SELECT 1\n;\n", {"SELECT 1"}},
      {"two lines joined by a space", "SELECT *\n   FROM t;\n", {"SELECT * FROM t"}},
      {"comment line inside a statement", "SELECT\n  -- note\n1;\n", {"SELECT 1"}},
      {"comment after the semicolon does not end it", "SELECT 1; -- note\n", {}},
      {"every trailing semicolon removed", "SELECT 1;;\n", {"SELECT 1"}},
      {"blank lines and white space ignored", "\n   \n\tSELECT 2;  \r\n", {"SELECT 2"}},
      {"a single dash is not a comment", "- x;\n", {"- x"}},
      {"help and quit are statement text", "help\nquit;\n", {"help quit"}},
      {"exit with a semicolon is a statement", "exit;\n", {"exit"}},
      {"exit ends the shell", "SELECT 1;\nExIt\nSELECT 2;\n", {"SELECT 1"}},
      {"exit drops the statement being typed", "SELECT\nexit\n", {}},
      {"unfinished statement dropped at end", "SELECT 1;\nSELECT 2", {"SELECT 1"}},
      {"last line without line break still read", "SELECT 3;", {"SELECT 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellHarness h(c.input);
    h.run();
    EXPECT_EQ(h.sent, c.want);
  }
}

TEST(Shell, PromptsAndExitOutputAreExact) {
  ShellHarness h("SELECT 1\n;\nEXIT\n");
  EXPECT_TRUE(h.run());
  EXPECT_EQ(h.out(), "vorndb>     -> Query OK.\nvorndb> Bye!\n");
  EXPECT_EQ(h.err(), "");

  ShellHarness end_of_input("SELECT\n");
  EXPECT_FALSE(end_of_input.run());
  EXPECT_EQ(end_of_input.out(), "vorndb>     -> ");
}

TEST(Shell, PrintsEachKindOfAnswer) {
  struct Case {
    const char* name;
    vornlink::Result<std::string> answer;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"message", std::string("Query OK. 1 row affected."), "Query OK. 1 row affected.\n", ""},
      {"server error message", std::string("Error: Table 't' not found"),
       "Error: Table 't' not found\n", ""},
      {"one-row table", kOneRowTable, kOneRowDrawn + "1 row in set\n", ""},
      {"three-row table",
       std::string(R"({"data":[["a"],["b"],["c"]],"headers":["x"],"type":"table"})"),
       "┌───┐\n│ x │\n╞═══╡\n│ a │\n├╌╌╌┤\n│ b │\n├╌╌╌┤\n│ c │\n└───┘\n3 rows in set\n", ""},
      {"empty table", std::string(R"({"data":[],"headers":["Database"],"type":"table"})"),
       "Empty set\n", ""},
      {"type member not examined", std::string(R"({"headers":["h"],"data":[[1,"v"]]})"),
       "┌───┬───┐\n│ h ┆   │\n╞═══╪═══╡\n│   ┆ v │\n└───┴───┘\n1 row in set\n", ""},
      {"non-array data element counted but not drawn",
       std::string(R"({"data":[["a"],5],"headers":["x"],"type":"table"})"),
       "┌───┐\n│ x │\n╞═══╡\n│ a │\n└───┘\n2 rows in set\n", ""},
      {"row lines", std::string("1, a\n2, b\n"), "1, a\n2, b\n\n", ""},
      {"JSON that is not a table", std::string(R"({"headers":"x","data":[]})"),
       "{\"headers\":\"x\",\"data\":[]}\n", ""},
      {"text that is not JSON", std::string("{oops"), "{oops\n", ""},
      {"empty answer", std::string(), "", ""},
      {"driver error", VornDBError(VornDBError::Kind::kIo, "unexpected end of file"), "",
       "ERROR: IO Error: unexpected end of file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellHarness h("Q;\n");
    h.answers.emplace("Q", c.answer);
    h.run();
    EXPECT_EQ(h.out(), "vorndb> " + c.out + "vorndb> ");
    EXPECT_EQ(h.err(), c.err);
  }
}

TEST(Shell, ColourWrapsStyledTexts) {
  ShellHarness h("A;\nB;\nC;\n", /*colour=*/true);
  h.answers.emplace("A", std::string("Query OK."));
  h.answers.emplace("B", kOneRowTable);
  h.answers.emplace("C", VornDBError(VornDBError::Kind::kProtocol, "Not connected"));
  h.run();
  const std::string prompt = "\x1b[1;92mvorndb> \x1b[0m";
  EXPECT_EQ(h.out(), prompt + "\x1b[32mQuery OK.\x1b[0m\n" + prompt +
                         "┌──────────┐\n│ \x1b[1;36mDatabase\x1b[0m │\n╞══════════╡\n"
                         "│ system   │\n└──────────┘\n\x1b[1m1\x1b[0m row in set\n" +
                         prompt + prompt);
  EXPECT_EQ(h.err(), "\x1b[1;31mERROR:\x1b[0m Protocol Error: Not connected\n");
}

TEST(Shell, ExecuteQueryDropsCommentLinesAndJoins) {
  ShellHarness h("");
  std::istringstream none;
  std::ostringstream sink;
  StreamLineSource source(none, sink);
  Shell shell = h.make_shell(source);
  shell.execute_query("  SELECT a\n  -- skip me\nFROM t\n");
  shell.execute_query("-- only a comment\n   ");
  shell.execute_query("   ");
  EXPECT_EQ(h.sent, std::vector<std::string>{"SELECT a FROM t"});
}

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vorndb_shell_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  std::filesystem::path dir_;
};

TEST_F(ScriptTest, RunsEveryStatementIncludingTheLastWithoutSemicolon) {
  std::string path = write("my file.sql",
                           "-- set up\r\n"
                           "CREATE TABLE t (id Int);\r\n"
                           "INSERT INTO t\r\n"
                           "   VALUES (1);\n"
                           ";\n"
                           "exit;\n"
                           "SELECT * FROM t\n");
  ShellHarness h("source '" + path + "';\n");
  h.answers.emplace("SELECT * FROM t", kOneRowTable);
  h.run();
  EXPECT_EQ(h.sent, (std::vector<std::string>{"CREATE TABLE t (id Int)", "INSERT INTO t VALUES (1)",
                                              "exit", "SELECT * FROM t"}));
  EXPECT_EQ(h.out(), "vorndb> Reading script: " + path +
                         "\n"
                         "Running: CREATE TABLE t (id Int)\nQuery OK.\n"
                         "Running: INSERT INTO t VALUES (1)\nQuery OK.\n"
                         "Running: exit\nQuery OK.\n"
                         "Running: SELECT * FROM t\n" +
                         kOneRowDrawn +
                         "1 row in set\n"
                         "Script execution finished.\n"
                         "vorndb> ");
  EXPECT_EQ(h.err(), "");
}

TEST_F(ScriptTest, PathQuotingRules) {
  std::string path = write("s.sql", "SELECT 1");
  const std::string forms[] = {
      "SOURCE " + path + ";",           "SOURCE '" + path + "';",     "SOURCE \"" + path + "\";",
      "SOURCE    ''" + path + "''   ;", "SOURCE '\"" + path + "\"';",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    ShellHarness h(form + "\n");
    h.run();
    EXPECT_EQ(h.sent, std::vector<std::string>{"SELECT 1"});
    EXPECT_EQ(h.err(), "");
  }
}

TEST_F(ScriptTest, UsageAndUnreadableFileAreReportedAndTheShellGoesOn) {
  ShellHarness h("SOURCE;\nsource " + (dir_ / "missing.sql").string() + ";\nSOURCE " +
                 dir_.string() + ";\nSELECT 9;\n");
  h.run();
  EXPECT_EQ(h.err(),
            "Usage: SOURCE 'path/to/file.sql';\n"
            "Failed to read file: No such file or directory\n"
            "Failed to read file: Is a directory\n");
  EXPECT_EQ(h.sent, std::vector<std::string>{"SELECT 9"});
}

TEST(Shell, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\xE3\x80\x80 \t x y \xC2\xA0\n"), "x y");
  EXPECT_EQ(trim(" \xE3\x80\x80 "), "");
  EXPECT_EQ(trim("x\xFF"), "x\xFF");
}

TEST(Shell, BannerAndConnectionLines) {
  std::ostringstream out;
  std::ostringstream err;
  const Painter plain(false);
  write_banner(out, plain);
  write_connecting(out, ConnectionParams{});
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

TEST(Shell, ConnectionParamsFromEnvironment) {
  std::map<std::string, std::string> env;
  auto getenv = [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  ConnectionParams defaults = connection_params(getenv);
  EXPECT_EQ(defaults.host, "127.0.0.1");
  EXPECT_EQ(defaults.port, 8888);
  EXPECT_EQ(defaults.user, "admin");
  EXPECT_EQ(defaults.password, "");
  EXPECT_EQ(defaults.ca_file, "certs/server.crt");

  env["VORNDB_PASSWORD"] = "s3cret";
  env["VORNDB_CA_FILE"] = "/etc/vorndb/ca.pem";
  ConnectionParams set = connection_params(getenv);
  EXPECT_EQ(set.password, "s3cret");
  EXPECT_EQ(set.ca_file, "/etc/vorndb/ca.pem");
}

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
    SCOPED_TRACE(::testing::Message()
                 << "tty=" << c.tty << " NO_COLOR=" << (c.no_color ? c.no_color : "(unset)")
                 << " CLICOLOR_FORCE=" << (c.force ? c.force : "(unset)")
                 << " CLICOLOR=" << (c.clicolor ? c.clicolor : "(unset)"));
    EXPECT_EQ(colour_enabled({c.tty, c.no_color, c.force, c.clicolor}), c.want);
  }
}

TEST(Terminal, PainterWrapsOnlyWhenEnabled) {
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
  const Case cases[] = {
      {{"CREATE USER bob PASSWORD 'hunter2';", "SHOW DATABASES;"}, {false, true}},
      {{"create user bob password 'x';"}, {false}},
      {{"CREATE USER bob PaSsWoRd 'x'"}, {false}},
      // The password on the lines after the one naming it, up to the end of the statement.
      {{"CREATE USER bob PASSWORD", "'hunter2'", "  ;  ", "SELECT 1;"},
       {false, false, false, true}},
      {{"CREATE USER bob", "PASSWORD 'x';", "USE db;"}, {true, false, true}},
      {{"SELECT * FROM t;", "", "USE db;"}, {true, true, true}},
  };
  for (const Case& c : cases) {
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
    history(old, &event, H_SETSIZE, 100);
    for (const char* line : {"SELECT 1;", "CREATE USER bob PASSWORD", "'hunter2';", "USE db;"}) {
      history(old, &event, H_ENTER, line);
    }
    ASSERT_GE(history(old, &event, H_SAVE, path.c_str()), 0);
    history_end(old);
  }
  auto read = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  ASSERT_NE(read().find("hunter2"), std::string::npos);

  auto source = EditLineSource::open(path);
  ASSERT_NE(source, nullptr);
  const std::string text = read();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("PASSWORD"), std::string::npos) << text;
  EXPECT_NE(text.find("SELECT"), std::string::npos) << text;
  EXPECT_NE(text.find("USE"), std::string::npos) << text;
  EXPECT_LT(text.find("SELECT"), text.find("USE")) << "the kept lines changed order: " << text;
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  source.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorndb::shell
