#include "server/server.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <iostream>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "catalog/rights.h"
#include "catalog/system_catalog.h"
#include "logging/logging.h"
#include "security/certificates.h"
#include "security/keys.h"
#include "server/connection.h"
#include "types/file_util.h"

namespace vorndb::server {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

using asio::ip::tcp;
using logging::Level;
using logging::kEngineTarget;
using logging::kServerTarget;

logging::LoggingOptions logging_options(const LoggingConfig& config) {
  logging::LoggingOptions options;
  options.enabled = config.enabled;
  options.log_dir = config.log_dir;
  options.max_log_size_mb = config.max_log_size_mb;
  options.level = config.level;
  return options;
}

// Binds the first address `host`:`port` resolves to that accepts the bind.
Result<tcp::acceptor> bind_listener(asio::io_context& io, const std::string& host,
                                    std::uint16_t port) {
  std::error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, std::to_string(port),
                                  tcp::resolver::numeric_service, ec);
  if (ec) return Error{ErrorCode::kInvalidArgument, ec.message()};
  std::error_code last = std::make_error_code(std::errc::invalid_argument);
  bool any = false;
  for (const auto& entry : results) {
    any = true;
    tcp::acceptor acceptor(io);
    const auto endpoint = entry.endpoint();
    acceptor.open(endpoint.protocol(), ec);
    if (ec) { last = ec; continue; }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) { last = ec; continue; }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) { last = ec; continue; }
    return acceptor;
  }
  if (!any) return Error{ErrorCode::kInvalidArgument, "could not resolve to any address"};
  return Error{ErrorCode::kIo, last.message()};
}

// The process is out of descriptors or memory: the pending connection stays queued, so an
// immediate retry would fail again at once. Asio reports an errno value in a category of its
// own ("asio.system"), not std::system_category(); the value is classified directly.
bool is_resource_shortage(const std::error_code& ec) {
  return ec.category() == asio::error::get_system_category() &&
         io_error_code(ec.value()) == ErrorCode::kUnavailable;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, ConnectionContext context) {
  // While accepting fails for lack of resources, the loop pauses between attempts instead of
  // spinning, and logs the error at most once per kAcceptReportInterval, with the number of
  // failures in between.
  constexpr auto kAcceptPause = std::chrono::milliseconds(50);
  constexpr auto kAcceptReportInterval = std::chrono::seconds(10);
  std::optional<std::chrono::steady_clock::time_point> reported_at;
  std::uint64_t unreported = 0;
  for (;;) {
    // Each connection gets its own strand: its coroutine and its time-out handlers (which
    // cancel the socket) never run at the same time on two network threads.
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kAsTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (!is_resource_shortage(ec)) {
        logging::log_event(Level::kWarn, kServerTarget, "TCP Accept error: " + ec.message());
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!reported_at || now - *reported_at >= kAcceptReportInterval) {
        std::string text = "TCP Accept error: " + ec.message();
        if (unreported != 0) {
          text += " (" + std::to_string(unreported) + " more since the last report)";
        }
        logging::log_event(Level::kWarn, kServerTarget, text);
        reported_at = now;
        unreported = 0;
      } else {
        ++unreported;
      }
      asio::steady_timer pause(acceptor.get_executor(), kAcceptPause);
      (void)co_await pause.async_wait(kAsTuple);  // a cancelled pause only retries sooner
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, run_connection(std::move(socket), context), asio::detached);
  }
}

// Creates the data directory when missing; makes one that other accounts could read (an earlier
// build created it 0755) private; and checks the key against the directory's key check record
// (writing it on the first start), so that a server started with another key stops before it
// reads or writes any data.
Result<security::KeyCheck> prepare_data_dir(const std::string& data_dir,
                                            const security::Key& key) {
  if (Status made = create_dirs(data_dir); !made) {
    return Error{made.error().code, "cannot create the data directory " + data_dir + ": " +
                                        made.error().message};
  }
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    if (::chmod(data_dir.c_str(), 0700) != 0) {
      return Error{ErrorCode::kIo, "cannot make the data directory " + data_dir +
                                       " private: " + errno_text(errno)};
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    logging::log_event(Level::kWarn, kServerTarget,
                       "Data directory " + data_dir + " was open to other accounts (mode " +
                           mode + "); it is now 0700");
  }
  Result<security::KeyCheck> checked = security::check_data_key(data_dir, key);
  if (!checked) return checked.error();
  if (*checked == security::KeyCheck::kWritten) {
    logging::log_event(Level::kInfo, kServerTarget,
                       "Key check record " + data_dir + "/" +
                           std::string(security::kKeyCheckFile) +
                           " written: a later start with another storage.encryption_key is "
                           "refused");
  }
  return checked;
}

