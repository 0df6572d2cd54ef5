// The shell's command line and environment.
//
// Every connection setting has a flag and an environment variable; the flag wins, then the
// variable, then the default. The password has no flag: a command line can be read by every user
// of the machine, so it comes from VORNDB_PASSWORD or from a prompt.
//
// Flags take their value as the next argument or joined ("-p8899", "--port=8899"); "--" ends the
// flags. -c and -f may be given several times and run in the order given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bin/cli/result_format.h"

namespace vorndb::shell {

// One batch of statements from the command line.
struct ScriptSource {
  enum class Kind { kCommand, kFile };
  Kind kind = Kind::kCommand;
  std::string text;  // the statements of -c, or the path of -f ("-" is standard input)
};

struct CliOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8888;
  std::string user = "admin";
  std::optional<std::string> database;
  std::string ca_file = "certs/server.crt";
  std::optional<std::string> password;  // VORNDB_PASSWORD; unset: prompt on a terminal
  std::vector<ScriptSource> sources;
  OutputFormat format = OutputFormat::kTable;
  bool expanded = false;
  bool quiet = false;
  bool continue_on_error = false;
  bool help = false;
  bool version = false;
};

struct ParsedOptions {
  CliOptions options;
  std::string error;  // not empty: the command line or environment is not usable
};

// `args` are the arguments after the program name; `getenv` reads the environment.
ParsedOptions parse_options(std::span<const char* const> args,
                            const std::function<const char*(const char*)>& getenv);

// The text of --help.
std::string usage_text();

}  // namespace vorndb::shell
