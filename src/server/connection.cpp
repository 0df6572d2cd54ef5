#include "server/connection.h"

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <variant>

#include "catalog/password.h"
#include "logging/logging.h"
#include "protocol/packet.h"
#include "server/same_thread.h"
#include "server/server.h"
#include "sql/engine/outcome.h"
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
// How long a login waits for a password-check place of its address (taken by earlier logins
// from there) before it is refused unchecked.
constexpr auto kCheckWait = std::chrono::seconds(5);

// An error that ends a connection, with the text its log line shows.
struct ConnectionError {
  std::string text;
};

// Reads one packet. nullopt with an empty error when the client closed the connection cleanly
// before a new packet began. `too_large` when the header declares more than the caller's limit
// (the payload is then left unread).
struct ReadOutcome {
  std::optional<protocol::Packet> packet;
  std::optional<ConnectionError> error;
  bool too_large = false;
};

bool is_clean_close(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset;
}

// The payload buffer grows as bytes arrive (protocol::FrameReader), so a declared length
// reserves nothing: a client that declares 10 MiB and sends nothing holds 64 KiB.
asio::awaitable<ReadOutcome> read_packet(TlsStream& stream, std::uint32_t max_payload) {
  using State = protocol::FrameReader::State;
  protocol::FrameReader reader(max_payload);
  while (reader.state() == State::kHeader || reader.state() == State::kPayload) {
    const bool first = reader.state() == State::kHeader;
    const std::span<std::uint8_t> into = reader.next();
    auto buffer = asio::buffer(into.data(), into.size());
    auto [ec, n] = co_await asio::async_read(stream, buffer, kAsTuple);
    if (ec) {
      if (first && n == 0 && is_clean_close(ec)) co_return ReadOutcome{};
      co_return ReadOutcome{std::nullopt, ConnectionError{ec.message()}};
    }
    reader.filled();
  }
  ReadOutcome outcome;
  switch (reader.state()) {
    case State::kBadHeader:
      outcome.error = ConnectionError{std::string(protocol::kPacketTooLarge)};
      break;
    case State::kTooLarge:
      outcome.too_large = true;
      break;
    default:
      outcome.packet = reader.take();
      break;
  }
  co_return outcome;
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
    if (!t->columns.empty()) return protocol::encode_table_columns(t->headers, t->columns);
    return protocol::encode_table_result(t->headers, t->rows);
  }
  const auto& rows = std::get<sql::RowsResult>(result).rows;
  protocol::RowLinesWriter writer;
  for (const auto& row : rows) writer.add_row(row);
  return protocol::Packet{protocol::kResultData, std::move(writer).finish()};
}

// A refused login's line: logged when it is its address's first refusal of the report
// interval, otherwise only counted for the summary.
void log_refusal(LoginGuard& logins, const std::string& address, const std::string& line) {
  if (logins.log_refusal(address)) logging::log_event(Level::kWarn, kServerTarget, line);
}

// The answer to a 0x21 request: an error with its code, a completion, or a typed table.
protocol::Packet encode_structured_result(const sql::ExecResult& result) {
  if (const auto* m = std::get_if<sql::MessageResult>(&result)) {
    const sql::MessageOutcome outcome = sql::classify_message(m->text);
    if (outcome.failed()) return protocol::encode_error(outcome.error_code, m->text);
    return protocol::encode_completion(m->text, outcome.rows_affected);
  }
  if (const auto* t = std::get_if<sql::TableResult>(&result)) {
    if (!t->columns.empty()) return protocol::encode_typed_columns(t->headers, t->kinds, t->columns);
    return protocol::encode_typed_table(t->headers, t->kinds, t->rows);
  }
  // Rows without headers: columns named by nothing, their kinds taken from the values.
  const auto& rows = std::get<sql::RowsResult>(result).rows;
  const std::vector<std::string> headers(rows.empty() ? 0 : rows.front().size());
  return protocol::encode_typed_table(headers, {}, rows);
}

// One statement as it arrived: its text and, from the structured exchange, its parameters.
struct StatementRequest {
  std::string text;
  std::vector<Value> params;
  bool structured = false;
};