// What opening the rights file found, when it is worth a line: the first start over a data
// directory of an earlier build, or a file that cannot be used.
void log_rights_outcome(const Rights::Opened& rights, const std::string& data_dir) {
  const std::string path = data_dir + "/" + std::string(kRightsFile);
  if (rights.created && !rights.upgraded) {
    logging::log_event(Level::kError, kServerTarget,
                       "Rights file " + path + " was missing: nobody but admin holds a right "
                       "until GRANT gives one");
  }
  if (rights.created && rights.upgraded_accounts > 0) {
    logging::log_event(Level::kInfo, kServerTarget,
                       "Rights file " + path + " written: " +
                           std::to_string(rights.upgraded_accounts) +
                           " accounts hold ALL on the " +
                           std::to_string(rights.upgraded_databases) +
                           " databases they could use before; GRANT and REVOKE change that");
  }
  if (rights.damaged) {
    logging::log_event(Level::kError, kServerTarget,
                       "Rights file " + path + " is damaged: nobody but admin holds a right "
                       "until GRANT rewrites it (the damaged file is then copied beside it)");
  }
  if (rights.unreadable) {
    logging::log_event(Level::kError, kServerTarget,
                       "Rights file " + path + " cannot be read (" + *rights.unreadable +
                           "): nobody but admin holds a right, and rights cannot change");
  }
}

}  // namespace

