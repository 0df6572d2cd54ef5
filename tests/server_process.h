// Test fixture for the end-to-end tests: one real vorndb_server process in a temporary
// directory, on a free loopback port, reached over TLS through the vornlink driver.
//
// The directory holds vorndb.toml (written by the fixture), the server's certs/, data/ and
// logs/, and the server's standard output and error (server.out, server.err), which survive
// restarts (appended). The directory is removed when the fixture is destroyed, unless the
// environment variable VORNDB_E2E_KEEP is set. A server never outlives the test process: it is
// killed when the fixture is destroyed, and by the kernel when the test process dies.
//
// Nothing here sleeps for a fixed time: every wait is a bounded poll of an observable
// condition.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornlink/vornlink.h"

namespace vorndb::e2e {

// Admin password and column-file key of every test server (test values, not secrets).
inline constexpr std::string_view kAdminPassword = "e2e-admin-Pa55";
inline constexpr std::string_view kEncryptionKeyHex =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct ServerOptions {
  bool logging_enabled = true;
  std::string log_level = "info";
  // Extra environment variables for the server (for example VORNDB__LOGGING__LEVEL).
  std::vector<std::pair<std::string, std::string>> extra_env;
  // When not 0, the server's limit of open descriptors (RLIMIT_NOFILE, soft and hard).
  unsigned max_open_files = 0;
};

// Polls `done` every few milliseconds until it is true or `timeout` has passed; true when it
// became true.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string read_file_text(const std::filesystem::path& path);
void write_file_text(const std::filesystem::path& path, std::string_view text);

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
std::uint16_t free_loopback_port();

class ServerProcess {
 public:
  // Creates the directory and writes vorndb.toml; does not start the server.
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server and waits (at most 20 s) until its port accepts TCP connections. Fails
  // with the server's standard error when it exits first.
  testing::AssertionResult start();
  // SIGTERM, then waits (at most 30 s) for the exit. Gives the exit status, or 128 + signal
  // number when a signal ended it, or -1 when it had to be killed after the wait.
  int stop();
  // SIGKILL and wait.
  void kill();
  // kill() (when running), then start() in the same directory on the same port.
  testing::AssertionResult restart();
  bool running();

  std::uint16_t port() const { return port_; }
  // The running server's process id, or -1 when it is not running.
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path config_path() const { return dir_ / "vorndb.toml"; }
  std::filesystem::path cert_path() const { return dir_ / "certs" / "server.crt"; }
  std::filesystem::path log_path() const { return dir_ / "logs" / "vorndb.log"; }
  std::filesystem::path data_dir() const { return dir_ / "data"; }
  std::string log_text() const { return read_file_text(log_path()); }
  std::string stdout_text() const { return read_file_text(dir_ / "server.out"); }
  std::string stderr_text() const { return read_file_text(dir_ / "server.err"); }

  // The vorndb.toml text for the given logging settings (port and secrets of this server).
  std::string config_text(bool logging_enabled, std::string_view log_level) const;

  // The server's certificate as trust anchors.
  std::vector<vornlink::DerCertificate> trust_anchors() const;

  // A new logged-in connection.
  vornlink::Result<vornlink::VornDB> connect(
      std::string_view user = "admin", std::string_view password = kAdminPassword,
      std::string_view signature = vornlink::kClientSignature) const;

  // Runs one statement on a connection kept by the fixture (opened on first use as admin,
  // dropped by stop, kill and restart). Its current database follows the USE statements
  // sent through it.
  vornlink::Result<std::string> query(std::string_view sql);

 private:
  ServerOptions options_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<vornlink::VornDB> admin_;
};

// The answer's text, or "<error> " and the error's display form.
std::string answer_text(const vornlink::Result<std::string>& answer);

// ---- A raw TLS client, for what the driver never sends -------------------------------------

// A blocking OpenSSL client that can send arbitrary bytes after the handshake. It does not
// verify the server certificate (the tests that need verification use the driver or
// openssl s_client). Every read and write has a 10 s time-out.
class RawTlsClient {
 public:
  RawTlsClient() = default;
  ~RawTlsClient();
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  // TCP connect and TLS handshake. An error text on failure.
  // `source`: the local IPv4 address to connect from (another loopback address, such as
  // 127.0.0.2, is another client address to the server); the default lets the system choose.
  std::optional<std::string> connect(std::uint16_t port, const char* source = nullptr);
  // Writes all bytes; false on failure.
  bool write(std::string_view bytes);
  bool write_frame(std::uint8_t type, std::string_view payload);

  struct Frame {
    std::uint8_t type = 0;
    std::string payload;
  };
  // Reads one frame; nullopt when the stream ended or failed before a whole frame arrived.
  std::optional<Frame> read_frame();
  // True when the server closed the connection (end of stream or reset) without sending any
  // further byte, within 10 s.
  bool closed_by_server();
  // The client's port, as the server's log lines show it (127.0.0.1:port).
  std::uint16_t local_port() const;

 private:
  bool read_exact(char* out, std::size_t n);

  int fd_ = -1;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  void* ssl_ = nullptr;      // SSL*
};

// A plain TCP connection to 127.0.0.1:port (no TLS). -1 on failure.
int plain_tcp_connect(std::uint16_t port, const char* source = nullptr);
// The local port of a connected socket (0 when unknown).
std::uint16_t local_port(int fd);
// True when the peer closes `fd` (end of stream or reset) within `timeout`.
bool plain_tcp_closed_by_peer(int fd, std::chrono::milliseconds timeout);

// ---- Running another program ----------------------------------------------------------------

struct ProgramResult {
  int status = -1;  // exit status, 128 + signal number, or -1 when it had to be killed
  std::string out;
  std::string err;
};

// Runs `argv` in `cwd` with the test's environment plus `env` (later entries win), standard
// input from `input`, and waits at most `timeout`.
ProgramResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          std::string_view input,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace vorndb::e2e