// Parses and executes one statement with the connection's session.
sql::ExecResult run_statement(sql::SQLEngine& engine, const StatementRequest& request,
                              sql::Session& session) {
  std::optional<sql::Parser> parser;
  if (request.structured) {
    parser.emplace(request.text, request.params);
    if (auto refusal = parser->parameter_refusal()) return sql::message(std::move(*refusal));
  } else {
    parser.emplace(request.text);
  }
  auto parsed = parser->parse();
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
                                                                  const std::string& address,
                                                                  LoginGuard::Ticket& pending,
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
  ReadOutcome first = co_await read_packet(stream, protocol::kMaxLoginPayloadBytes);
  login_timer.cancel();
  if (first.error) co_return first.error;

  // g++ 12 mishandles temporaries inside co_await expressions: every awaited call below takes
  // named locals only.
  protocol::Packet refusal{protocol::kAuthError, {}};
  if (first.too_large) {
    // No login needs more; the payload is never read, and the connection ends here.
    refusal.payload = "Err: Login Packet Too Large";
    co_return co_await write_packet(stream, refusal);
  }
  if (!first.packet) co_return ConnectionError{"Client closed connection early"};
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
    log_refusal(context.logins, address,
                "BLOCK: Unauthorized Driver Signature '" +
                    logging::untrusted_field(login->signature) + "' from " + peer);
    refusal.payload = "Err: Client Software Unauthorized";
    co_return co_await write_packet(stream, refusal);
  }
  // One address checks only a few passwords at once; the others wait their turn, for a while.
  const auto deadline = std::chrono::steady_clock::now() + kCheckWait;
  LoginGuard::Ticket place = co_await context.logins.check_place(address, deadline);
  if (!place) {
    // Refused unchecked; logged in summary like any refusal from a flooding address.
    log_refusal(context.logins, address,
                "BLOCK: Too many login attempts from " + address + ": '" +
                    logging::untrusted_field(login->user) + "' from " + peer + " not checked");
    refusal.payload = "Err: Too Many Login Attempts";
    co_return co_await write_packet(stream, refusal);
  }
  bool accepted = false;
  {
    // The stored hash is copied under the catalog lock; the Argon2 verification (tens of
    // milliseconds) runs outside it, on the login pool, whose few threads bound the processor
    // time logins can take from statements however many arrive at once. An unknown user costs
    // the same verification as a wrong password.
    std::optional<std::string> stored;
    {
      std::scoped_lock lock(context.engine->system_catalog_mutex());
      stored = context.engine->system_catalog().password_hash(login->user);
    }
    auto check = [stored = std::move(stored),
                  password = std::move(login->password)]() -> asio::awaitable<bool> {
      co_return verify_password_or_decoy(password, stored);
    };
    accepted = co_await asio::co_spawn(context.login_pool.get_executor(), std::move(check),
                                       asio::use_awaitable);
  }
  if (!accepted) {
    // Repeated failures from one address are answered later and later, the check place held
    // meanwhile (no thread is: the wait is a timer).
    if (const auto delay = context.logins.failed(address); delay.count() > 0) {
      asio::steady_timer slow_down(stream.get_executor(), delay);
      (void)co_await slow_down.async_wait(kAsTuple);
    }
    log_refusal(context.logins, address,
                "BLOCK: Invalid login attempt for '" + logging::untrusted_field(login->user) +
                    "' from " + peer);
    refusal.payload = "Err: Auth Failed";
    co_return co_await write_packet(stream, refusal);
  }
  context.logins.succeeded(address);
  place.release();
  pending.release();
  const protocol::Packet accepted_reply{protocol::kAuthOk, "OK"};
  std::optional<ConnectionError> write_error = co_await write_packet(stream, accepted_reply);
  if (write_error) co_return write_error;
  logging::log_event(Level::kInfo, kServerTarget,
                     "CONNECT: " + peer + " | User: " + logging::untrusted_field(login->user) +
                         " | Protocol: TLS 1.3");
  sql::Session session;
  session.user = login->user;
  session.result_columns = true;  // both encoders below read typed columns

  for (;;) {
    ReadOutcome in = co_await read_packet(stream, protocol::kMaxPayloadBytes);
    if (in.error) co_return in.error;
    if (!in.packet) {
      logging::log_event(Level::kInfo, kServerTarget, "DISCONNECT: " + peer);
      co_return std::nullopt;
    }
    StatementRequest request;
    if (in.packet->packet_type == protocol::kQueryStructured) {
      // The structured exchange: a JSON request, answered with a typed packet. A malformed
      // request is answered as an error and the connection goes on (the frame itself was whole).
      auto parsed = protocol::parse_structured_request(in.packet->payload);
      if (auto* bad = std::get_if<protocol::RequestRefusal>(&parsed)) {
        const protocol::Packet reply = protocol::encode_error(bad->code, bad->message);
        write_error = co_await write_packet(stream, reply);
        if (write_error) co_return write_error;
        continue;
      }
      auto& structured = std::get<protocol::StructuredRequest>(parsed);
      request.text = std::move(structured.sql);
      request.params = std::move(structured.params);
      request.structured = true;
    } else {
      request.text = protocol::decode_utf8_lossy(in.packet->payload);
    }
    sql::ExecResult result;
    const bool structured = request.structured;
    if (StatementPlacement::Slot slot = context.placement.try_inline()) {
      result = run_statement(*context.engine, request, session);
    } else {
      // The job owns its request: it must not depend on this frame outliving the wait.
      auto engine = context.engine;
      auto job = [engine, request = std::move(request),
                  session]() mutable -> asio::awaitable<JobOutcome> {
        sql::ExecResult job_result = run_statement(*engine, request, session);
        co_return JobOutcome{std::move(session), std::move(job_result)};
      };
      JobOutcome outcome = co_await asio::co_spawn(
          context.placement.blocking_pool().get_executor(), std::move(job), asio::use_awaitable);
      session = std::move(outcome.session);
      result = std::move(outcome.result);
    }
    protocol::Packet reply = structured ? encode_structured_result(result) : encode_result(result);
    write_error = co_await write_packet(stream, reply);
    if (write_error) co_return write_error;
    protocol::give_back_reply_buffer(std::move(reply.payload));
  }
}

}  // namespace

