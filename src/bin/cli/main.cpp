// vorndb_cli: connects to the local server and runs the interactive shell. Takes no arguments;
// always exits with status 0.
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "bin/cli/shell.h"
#include "bin/cli/terminal.h"
#include "vornlink/vornlink.h"

int main() {
  using namespace vorndb::shell;
  try {
    const bool stdin_tty = ::isatty(STDIN_FILENO) == 1;
    const bool stdout_tty = ::isatty(STDOUT_FILENO) == 1;
    const bool colour = colour_enabled({stdout_tty, std::getenv("NO_COLOR"),
                                        std::getenv("CLICOLOR_FORCE"), std::getenv("CLICOLOR")});
    const Painter painter(colour);
    const ConnectionParams params = connection_params(
        [](const char* name) { return static_cast<const char*>(std::getenv(name)); });

    write_banner(std::cout, painter);
    write_connecting(std::cout, params);
    std::vector<vornlink::DerCertificate> anchors =
        vornlink::certificates_from_pem_file(params.ca_file);
    vornlink::Result<vornlink::VornDB> db =
        vornlink::VornDB::connect(params.host, params.port, params.user, params.password, anchors);
    if (!db) {
      write_connection_failed(std::cerr, painter, db.error());
      return 0;
    }
    write_connected(std::cout, painter);

    // Line editing only when both ends are a terminal; piped input is read as plain lines.
    std::unique_ptr<LineSource> input;
    if (stdin_tty && stdout_tty) {
      std::setlocale(LC_CTYPE, "");  // lets libedit edit multi-byte characters
      std::cout.flush();
      input = EditLineSource::open(default_history_path());
    }
    if (!input) input = std::make_unique<StreamLineSource>(std::cin, std::cout);

    ShellOptions options;
    options.colour = colour;
    if (stdout_tty) options.width = [] { return terminal_width(STDOUT_FILENO); };
    vornlink::VornDB& connection = *db;
    Shell shell(
        *input, std::cout, std::cerr,
        [&connection](const std::string& sql) { return connection.query(sql); },
        std::move(options));
    shell.run();
    connection.close();
    std::cout.flush();
  } catch (const std::exception& e) {
    std::cerr << "vorndb_cli: " << e.what() << "\n";
  }
  return 0;
}
