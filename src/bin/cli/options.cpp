/*
 * Turns the environment and the argument list into one ParsedOptions, and holds the text of
 * --help. parse_options first lets the variables replace the defaults and then walks the
 * arguments, so a flag has the last word. Each flag is looked up in kFlags, which tells whether it
 * takes a value, and a switch then stores the result. A refusal leaves a message in error with
 * options perhaps half filled, so error must be looked at before options.
 */
#include "bin/cli/options.h"

#include <charconv>
#include <string_view>

namespace vorndb::shell {
namespace {

// from_chars accepts neither blanks nor a sign here, and the end check refuses leftovers, so "80x"
// fails although 80 was read. Empty text and numbers too large for unsigned fail through ec. 65535
// passes and 65536 does not, which keeps the narrowing cast from losing bits.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

enum class Flag {
  kHost, kPort, kUser, kDatabase, kCommand, kFile, kCaFile, kCsv, kJson, kExpanded, kQuiet,
  kContinue, kHelp, kVersion,
};

struct KnownFlag {
  Flag flag;
  char short_name;  // '\0': none
  std::string_view long_name;
  bool takes_value;
};

// The lookups scan the whole table and keep the last match, so names must be unique while the
// order of rows is free. 'h' belongs to host, which is why help has a long form alone. A new row
// also needs a case in the switch of parse_options and a line in usage_text.
constexpr KnownFlag kFlags[] = {
    {Flag::kHost, 'h', "host", true},          {Flag::kPort, 'p', "port", true},
    {Flag::kUser, 'U', "user", true},          {Flag::kDatabase, 'd', "database", true},
    {Flag::kCommand, 'c', "command", true},    {Flag::kFile, 'f', "file", true},
    {Flag::kCaFile, '\0', "ca-file", true},    {Flag::kCsv, '\0', "csv", false},
    {Flag::kJson, '\0', "json", false},        {Flag::kExpanded, 'x', "expanded", false},
    {Flag::kQuiet, 'q', "quiet", false},       {Flag::kContinue, '\0', "continue-on-error", false},
    {Flag::kHelp, '\0', "help", false},        {Flag::kVersion, '\0', "version", false},
};

}  // namespace

ParsedOptions parse_options(std::span<const char* const> args,
                            const std::function<const char*(const char*)>& getenv) {
  ParsedOptions parsed;
  CliOptions& o = parsed.options;
  // Keeps a variable that is unset apart from one that is set but empty, and copies the text so
  // that nothing points into the environment later.
  auto env = [&](const char* name) -> std::optional<std::string> {
    const char* v = getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  // For this and the other settings tested with empty(), an empty variable counts as unset and the
  // default stays.
  if (auto v = env("VORNDB_HOST"); v && !v->empty()) o.host = *v;
  if (auto v = env("VORNDB_USER"); v && !v->empty()) o.user = *v;
  if (auto v = env("VORNDB_DATABASE"); v && !v->empty()) o.database = *v;
  if (auto v = env("VORNDB_CA_FILE"); v && !v->empty()) o.ca_file = *v;
  // An empty password is an answer too, so it is stored as set.
  o.password = env("VORNDB_PASSWORD");
  // This runs before the flags are read, so a bad variable is refused even when -p names a good
  // port.
  if (auto v = env("VORNDB_PORT"); v && !v->empty()) {
    auto port = parse_port(*v);
    if (!port) {
      parsed.error = "VORNDB_PORT is not a port number (1 to 65535): \"" + *v + "\"";
      return parsed;
    }
    o.port = *port;
  }

  bool csv = false;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // There are no positional arguments, so whatever follows "--" is an error, and a trailing "--"
    // is harmless.
    if (arg == "--") {
      if (i + 1 < args.size()) parsed.error = "unexpected argument \"" + std::string(args[i + 1]) + "\"";
      break;
    }
    const KnownFlag* known = nullptr;
    std::optional<std::string_view> joined;  // a value given in the same argument
    if (arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      // The first '=' splits and later ones belong to the value: "--command=SELECT a=1" gives the
      // name "command" and the value "SELECT a=1". "--host=" gives an empty value, not a missing
      // one.
      if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
        joined = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      for (const KnownFlag& f : kFlags) {
        if (f.long_name == name) known = &f;
      }
    } else if (arg.size() >= 2 && arg[0] == '-') {
      for (const KnownFlag& f : kFlags) {
        if (f.short_name != '\0' && f.short_name == arg[1]) known = &f;
      }
      if (known != nullptr && arg.size() > 2) {
        if (!known->takes_value) known = nullptr;  // "-qx" and the like are not taken apart
        else joined = arg.substr(2);
      }
    } else {
      // A lone "-" and an empty argument end up here as well, being too short for a flag.
      parsed.error = "unexpected argument \"" + std::string(arg) + "\"";
      return parsed;
    }
    if (known == nullptr) {
      parsed.error = "unknown option \"" + std::string(arg) + "\"";
      return parsed;
    }
    std::string value;
    if (known->takes_value) {
      if (joined) {
        value = *joined;
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, so "-h -q" makes "-q" the host. The
        // increment keeps the loop from reading it again as a flag.
        value = args[++i];
      } else {
        parsed.error = "option \"" + std::string(arg) + "\" needs a value";
        return parsed;
      }
    } else if (joined) {
      // Long flags alone get here, because text glued to a short flag without a value has already
      // made it unknown.
      parsed.error = "option \"--" + std::string(known->long_name) + "\" takes no value";
      return parsed;
    }
    switch (known->flag) {
      case Flag::kHost: o.host = value; break;
      case Flag::kPort: {
        auto port = parse_port(value);
        if (!port) {
          parsed.error = "not a port number (1 to 65535): \"" + value + "\"";
          return parsed;
        }
        o.port = *port;
        break;
      }
      case Flag::kUser: o.user = value; break;
      case Flag::kDatabase: o.database = value; break;
      case Flag::kCommand: o.sources.push_back({ScriptSource::Kind::kCommand, value}); break;
      case Flag::kFile: o.sources.push_back({ScriptSource::Kind::kFile, value}); break;
      case Flag::kCaFile: o.ca_file = value; break;
      case Flag::kCsv: csv = true; break;
      case Flag::kJson: json = true; break;
      case Flag::kExpanded: o.expanded = true; break;
      case Flag::kQuiet: o.quiet = true; break;
      case Flag::kContinue: o.continue_on_error = true; break;
      case Flag::kHelp: o.help = true; break;
      case Flag::kVersion: o.version = true; break;
    }
    // An empty -c is let through as a batch without statements. An empty port was already refused
    // by parse_port.
    if (known->takes_value && value.empty() && known->flag != Flag::kCommand) {
      parsed.error = "option \"" + std::string(arg) + "\" needs a value";
      return parsed;
    }
  }
  // Tested after the loop, so the order of the two flags does not matter and repeating one of them
  // is no conflict.
  if (csv && json) {
    parsed.error = "--csv and --json exclude each other";
    return parsed;
  }
  if (csv) o.format = OutputFormat::kCsv;
  if (json) o.format = OutputFormat::kJson;
  if (o.database && o.database->empty()) o.database.reset();
  return parsed;
}

// The flag names and defaults are typed out here a second time, so a change to kFlags or to the
// initial values in CliOptions has to be made here too.
std::string usage_text() {
  return R"(vorndb_cli: the VornDB shell.

Usage: vorndb_cli [OPTION]...

Connection (a flag wins over its variable, which wins over the default):
  -h, --host=HOST        server address            [VORNDB_HOST, 127.0.0.1]
  -p, --port=PORT        server port               [VORNDB_PORT, 8888]
  -U, --user=NAME        account                   [VORNDB_USER, admin]
  -d, --database=DB      database to use after logging in       [VORNDB_DATABASE]
      --ca-file=PATH     trusted certificates (PEM) [VORNDB_CA_FILE, certs/server.crt]
  The password is VORNDB_PASSWORD; when it is not set and input is a terminal, it is asked for.

Running statements:
  -c, --command=SQL      run SQL (one or more statements) and exit; may be repeated
  -f, --file=PATH        run the statements in PATH ("-" for standard input) and exit; may be
                         repeated; -c and -f run in the order given
      --continue-on-error  go on after a failed statement (the exit status is still 1)

Output:
      --csv              tables as CSV (RFC 4180)
      --json             tables as JSON arrays of objects
  -x, --expanded         one line per column and value
  -q, --quiet            no completion messages ("Query OK. ...")

      --help             show this text and exit
      --version          show the version and exit

Without -c or -f, statements are read from standard input: interactively on a terminal (type
help there), otherwise as a script. Exit status: 0 when every statement succeeded, 1 when one
failed, 2 when no connection was made or the command line is wrong.
)";
}

}  // namespace vorndb::shell
