#include "server/connection.h"

#include <asio/experimental/as_tuple.hpp>

#include <array>
#include <chrono>
#include <span>
#include <variant>

#include "logging/logging.h"
#include "protocol/packet.h"
#include "server/same_thread.h"
#include "server/server.h"
#include "sql/parser/parser.h"

namespace vorndb::server {
namespace {

// Every operation of a connection resumes its coroutine on the thread that started it when it
// completes at once (see same_thread.h).
constexpr auto kAsTuple = same_thread(asio::experimental::as_tuple(asio::use_awaitable));

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using logging::Level;
using logging::kServerTarget;

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kLoginTimeout = std::chrono::seconds(30);

// An error that ends a connection, with the text its log line shows.
struct ConnectionError {
  std::string text;
};

// Reads one packet. nullopt with an empty error when the client closed the connection cleanly
// before a new packet began.
struct ReadOutcome {
  std::optional<protocol::Packet> packet;
  std::optional<ConnectionError> error;
};

bool is_clean_close(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset;
}

asio::awaitable<ReadOutcome> read_packet(TlsStream& stream) {
  std::array<std::uint8_t, protocol::kHeaderBytes> header{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header),
                                           kAsTuple);
  if (ec) {
    if (n == 0 && is_clean_close(ec)) co_return ReadOutcome{};
    co_return ReadOutcome{std::nullopt, ConnectionError{ec.message()}};
  }
  auto parsed = protocol::parse_header(std::span<const std::uint8_t, protocol::kHeaderBytes>(header));
  if (!parsed) co_return ReadOutcome{std::nullopt, ConnectionError{parsed.error().message}};
  protocol::Packet packet;
  packet.packet_type = parsed->packet_type;
  packet.payload.resize(parsed->payload_size);
  if (!packet.payload.empty()) {
    auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(packet.payload),
                                               kAsTuple);
    (void)n2;
    if (ec2) co_return ReadOutcome{std::nullopt, ConnectionError{ec2.message()}};
  }
  co_return ReadOutcome{std::move(packet), std::nullopt};
}

asio::awaitable<std::optional<ConnectionError>> write_packet(TlsStream& stream,
                                                             const protocol::Packet& packet) {
  const auto header = protocol::encode_header(packet.packet_type, packet.payload.size());
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header),
                                                   asio::buffer(packet.payload)};
  auto [ec, n] = co_await asio::async_write(stream, buffers, kAsTuple);
  (void)n;
  if (ec) co_return ConnectionError{ec.message()};
  co_return std::nullopt;
}

protocol::Packet encode_result(const sql::ExecResult& result) {
  if (const auto* m = std::get_if<sql::MessageResult>(&result)) {
    return protocol::encode_message_result(m->text);
  }
  if (const auto* t = std::get_if<sql::TableResult>(&result)) {
    return protocol::encode_table_result(t->headers, t->rows);
  }
  const auto& rows = std::get<sql::RowsResult>(result).rows;
  protocol::RowLinesWriter writer;
  for (const auto& row : rows) writer.add_row(row);
  return protocol::Packet{protocol::kResultData, std::move(writer).finish()};
}

// Parses and executes one statement with the connection's session.
sql::ExecResult run_statement(sql::SQLEngine& engine, const std::string& text,
                              sql::Session& session) {
  sql::Parser parser(text);
  auto parsed = parser.parse();
  if (!parsed) return sql::message("Syntax Err: " + parsed.error().message);
  return engine.execute(std::move(parsed).value(), session);
}

struct JobOutcome {
  sql::Session session;
  sql::ExecResult result;
};