bool is_allowed_signature(std::string_view signature) {
  return std::find(vornlink::wire::kSignatures.begin(), vornlink::wire::kSignatures.end(),
                   signature) != vornlink::wire::kSignatures.end();
}

std::string peer_text(const tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(peer.port());
  return address.to_string() + ":" + std::to_string(peer.port());
}

asio::awaitable<void> report_logins(LoginGuard& logins, std::chrono::seconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(kAsTuple);
    if (ec) co_return;
    for (const std::string& line : logins.take_reports()) {
      logging::log_event(Level::kWarn, kServerTarget, "BLOCK: " + line);
    }
  }
}

// g++ 12 reports the coroutine frame's own operator delete as mismatched with its operator new
// (both are asio's awaitable_frame_base pair) once this function holds a login ticket: a known
// false positive of that compiler on coroutines, silenced for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> run_connection(tcp::socket socket, ConnectionContext context) {
  std::string peer = "unknown";
  std::string address = "unknown";
  {
    std::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (!ec) {
      peer = peer_text(endpoint);
      address = endpoint.address().to_string();
    }
  }
  // Over the limits on clients not logged in: closed before the handshake costs anything,
  // counted for the periodic report instead of a line each.
  LoginGuard::Ticket pending = context.logins.admit(address);
  if (!pending) {
    std::error_code ignored;
    socket.close(ignored);
    co_return;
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
      // The place is given back before the line is written, so whoever reads the line may
      // count on the place being free.
      pending.release();
      logging::log_event(Level::kError, kServerTarget,
                         "TLS Handshake failed from " + peer + ": " + ec.message());
      co_return;
    }
    std::optional<ConnectionError> err =
        co_await handle_connection(stream, peer, address, pending, context);
    if (err) {
      logging::log_event(Level::kWarn, kServerTarget,
                         "Session with " + peer + " terminated: " + err->text);
    }
  } catch (const std::exception& e) {
    logging::log_event(Level::kWarn, kServerTarget,
                       "Session with " + peer + " terminated: " + e.what());
  }
}

#pragma GCC diagnostic pop

}  // namespace vorndb::server
