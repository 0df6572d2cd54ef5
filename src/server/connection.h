// One client connection: TLS handshake, login exchange, then one statement packet after another.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "server/login_guard.h"
#include "sql/engine/engine.h"

namespace vorndb::server {

// Decides where each statement runs. A statement runs on the network thread that read its
// packet, so a short one is read, executed and answered without waking another thread, while
// fewer than `inline_limit` statements run that way at once; any statement beyond that runs on
// `blocking_pool`. The server starts more network threads than `inline_limit`, so however long
// the running statements take (scans, bulk loads, BACKUP, a wait for a log sync), some network
// threads stay free to accept, read, write and time out logins for every other connection.
class StatementPlacement {
 public:
  StatementPlacement(unsigned inline_limit, asio::thread_pool& blocking_pool)
      : inline_limit_(inline_limit), blocking_pool_(blocking_pool) {}
  StatementPlacement(const StatementPlacement&) = delete;
  StatementPlacement& operator=(const StatementPlacement&) = delete;

  // One of the `inline_limit` places on a network thread; empty when every place is taken.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(std::atomic<unsigned>* running) : running_(running) {}
    Slot(Slot&& other) noexcept : running_(std::exchange(other.running_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (running_ != nullptr) running_->fetch_sub(1, std::memory_order_release);
    }
    explicit operator bool() const { return running_ != nullptr; }

   private:
    std::atomic<unsigned>* running_ = nullptr;
  };

  Slot try_inline() {
    unsigned running = running_inline_.load(std::memory_order_relaxed);
    while (running < inline_limit_) {
      if (running_inline_.compare_exchange_weak(running, running + 1,
                                                std::memory_order_acquire)) {
        return Slot(&running_inline_);
      }
    }
    return Slot();
  }

  // Statements beyond the inline places.
  asio::thread_pool& blocking_pool() { return blocking_pool_; }

 private:
  const unsigned inline_limit_;
  std::atomic<unsigned> running_inline_{0};
  asio::thread_pool& blocking_pool_;
};

struct ConnectionContext {
  asio::ssl::context& tls;
  std::shared_ptr<sql::SQLEngine> engine;
  StatementPlacement& placement;
  // Password verifications: a few threads (half the cores), so a flood of logins cannot take
  // the processor from logged-in clients, and never a network thread.
  asio::thread_pool& login_pool;
  // Limits on clients that have not logged in, and on failed logins, per address.
  LoginGuard& logins;
};

// The task of one accepted connection. Every outcome ends in a log event; nothing is thrown.
asio::awaitable<void> run_connection(asio::ip::tcp::socket socket, ConnectionContext context);

// "IP:port", IPv6 in brackets.
std::string peer_text(const asio::ip::tcp::endpoint& peer);

// Logs the summaries the login guard has due, every `interval`, until the context stops.
asio::awaitable<void> report_logins(LoginGuard& logins, std::chrono::seconds interval);

}  // namespace vorndb::server