// Login exchange and statement loop. nullopt when the connection ended normally.
asio::awaitable<std::optional<ConnectionError>> handle_connection(TlsStream& stream,
                                                                  const std::string& peer,
                                                                  ConnectionContext& context) {
  // The login packet must arrive within a bounded time, so idle unauthenticated connections
  // cannot pile up.
  asio::steady_timer login_timer(stream.get_executor());
  login_timer.expires_after(kLoginTimeout);
  login_timer.async_wait([&stream](const std::error_code& ec) {
    if (!ec) {
      std::error_code ignored;
      stream.lowest_layer().cancel(ignored);
    }
  });
  ReadOutcome first = co_await read_packet(stream);
  login_timer.cancel();
  if (first.error) co_return first.error;
  if (!first.packet) co_return ConnectionError{"Client closed connection early"};

  // g++ 12 mishandles temporaries inside co_await expressions: every awaited call below takes
  // named locals only.
  protocol::Packet refusal{protocol::kAuthError, {}};
  if (first.packet->packet_type != protocol::kAuthRequest) {
    refusal.payload = "Err: Protocol Error";
    co_return co_await write_packet(stream, refusal);
  }
  auto login = protocol::parse_login(first.packet->payload);
  if (!login) {
    refusal.payload = "Err: Malformed Auth";
    co_return co_await write_packet(stream, refusal);
  }
  if (!is_allowed_signature(login->signature)) {
    logging::log_event(Level::kWarn, kServerTarget,
                       "BLOCK: Unauthorized Driver Signature '" + login->signature + "' from " + peer);
    refusal.payload = "Err: Client Software Unauthorized";
    co_return co_await write_packet(stream, refusal);
  }
  bool accepted = false;
  {
    // Argon2 verification takes tens of milliseconds: run it on the blocking pool.
    auto engine = context.engine;
    std::string user = login->user;
    std::string password = std::move(login->password);
    auto check = [engine, user, password]() -> asio::awaitable<bool> {
      std::scoped_lock lock(engine->system_catalog_mutex());
      co_return engine->system_catalog().check_auth(user, password);
    };
    accepted = co_await asio::co_spawn(context.placement.blocking_pool().get_executor(),
                                       std::move(check),
                                       asio::use_awaitable);
  }
  if (!accepted) {
    logging::log_event(Level::kWarn, kServerTarget,
                       "BLOCK: Invalid login attempt for '" + login->user + "' from " + peer);
    refusal.payload = "Err: Auth Failed";
    co_return co_await write_packet(stream, refusal);
  }
  const protocol::Packet accepted_reply{protocol::kAuthOk, "OK"};
  std::optional<ConnectionError> write_error = co_await write_packet(stream, accepted_reply);
  if (write_error) co_return write_error;
  logging::log_event(Level::kInfo, kServerTarget,
                     "CONNECT: " + peer + " | User: " + login->user + " | Protocol: TLS 1.3");
  sql::Session session;
  session.user = login->user;

  for (;;) {
    ReadOutcome in = co_await read_packet(stream);
    if (in.error) co_return in.error;
    if (!in.packet) {
      logging::log_event(Level::kInfo, kServerTarget, "DISCONNECT: " + peer);
      co_return std::nullopt;
    }
    std::string text = protocol::decode_utf8_lossy(in.packet->payload);
    sql::ExecResult result;
    if (StatementPlacement::Slot slot = context.placement.try_inline()) {
      result = run_statement(*context.engine, text, session);
    } else {
      auto engine = context.engine;
      auto job = [engine, text = std::move(text),
                  session]() mutable -> asio::awaitable<JobOutcome> {
        sql::ExecResult job_result = run_statement(*engine, text, session);
        co_return JobOutcome{std::move(session), std::move(job_result)};
      };
      JobOutcome outcome = co_await asio::co_spawn(
          context.placement.blocking_pool().get_executor(), std::move(job), asio::use_awaitable);
      session = std::move(outcome.session);
      result = std::move(outcome.result);
    }
    const protocol::Packet reply = encode_result(result);
    write_error = co_await write_packet(stream, reply);
    if (write_error) co_return write_error;
  }
}

}  // namespace

bool is_allowed_signature(std::string_view signature) {
  return signature == "vorndb-rust-driver-v1" || signature == "vorndb-standalone-client-v1" ||
         signature == "vorndb-python-sdk-v1" || signature == "vorndb-nodejs-driver-v1";
}

std::string peer_text(const tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(peer.port());
  return address.to_string() + ":" + std::to_string(peer.port());
}

asio::awaitable<void> run_connection(tcp::socket socket, ConnectionContext context) {
  std::string peer = "unknown";
  {
    std::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (!ec) peer = peer_text(endpoint);
  }
  try {
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    TlsStream stream(std::move(socket), context.tls);

    asio::steady_timer handshake_timer(stream.get_executor());
    handshake_timer.expires_after(kHandshakeTimeout);
    handshake_timer.async_wait([&stream](const std::error_code& ec) {
      if (!ec) {
        std::error_code ignored2;
        stream.lowest_layer().cancel(ignored2);
      }
    });
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                kAsTuple);
    handshake_timer.cancel();
    if (ec) {
      logging::log_event(Level::kError, kServerTarget,
                         "TLS Handshake failed from " + peer + ": " + ec.message());
      co_return;
    }
    std::optional<ConnectionError> err = co_await handle_connection(stream, peer, context);
    if (err) {
      logging::log_event(Level::kWarn, kServerTarget,
                         "Session with " + peer + " terminated: " + err->text);
    }
  } catch (const std::exception& e) {
    logging::log_event(Level::kWarn, kServerTarget,
                       "Session with " + peer + " terminated: " + e.what());
  }
}

}  // namespace vorndb::server
