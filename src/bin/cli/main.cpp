// vorndb_cli: the shell. Connects to a server and runs statements from the terminal, from -c and
// -f, or from piped input (options.h); prints the answers (shell.h).
//
// Exit status: 0 when every statement succeeded, 1 when one failed, 2 when no connection was made
// (or it was lost) or the command line is wrong. A person's session at a terminal ends with 0
// unless its connection was lost: a mistyped statement there is not a failure of the session.
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <span>
#include <sstream>
#include <utility>
#include <vector>

#include "bin/cli/options.h"
#include "bin/cli/shell.h"
#include "bin/cli/terminal.h"
#include "vornlink/vornlink.h"

namespace {

using namespace vorndb::shell;

constexpr std::string_view kVersion = "12.5";

int usage_error(const std::string& message) {
  std::cerr << "vorndb_cli: " << message << "\n"
            << "Try \"vorndb_cli --help\" for more information.\n";
  return 2;
}

// Runs the -c and -f sources in order until one stops or exits.
void run_sources(Shell& shell, const std::vector<ScriptSource>& sources) {
  for (const ScriptSource& source : sources) {
    RunEnd end = RunEnd::kEndOfInput;
    if (source.kind == ScriptSource::Kind::kCommand) {
      end = shell.run_text(source.text, "-c");
    } else if (source.text == "-") {
      std::ostringstream no_prompts;
      StreamLineSource input(std::cin, no_prompts);
      end = shell.run(input, "<stdin>");
    } else {
      // Read whole first: a file that cannot be read (a directory, an I/O error part way) is a
      // failure, never a shorter script.
      std::string text;
      std::string error;
      if (!read_whole_file(source.text, text, error)) {
        std::cout.flush();
        std::cerr << "vorndb_cli: cannot read " << source.text << ": " << error << "\n";
        shell.mark_failed();
        return;
      }
      end = shell.run_text(text, source.text);
    }
    if (end != RunEnd::kEndOfInput) return;
  }
}

int run(std::span<const char* const> args) {
  const ParsedOptions parsed = parse_options(
      args, [](const char* name) { return static_cast<const char*>(std::getenv(name)); });
  if (!parsed.error.empty()) return usage_error(parsed.error);
  const CliOptions& o = parsed.options;
  // Read once; the programs the shell starts (a pager) do not inherit it.
  ::unsetenv("VORNDB_PASSWORD");
  if (o.help) {
    std::cout << usage_text();
    return 0;
  }
  if (o.version) {
    std::cout << "vorndb_cli " << kVersion << "\n";
    return 0;
  }
  if (o.database && !is_plain_name(*o.database)) {
    return usage_error("\"" + *o.database + "\" is not a database name");
  }

  const bool stdin_tty = ::isatty(STDIN_FILENO) == 1;
  const bool stdout_tty = ::isatty(STDOUT_FILENO) == 1;
  const bool interactive = o.sources.empty() && stdin_tty && stdout_tty;
  const bool colour = colour_enabled({stdout_tty, std::getenv("NO_COLOR"),
                                      std::getenv("CLICOLOR_FORCE"), std::getenv("CLICOLOR")});
  const Painter painter(colour);
  if (interactive) {
    install_interrupt_handler();
    write_banner(std::cout, painter);
  }

  std::string password;
  if (o.password) {
    password = *o.password;
  } else if (stdin_tty) {
    std::optional<std::string> typed = read_password("Password for " + o.user + ": ");
    if (!typed) return 2;
    password = std::move(*typed);
  }
  if (::access(o.ca_file.c_str(), R_OK) != 0) {
    const int err = errno;
    std::cerr << "vorndb_cli: cannot read the trusted certificates " << o.ca_file << ": "
              << std::strerror(err) << " (give the server's certificate with --ca-file or "
              << "VORNDB_CA_FILE)\n";
    return 2;
  }

  if (interactive) write_connecting(std::cout, o.host, o.port, o.user);
  std::vector<vornlink::DerCertificate> anchors = vornlink::certificates_from_pem_file(o.ca_file);
  vornlink::Result<vornlink::VornDB> db =
      vornlink::VornDB::connect(o.host, o.port, o.user, password, anchors);
  if (!db) {
    if (interactive) {
      write_connection_failed(std::cerr, painter, db.error());
    } else {
      std::cerr << "vorndb_cli: could not connect to " << o.host << ":" << o.port << " as "
                << o.user << ": " << db.error().to_string() << "\n";
    }
    return 2;
  }
  vornlink::VornDB& connection = *db;
  if (interactive) write_connected(std::cout, painter);

  ShellOptions options;
  options.colour = colour;
  options.interactive = interactive;
  options.format = o.format;
  options.expanded = o.expanded ? ExpandedMode::kOn : ExpandedMode::kAuto;
  options.quiet = o.quiet;
  options.stop_on_error = !o.continue_on_error;
  if (stdout_tty) {
    options.width = [] { return terminal_width(STDOUT_FILENO); };
    options.height = [] { return terminal_height(STDOUT_FILENO); };
  }
  options.page = [](std::string_view text) { return show_in_pager(text); };
  Shell shell(
      std::cout, std::cerr,
      [&connection](const std::string& sql) { return connection.execute(sql); },
      std::move(options));

  if (o.database) {
    vornlink::Result<vornlink::QueryResult> use = connection.execute("USE " + *o.database);
    if (!use) {
      std::cerr << "vorndb_cli: cannot use database " << *o.database << ": "
                << (use.error().kind() == vornlink::VornDBError::Kind::kServer
                        ? use.error().text()
                        : use.error().to_string())
                << "\n";
      return 2;
    }
    shell.set_database(*o.database);
  }

  if (!o.sources.empty()) {
    run_sources(shell, o.sources);
  } else if (interactive) {
    // Line editing needs both ends to be a terminal.
    std::setlocale(LC_CTYPE, "");  // lets libedit edit multi-byte characters
    std::cout.flush();
    std::unique_ptr<LineSource> input = EditLineSource::open(
        default_history_path(),
        [&shell](std::string_view prefix, std::string_view line) {
          return shell.complete(prefix, line);
        });
    if (!input) input = std::make_unique<StreamLineSource>(std::cin, std::cout);
    shell.run(*input, "<stdin>");
  } else {
    std::ostringstream no_prompts;
    StreamLineSource input(std::cin, no_prompts);
    shell.run(input, "<stdin>");
  }
  connection.close();
  std::cout.flush();
  int status = shell.exit_status();
  if (interactive && status == 1) status = 0;
  if (!std::cout) {
    // Results that could not be written (a full disk, a reader gone) are a failure.
    std::cerr << "vorndb_cli: the output could not be written\n";
    if (status == 0) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (a pager quit early, `| head`) must not end the shell by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
  } catch (const std::exception& e) {
    std::cerr << "vorndb_cli: " << e.what() << "\n";
    return 2;
  }
}