int run_database_server() {
  // 1. Settings.
  auto settings = Settings::load();
  if (!settings) {
    std::cerr << "Critical: Failed to load configuration " << settings.error().message << "\n";
    return 1;
  }
  // Everything the server creates (data, logs, certificates, backups) is private to its
  // account: files 0600, folders 0700, whatever the umask it was started with.
  ::umask(077);
  const std::string& data_dir = settings->storage.data_dir;
  if (Status secrets = check_required_secrets(
          *settings, SystemCatalog::admin_account_missing(data_dir));
      !secrets) {
    std::cerr << secrets.error().message << "\n";
    return 1;
  }

  // Every connection, column file and log holds a descriptor: take all the process may have
  // (the soft limit is often far below the hard one), so the limit is met as late as possible.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);  // on failure the soft limit stays as it was
  }

  // 2. Logging.
  logging::WatchOptions watch;
  watch.config_path = std::string(kConfigFileName);
  watch.reload = []() -> Result<logging::LoggingOptions> {
    auto reloaded = Settings::load();
    if (!reloaded) return reloaded.error();
    return logging_options(reloaded->logging);
  };
  auto guard = logging::init(logging_options(settings->logging), std::move(watch));
  if (!guard) {
    std::cerr << "Failed to initialise logging: " << guard.error().message << "\n";
    return 1;
  }

  // 3.
  logging::log_event(Level::kInfo, kServerTarget,
                     "VORNDB v12.2.2 - High-Performance Secure Engine Starting...");

  // 4-6. TLS material.
  const auto& server_cfg = settings->server;
  if (Status made = security::generate_self_signed_cert_if_needed(server_cfg.cert_file,
                                                                  server_cfg.key_file);
      !made) {
    logging::log_event(Level::kError, kServerTarget,
                       "Security Failure: Could not ensure SSL certificates: " +
                           made.error().message);
    std::cerr << "Security Failure: Could not ensure SSL certificates: " << made.error().message
              << "\n";
    return 1;
  }
  auto chain = security::load_certs(server_cfg.cert_file);
  if (!chain) {
    std::cerr << "Failed to load certs " << chain.error().message << "\n";
    return 1;
  }
  auto key = security::load_keys(server_cfg.key_file);
  if (!key) {
    std::cerr << "Failed to load keys " << key.error().message << "\n";
    return 1;
  }
  asio::ssl::context tls(asio::ssl::context::tls_server);
  if (Status configured = security::configure_server_tls(tls.native_handle(), *chain, *key);
      !configured) {
    std::cerr << configured.error().message << "\n";
    return 1;
  }

  // The data directory: private, and written with the configured key only.
  Result<security::KeyCheck> key_check =
      prepare_data_dir(data_dir, *settings->storage.encryption_key);
  if (!key_check) {
    const std::string text = "Critical: " + key_check.error().message;
    logging::log_event(Level::kError, kServerTarget, text);
    std::cerr << text << "\n";
    return 1;
  }

  // 7-9. Catalogs and engine.
  auto system_catalog = std::make_shared<SystemCatalog>(data_dir, server_cfg.admin_password);
  auto system_catalog_mu = std::make_shared<std::mutex>();
  sql::EngineOptions engine_options;
  engine_options.data_dir = data_dir;
  engine_options.encryption_key = *settings->storage.encryption_key;
  engine_options.sync_commit = settings->storage.sync_commit;
  // The key check record and the rights file came with the same build: a directory that
  // already had the record has had rights, and a missing rights file there grants nothing.
  engine_options.rights_upgrade = *key_check == security::KeyCheck::kWritten;
  engine_options.audit = [](std::string_view user, std::string_view db, std::string_view stmt,
                            std::uint64_t micros) {
    if (!logging::enabled(Level::kInfo, kEngineTarget)) return;
    logging::log_event(Level::kInfo, kEngineTarget, "Query Executed",
                       {{"user", user}, {"db", db}, {"stmt", stmt}, {"ms", micros}});
  };
  engine_options.log_error = [](std::string_view text) {
    logging::log_event(Level::kError, kEngineTarget, text);
  };
  auto opened = sql::SQLEngine::open(system_catalog, system_catalog_mu, std::move(engine_options));
  if (!opened) {
    const std::string text = "Storage Failure: cannot open the data directory " +
                             settings->storage.data_dir + ": " + opened.error().message;
    logging::log_event(Level::kError, kServerTarget, text);
    std::cerr << text << "\n";
    return 1;
  }
  std::shared_ptr<sql::SQLEngine> engine = std::move(*opened);
  log_rights_outcome(engine->rights_opened(), data_dir);

  // 10-12. Listener.
  // Statements run on the network threads (see StatementPlacement): up to `inline_statements`
  // at once, with two more threads that no statement can take, so accepting, reading and
  // writing never wait for a slow statement. Statements beyond that, and password checks, run
  // on the blocking pool.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned inline_statements = std::max(8u, 4 * cores);
  const unsigned io_threads = inline_statements + 2;
  asio::io_context io(static_cast<int>(io_threads));
  // A normal stop (SIGTERM, SIGINT) must not lose acknowledged rows. The signals are caught
  // from before the port opens: one that comes as soon as a client can connect is held until
  // the handler below is waiting, instead of ending the process at once.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  const std::string address = server_cfg.host + ":" + std::to_string(server_cfg.port);
  auto acceptor = bind_listener(io, server_cfg.host, server_cfg.port);
  if (!acceptor) {
    logging::log_event(Level::kError, kServerTarget,
                       "Network Failure: Could not bind to " + address + ": " +
                           acceptor.error().message);
    std::cerr << "Network Failure: Could not bind to " << address << ": "
              << acceptor.error().message << "\n";
    engine->shutdown();
    return 1;
  }
  logging::log_event(Level::kInfo, kServerTarget, "SUCCESS: VORNDB Secure Interface active at " + address);

  asio::thread_pool blocking_pool(std::max(8u, 4 * cores));
  StatementPlacement placement(inline_statements, blocking_pool);
  asio::thread_pool login_pool(std::max(1u, cores / 2));
  LoginGuard::Limits login_limits;
  login_limits.pending_total = static_cast<unsigned>(server_cfg.max_pending_logins);
  login_limits.pending_per_address =
      static_cast<unsigned>(server_cfg.max_pending_logins_per_address);
  LoginGuard logins(login_limits);
  asio::co_spawn(io, report_logins(logins, login_limits.report_interval), asio::detached);

  // The accept loop and the stop below both use the acceptor, which is not safe to use from
  // two threads at once: they run on one strand.
  auto accept_strand = asio::make_strand(io);

  signals.async_wait(asio::bind_executor(accept_strand, [&](const std::error_code& ec, int) {
    if (ec) return;
    std::error_code ignored;
    acceptor->close(ignored);  // the loop's pending accept ends with operation_aborted
    io.stop();
  }));

  ConnectionContext context{tls, engine, placement, login_pool, logins};
  asio::co_spawn(accept_strand, accept_loop(*acceptor, context), asio::detached);

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < io_threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();

  // Running statements finish (the network threads above have returned from theirs); then
  // every row and log record is written out and synced.
  blocking_pool.join();
  login_pool.join();
  engine->shutdown();
  logging::log_event(Level::kInfo, kServerTarget, "Server stopped");
  guard->flush_and_stop();
  return 0;
}

}  // namespace vorndb::server
