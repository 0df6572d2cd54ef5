/*
 * Checks parse_options from outside, with a map standing in for the environment so that the real
 * one has no influence. One test follows a setting from default through variable to flag, one the
 * order of -c and -f, and one the exact text of each refusal. All of them go through the parse
 * helper.
 */
#include "bin/cli/options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vorndb::shell {
namespace {

// env is this call's own copy, so the c_str pointers handed out stay valid until parse_options has
// returned. A name that is not in the map gives null, as getenv does for an unset variable.
ParsedOptions parse(std::vector<const char*> args, std::map<std::string, std::string> env = {}) {
  return parse_options(args, [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(Options, DefaultsThenEnvironmentThenFlags) {
  const CliOptions d = parse({}).options;
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.port, 8888);
  EXPECT_EQ(d.user, "admin");
  EXPECT_FALSE(d.database);
  EXPECT_EQ(d.ca_file, "certs/server.crt");
  EXPECT_FALSE(d.password);  // unset: asked for on a terminal
  EXPECT_EQ(d.format, OutputFormat::kTable);

  // Every value differs from its default, so a variable that was ignored would show. The password
  // is present but empty, which must not read as unset.
  const std::map<std::string, std::string> env = {
      {"VORNDB_HOST", "db.local"}, {"VORNDB_PORT", "9000"}, {"VORNDB_USER", "bob"},
      {"VORNDB_DATABASE", "shop"}, {"VORNDB_CA_FILE", "/etc/ca.pem"},
      {"VORNDB_PASSWORD", ""}};
  const CliOptions e = parse({}, env).options;
  EXPECT_EQ(e.host, "db.local");
  EXPECT_EQ(e.port, 9000);
  EXPECT_EQ(e.user, "bob");
  EXPECT_EQ(e.database, "shop");
  EXPECT_EQ(e.ca_file, "/etc/ca.pem");
  EXPECT_EQ(e.password, "");  // set, even empty: no prompt

  // The same environment is passed again, so each connection flag has a variable to beat. The line
  // mixes the ways of giving a value: next argument, after '=' and glued to the short name.
  const ParsedOptions f = parse({"-h", "other", "--port=9100", "-Ueve", "--database", "crm",
                                 "--ca-file", "ca.pem", "--csv", "-x", "-q",
                                 "--continue-on-error"},
                                env);
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(f.options.host, "other");
  EXPECT_EQ(f.options.port, 9100);
  EXPECT_EQ(f.options.user, "eve");
  EXPECT_EQ(f.options.database, "crm");
  EXPECT_EQ(f.options.ca_file, "ca.pem");
  EXPECT_EQ(f.options.format, OutputFormat::kCsv);
  EXPECT_TRUE(f.options.expanded);
  EXPECT_TRUE(f.options.quiet);
  EXPECT_TRUE(f.options.continue_on_error);
}

TEST(Options, CommandsAndFilesKeepTheirOrder) {
  const ParsedOptions p = parse({"-c", "SELECT 1;", "-f", "a.sql", "--command=SELECT 2", "-f-"});
  ASSERT_EQ(p.error, "");
  // ASSERT rather than EXPECT, since the indexing below would run past the end of a shorter
  // vector.
  ASSERT_EQ(p.options.sources.size(), 4u);
  EXPECT_EQ(p.options.sources[0].kind, ScriptSource::Kind::kCommand);
  EXPECT_EQ(p.options.sources[0].text, "SELECT 1;");
  EXPECT_EQ(p.options.sources[1].kind, ScriptSource::Kind::kFile);
  EXPECT_EQ(p.options.sources[1].text, "a.sql");
  EXPECT_EQ(p.options.sources[2].text, "SELECT 2");
  // The glued form "-f-" must leave "-" as the path and not be taken for an unknown flag.
  EXPECT_EQ(p.options.sources[3].text, "-");
}

TEST(Options, RefusedCommandLines) {
  // One refused call: its arguments, its environment and the whole message expected, so a reworded
  // message fails here too.
  struct Case {
    std::vector<const char*> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {{"-p", "0"}, {}, "not a port number (1 to 65535): \"0\""},
      {{"--port=65536"}, {}, "not a port number (1 to 65535): \"65536\""},
      {{"-p", "80x"}, {}, "not a port number (1 to 65535): \"80x\""},
      {{}, {{"VORNDB_PORT", "http"}}, "VORNDB_PORT is not a port number (1 to 65535): \"http\""},
      {{"--port"}, {}, "option \"--port\" needs a value"},
      {{"-h", ""}, {}, "option \"-h\" needs a value"},
      {{"--password=x"}, {}, "unknown option \"--password=x\""},
      {{"-W"}, {}, "unknown option \"-W\""},
      {{"--csv=yes"}, {}, "option \"--csv\" takes no value"},
      {{"-qx"}, {}, "unknown option \"-qx\""},
      {{"--csv", "--json"}, {}, "--csv and --json exclude each other"},
      {{"shop"}, {}, "unexpected argument \"shop\""},
      {{"--", "-c"}, {}, "unexpected argument \"-c\""},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, as all cases share one EXPECT line.
    SCOPED_TRACE(c.error);
    EXPECT_EQ(parse(c.args, c.env).error, c.error);
  }
  EXPECT_NE(usage_text().find("--continue-on-error"), std::string::npos);
}

}  // namespace
}  // namespace vorndb::shell
