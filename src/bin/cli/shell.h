// The interactive shell: collects input lines into statements ending with ";", runs script
// files (SOURCE), sends statements through a query function and prints the answers.
//
// The shell knows nothing about sockets or terminals: it reads lines from a LineSource, writes to
// two streams and sends statements through a std::function, so it runs the same against a real
// connection and against a fake one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "bin/cli/terminal.h"
#include "vornlink/vornlink.h"

namespace vorndb::shell {

// Sends one statement and returns the server's answer text or the driver's error.
using QueryFunction = std::function<vornlink::Result<std::string>(const std::string& sql)>;

struct ShellOptions {
  bool colour = false;
  // The terminal width, asked before each table is drawn (the window may have been resized);
  // unset or returning nothing when standard output is not a terminal.
  std::function<std::optional<std::size_t>()> width;
};

class Shell {
 public:
  // `input`, `out` and `err` must outlive the shell.
  Shell(LineSource& input, std::ostream& out, std::ostream& err, QueryFunction query,
        ShellOptions options);

  // The input loop: runs until "exit" (true) or the end of the input (false). A statement still
  // being collected at that point is dropped.
  bool run();

  // Handles one input line; false when the line was "exit".
  bool handle_line(std::string_view line);

  // Cleans one statement (comment lines dropped, lines joined), sends it and prints the answer.
  void execute_query(std::string_view text);

  // SOURCE: `statement` is the whole statement beginning with SOURCE (without its ";").
  void run_script(std::string_view statement);

 private:
  // Standard output is flushed first so that both streams keep their order when they end up in
  // the same place.
  std::ostream& error_stream();
  void print_answer(const std::string& answer);

  LineSource& input_;
  std::ostream& out_;
  std::ostream& err_;
  QueryFunction query_;
  ShellOptions options_;
  Painter painter_;
  std::string buffer_;  // the lines of the statement being typed, each followed by one space
};

// Where the shell connects; fixed apart from the password and the certificate file.
struct ConnectionParams {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8888;  // VORNDB_PORT overrides it
  std::string user = "admin";
  std::string password;  // VORNDB_PASSWORD, empty when unset
  std::string ca_file;   // VORNDB_CA_FILE, "certs/server.crt" when unset
};

// The parameters from the environment, read through `getenv` (std::getenv in the program).
ConnectionParams connection_params(const std::function<const char*(const char*)>& getenv);

// The screen clear and the banner, up to its closing separator line.
void write_banner(std::ostream& out, const Painter& painter);
// "Connecting to 127.0.0.1:8888 as admin... " (no line break), flushed.
void write_connecting(std::ostream& out, const ConnectionParams& params);
void write_connected(std::ostream& out, const Painter& painter);
void write_connection_failed(std::ostream& err, const Painter& painter,
                             const vornlink::VornDBError& error);

// Text with Unicode white space removed from both ends.
std::string_view trim(std::string_view text);

}  // namespace vorndb::shell
