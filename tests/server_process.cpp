/*
 * Runs a real server binary as a child process for end-to-end tests and reaches it through the
 * driver, raw TLS or bare TCP. The ServerProcess constructor prepares a directory, port and
 * configuration; start() forks through the spawn helper that run_program also uses, then polls the
 * port, and stop() or kill() reaps the child. The stored process id ties these calls together:
 * positive means a child still to be reaped, -1 means none. Descriptors opened here are
 * close-on-exec, so of them a child keeps just the three spawn duplicates. Time-limited waits use
 * a steady clock, so system clock changes don't affect them.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vorndb::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

// Pause between two checks in wait_until and wait_for_exit: short enough to notice a fast start
// soon, long enough not to spin a core.
constexpr auto kPollInterval = std::chrono::milliseconds(5);
// The failure message in start() spells out this limit as text; change both together.
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(30);
// Applies to each single send or receive on the socket, so a frame that trickles in over several
// reads can take longer in total.
constexpr int kIoTimeoutSeconds = 10;

// Converts a to z only, independent of the locale; other bytes pass unchanged.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The test process's environment, without the variables named in `drop_if`, then `extra`
// (later entries win), as "NAME=value" strings.
std::vector<std::string> child_environment(const std::function<bool(std::string_view)>& drop_if,
                                           const Env& extra) {
  std::vector<std::string> out;
  // An inherited variable that `extra` replaces is skipped, since with both present getenv could
  // return the inherited one.
  auto overridden = [&extra](std::string_view name) {
    for (const auto& [k, v] : extra) {
      if (k == name) return true;
    }
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry without '=' gives npos, and substr then takes the whole entry as the name.
    const std::size_t eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    if (drop_if(name) || overridden(name)) continue;
    out.emplace_back(entry);
  }
  // Only the last entry for a name is kept: A=1, B=2, A=3 yields B=2, A=3.
  for (std::size_t i = 0; i < extra.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < extra.size(); ++j)
      later = later || extra[j].first == extra[i].first;
    if (!later) out.push_back(extra[i].first + "=" + extra[i].second);
  }
  return out;
}

// The pointers refer into `strings`, which must outlive the result and stay unmodified. The
// closing null is the end mark execve needs.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Forks and executes argv[0] in `cwd` with the given descriptors as standard input, output and
// error. Only async-signal-safe calls run in the child.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env,
            const std::filesystem::path& cwd, int in_fd, int out_fd, int err_fd,
            unsigned max_open_files = 0) {
  // Built before the fork because the child must not allocate: another thread may have held the
  // heap lock at the moment of the fork, and it would never be released in the child.
  std::vector<char*> c_argv = c_strings(argv);
  std::vector<char*> c_env = c_strings(env);
  const std::string dir = cwd.string();
  // Taken before the fork so the child can detect a parent that died before prctl took effect; no
  // death signal would come for that.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // The parent leaves here with the child's id, or with -1 when fork failed; everything below runs
  // in the child.
  if (pid != 0) return pid;
  // A test process that dies without running its destructors takes its servers with it. (The
  // signal follows the forking thread: every start() runs on the test's main thread.)
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
  // Status 126 marks a failed preparation step and 127 a failed execve, as shells do. _exit skips
  // the exit handlers and stdio buffers copied from the test process.
  if (::chdir(dir.c_str()) != 0) ::_exit(126);
  ::signal(SIGPIPE, SIG_DFL);  // the test process ignores it; the program gets the default
  // A duplicate made by dup2 doesn't carry the close-on-exec flag, so it stays open across execve.
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
  if (max_open_files != 0) {
    // Soft and hard limit are both lowered, so an unprivileged program can't raise its limit
    // again.
    const struct rlimit limit{max_open_files, max_open_files};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
  }
  ::execve(c_argv[0], c_argv.data(), c_env.data());
  ::_exit(127);
}

// Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int status_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Waits for `pid` at most `timeout`; nullopt when it is still running.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // A match also reaps the child, so callers must forget the id afterwards: the system may reuse
    // it. The result is 0 while the child runs.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status_code(status);
    // For example ECHILD when there is no such child: reported as ended with -1, not as still
    // running.
    if (r < 0 && errno != EINTR) return -1;
    // Tested after waitpid, so a zero timeout still checks once; start() and running() rely on
    // that.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

int kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  // A child that had already exited but was not yet reaped keeps its own status here; the signal
  // doesn't change it.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status_code(status);
}

void set_io_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kIoTimeoutSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string openssl_errors() {
  std::string out;
  // ERR_get_error removes the oldest entry, so the loop also empties this thread's queue. The text
  // is empty when nothing was queued.
  while (unsigned long e = ERR_get_error()) {
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    if (!out.empty()) out += "; ";
    out += buf.data();
  }
  return out;
}

// Writes to a connection the server has closed must fail with EPIPE, not end the test process.
void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Runs at least once, even with a zero timeout. The deadline is tested only between calls, so
    // a slow `done` can overrun it.
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that can't be opened gives an empty string, so a log can be polled before it exists.
  out << in.rdbuf();
  return out.str();
}

void write_file_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back. A result of 0 means
  // failure, which start() reports.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// ---- ServerProcess --------------------------------------------------------------------------

ServerProcess::ServerProcess(ServerOptions options) : options_(std::move(options)) {
  ignore_sigpipe();
  std::string pattern = (std::filesystem::temp_directory_path() / "vorndb-e2e-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the real directory name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
  }
  dir_ = pattern;
  port_ = free_loopback_port();
  // Must follow the choice of port_, which config_text writes into the file.
  write_file_text(config_path(), config_text(options_.logging_enabled, options_.log_level));
}

ServerProcess::~ServerProcess() {
  admin_.reset();
  if (pid_ > 0) kill_and_reap(pid_);
  // Any value of the variable keeps the directory, even an empty one.
  if (std::getenv("VORNDB_E2E_KEEP") == nullptr && !dir_.empty()) {
    // The error_code overload reports a failed removal here instead of throwing from the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string ServerProcess::config_text(bool logging_enabled, std::string_view log_level) const {
  std::ostringstream out;
  // The certificate, data and log paths are relative; start() launches the server with dir_ as its
  // working directory.
  out << "[server]\n"
      << "host = \"127.0.0.1\"\n"
      << "port = " << port_ << "\n"
      << "cert_file = \"certs/server.crt\"\n"
      << "key_file = \"certs/server.key\"\n"
      << "admin_password = \"" << kAdminPassword << "\"\n"
      << "\n[storage]\n"
      << "data_dir = \"data\"\n"
      << "encryption_key = \"" << kEncryptionKeyHex << "\"\n"
      << "\n[logging]\n"
      << "enabled = " << (logging_enabled ? "true" : "false") << "\n"
      << "log_dir = \"logs\"\n"
      << "max_log_size_mb = 50\n"
      << "level = \"" << log_level << "\"\n";
  return out.str();
}

testing::AssertionResult ServerProcess::start() {
  // A server that has exited unnoticed still counts as running here until running(), stop() or
  // kill() reaps it.
  if (pid_ > 0) return testing::AssertionFailure() << "server already running";
  if (port_ == 0) return testing::AssertionFailure() << "no free port";
  // Appending means that stderr_text() in a failure message can also show output from earlier
  // runs.
  const int out_fd =
      ::open((dir_ / "server.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int err_fd =
      ::open((dir_ / "server.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd < 0 || err_fd < 0 || in_fd < 0) {
    return testing::AssertionFailure() << "cannot open the server's output files";
  }
  // Settings come only from the file and the options: variables of the test's own environment
  // that would override them are left out.
  auto drop = [](std::string_view name) { return upper_ascii(name).starts_with("VORNDB"); };
  // The filter applies to inherited variables alone: VORNDB names given in extra_env still reach
  // the server.
  pid_ = spawn({VORNDB_SERVER_BIN}, child_environment(drop, options_.extra_env), dir_, in_fd,
               out_fd, err_fd, options_.max_open_files);
  ::close(out_fd);
  ::close(err_fd);
  ::close(in_fd);
  if (pid_ < 0) return testing::AssertionFailure() << "fork failed: " << std::strerror(errno);

  std::optional<int> exited;
  const bool up = wait_until(
      [&] {
        // Checked before the port, so a server that dies early is reported at once with its status
        // instead of after the full timeout.
        exited = wait_for_exit(pid_, std::chrono::milliseconds(0));
        if (exited) return true;
        // Each probe that succeeds is closed at once, so the server sees one connection without a
        // TLS handshake before the first real client.
        const int fd = plain_tcp_connect(port_);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      kStartTimeout);
  // Tested before `up`, which is also true when the poll ended because the server exited.
  if (exited) {
    pid_ = -1;
    return testing::AssertionFailure()
           << "server exited with status " << *exited << " during start-up; stderr:\n"
           << stderr_text();
  }
  if (!up) {
    kill_and_reap(pid_);
    pid_ = -1;
    return testing::AssertionFailure() << "port " << port_ << " not accepting after 20 s; stderr:\n"
                                       << stderr_text();
  }
  return testing::AssertionSuccess();
}

int ServerProcess::stop() {
  admin_.reset();
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  std::optional<int> status = wait_for_exit(pid_, kStopTimeout);
  if (!status) {
    kill_and_reap(pid_);
    // Replaces the 137 of the forced kill, so callers can tell a missed deadline from a server
    // ended by a signal.
    status = -1;
  }
  pid_ = -1;
  return *status;
}

void ServerProcess::kill() {
  admin_.reset();
  if (pid_ <= 0) return;
  // SIGKILL can't be handled, so the server gets no chance to flush or clean up. restart()
  // therefore exercises recovery after a crash, not an orderly shutdown.
  kill_and_reap(pid_);
  pid_ = -1;
}

testing::AssertionResult ServerProcess::restart() {
  kill();
  return start();
}

bool ServerProcess::running() {
  if (pid_ <= 0) return false;
  // This check reaps an exited server and discards its status; a later stop() then returns -1.
  if (wait_for_exit(pid_, std::chrono::milliseconds(0))) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::vector<vornlink::DerCertificate> ServerProcess::trust_anchors() const {
  // Read from disk on each call, so connect() uses the certificate file as it is at that moment.
  return vornlink::certificates_from_pem_file(cert_path().string());
}

vornlink::Result<vornlink::VornDB> ServerProcess::connect(std::string_view user,
                                                          std::string_view password,
                                                          std::string_view signature) const {
  vornlink::ConnectOptions options;
  options.client_signature = std::string(signature);
  return vornlink::VornDB::connect("127.0.0.1", port_, user, password, trust_anchors(), options);
}

vornlink::Result<std::string> ServerProcess::query(std::string_view sql) {
  if (!admin_) {
    auto db = connect();
    // admin_ stays empty here, so the next query tries to connect again.
    if (!db) return db.error();
    admin_.emplace(std::move(db).value());
  }
  auto answer = admin_->query(sql);
  // After an I/O error the next query opens a new connection, without the database chosen by an
  // earlier USE. The failed statement is not repeated. Other errors keep the connection.
  if (!answer && answer.error().kind() == vornlink::VornDBError::Kind::kIo) admin_.reset();
  return answer;
}

std::string answer_text(const vornlink::Result<std::string>& answer) {
  return answer.ok() ? answer.value() : "<error> " + answer.error().to_string();
}

// ---- RawTlsClient ---------------------------------------------------------------------------

RawTlsClient::~RawTlsClient() {
  // The null and -1 tests cover a connect() that stopped partway. SSL_set_fd leaves the
  // descriptor's ownership here, so it is closed separately, after the SSL object is gone.
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> RawTlsClient::connect(std::uint16_t port, const char* source) {
  ignore_sigpipe();
  fd_ = plain_tcp_connect(port, source);
  // errno still describes the failed step because plain_tcp_connect restores it after its own
  // close.
  if (fd_ < 0) return "TCP connect failed: " + std::string(std::strerror(errno));
  // Set before the handshake, so a server that accepts but never answers makes SSL_connect fail
  // instead of hang.
  set_io_timeouts(fd_);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Stored at once, so the early returns below leave the cleanup to the destructor.
  ssl_ctx_ = ctx;
  if (ctx == nullptr) return "SSL_CTX_new: " + openssl_errors();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // The server drops connections without a close alert: take that as a plain end of stream.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL* ssl = SSL_new(ctx);
  ssl_ = ssl;
  if (ssl == nullptr) return "SSL_new: " + openssl_errors();
  SSL_set_fd(ssl, fd_);
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (SSL_connect(ssl) != 1) return "TLS handshake failed: " + openssl_errors();
  return std::nullopt;
}

bool RawTlsClient::write(std::string_view bytes) {
  auto* ssl = static_cast<SSL*>(ssl_);
  while (!bytes.empty()) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) != 1) {
      // SSL_get_error also looks at this thread's error queue, so entries left behind could
      // distort the result of a later call.
      ERR_clear_error();
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

bool RawTlsClient::write_frame(std::uint8_t type, std::string_view payload) {
  return write(vornlink::wire::encode_frame(type, payload));
}

bool RawTlsClient::read_exact(char* out, std::size_t n) {
  auto* ssl = static_cast<SSL*>(ssl_);
  // One SSL_read_ex returns data from at most one TLS record (16 KiB), so larger payloads take
  // several rounds. After a failure some bytes may already be consumed, and the stream is no
  // longer at a frame boundary.
  while (n > 0) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl, out, n, &got) != 1) {
      ERR_clear_error();
      return false;
    }
    out += got;
    n -= got;
  }
  return true;
}

std::optional<RawTlsClient::Frame> RawTlsClient::read_frame() {
  std::array<std::uint8_t, vornlink::wire::kHeaderBytes> header{};
  if (!read_exact(reinterpret_cast<char*>(header.data()), header.size())) return std::nullopt;
  Frame frame;
  frame.type = header[0];
  // Tests read what the server sends whatever its size: no limit here.
  const std::uint32_t n = vornlink::wire::declared_length(header.data());
  frame.payload.resize(n);
  if (n > 0 && !read_exact(frame.payload.data(), n)) return std::nullopt;
  return frame;
}

bool RawTlsClient::closed_by_server() {
  auto* ssl = static_cast<SSL*>(ssl_);
  char byte = 0;
  std::size_t got = 0;
  // Cleared so that a value left by an earlier call isn't mistaken for this read's outcome.
  errno = 0;
  // A byte that arrives means the connection is not yet closed; it is consumed and lost to a later
  // read_frame().
  if (SSL_read_ex(ssl, &byte, 1, &got) == 1) return false;
  const int err = SSL_get_error(ssl, 0);
  // Saved before the queue is cleared, since that call may change errno.
  const int saved_errno = errno;
  ERR_clear_error();
  // A close alert, or a bare end of stream, which SSL_OP_IGNORE_UNEXPECTED_EOF reports the same
  // way.
  if (err == SSL_ERROR_ZERO_RETURN) return true;
  // A reset counts as closed; EAGAIN or EWOULDBLOCK means the receive timeout ran out with the
  // connection still open.
  if (err == SSL_ERROR_SYSCALL) return saved_errno != EAGAIN && saved_errno != EWOULDBLOCK;
  return false;
}

// The qualification is needed: inside the class the plain name finds this member, which takes no
// argument.
std::uint16_t RawTlsClient::local_port() const { return e2e::local_port(fd_); }

// ---- Plain TCP ------------------------------------------------------------------------------

int plain_tcp_connect(std::uint16_t port, const char* source) {
  ignore_sigpipe();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source != nullptr) {
    // The port stays 0, so only the address is fixed and the system picks the source port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, which RawTlsClient::connect puts in its error text.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
  // acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // A negative fd gives 0, which covers a RawTlsClient that never connected.
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool plain_tcp_closed_by_peer(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::array<char, 4096> buf{};
  for (;;) {
    // Recomputed each round, so a peer that keeps sending can't extend the wait. The cast
    // truncates: with 0.9 ms left the count is 0 and the answer is false.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // poll also wakes for an end of stream or a reset; recv tells these apart from data.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    // Bytes the peer sent before closing (for example a TLS alert) are skipped.
  }
}

// ---- Programs -------------------------------------------------------------------------------

ProgramResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          const Env& env, std::string_view input,
                          std::chrono::milliseconds timeout) {
  ProgramResult result;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path();
  // Files rather than pipes: a full pipe would block the program while this process only waits for
  // its exit.
  auto temp_file = [&tmp](const char* stem) {
    std::string pattern = (tmp / (std::string("vorndb-e2e-") + stem + "-XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    // With the name gone, the space is released at the last close, even if the test process dies.
    if (fd >= 0) ::unlink(pattern.c_str());  // stays readable through fd
    return fd;
  };
  const int in_fd = temp_file("in");
  const int out_fd = temp_file("out");
  const int err_fd = temp_file("err");
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) {
    result.err = "cannot create temporary files";
    return result;
  }
  std::size_t off = 0;
  // The child shares this descriptor's offset, so it must be rewound after writing or the program
  // would start at end of file.
  while (off < input.size()) {
    const ssize_t n = ::write(in_fd, input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::lseek(in_fd, 0, SEEK_SET);
  // Returning false drops nothing: unlike start(), inherited VORNDB variables reach the program.
  auto keep = [](std::string_view) { return false; };
  const pid_t pid = spawn(argv, child_environment(keep, env), cwd, in_fd, out_fd, err_fd);
  if (pid > 0) {
    std::optional<int> status = wait_for_exit(pid, timeout);
    // On a timeout the comma expression kills and reaps the program, then yields -1 instead of
    // 137. A failed fork leaves the default -1.
    result.status = status ? *status : (kill_and_reap(pid), -1);
  }
  // The program's writes moved the shared offset, so reading starts with a rewind. Output written
  // before a forced kill is still returned.
  auto slurp = [](int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    std::array<char, 65536> buf{};
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      text.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
  };
  ::close(in_fd);
  result.out = slurp(out_fd);
  result.err = slurp(err_fd);
  return result;
}

}  // namespace vorndb::e2e
