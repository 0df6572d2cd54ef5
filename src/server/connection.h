// One client connection: TLS handshake, login exchange, then one statement packet after another.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <memory>
#include <string>

#include "sql/engine/engine.h"

namespace vorndb::server {

struct ConnectionContext {
  asio::ssl::context& tls;
  std::shared_ptr<sql::SQLEngine> engine;
  // Runs statement jobs, so the network threads never wait for a statement.
  asio::thread_pool& statement_pool;
};

// The task of one accepted connection. Every outcome ends in a log event; nothing is thrown.
asio::awaitable<void> run_connection(asio::ip::tcp::socket socket, ConnectionContext context);

// "IP:port", IPv6 in brackets.
std::string peer_text(const asio::ip::tcp::endpoint& peer);

}  // namespace vorndb::server
