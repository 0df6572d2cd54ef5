// Admission of clients that have not logged in yet, per peer address (the IP address without
// the port). Each limit has its own purpose:
//  - Connections not logged in: at most `pending_total` in all and `pending_per_address` from
//    one address. A connection beyond them is closed at once: TLS handshakes and login packets
//    cost memory and processor time before anyone is known.
//  - Password checks: at most `checks_per_address` at once from one address; further logins from
//    it wait their turn in arrival order (asynchronously, holding no thread). One address cannot
//    fill the login pool's queue, so a client elsewhere waits for a few checks at most.
//  - Failed logins: after `free_failures` failures in a row from an address, each further
//    refusal is answered only after a delay that doubles from `first_delay` up to `max_delay`,
//    spent while the address's check place is held: this bounds the rate of password guesses
//    from one address. A success from the address, or `forget_after` without a failure, starts
//    the count again.
// Refusals are logged in summary, so no client without an account can fill the log: the first
// refused login from an address in each `report_interval` is logged as it is; the others, and
// the connections closed by the limits above, are counted and reported by take_reports().
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorndb::server {

class LoginGuard {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    unsigned pending_total = 512;
    unsigned pending_per_address = 64;
    unsigned checks_per_address = 2;
    unsigned free_failures = 5;
    std::chrono::milliseconds first_delay{250};
    std::chrono::milliseconds max_delay{4000};
    std::chrono::seconds forget_after{60};
    std::chrono::seconds report_interval{10};
  };

  explicit LoginGuard(Limits limits) : limits_(limits) {}
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;

  // A held place; gives it back when destroyed or released. Empty when refused.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(LoginGuard* guard, std::string address, bool check)
        : guard_(guard), address_(std::move(address)), check_(check) {}
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { release(); }
    explicit operator bool() const { return guard_ != nullptr; }
    void release();

   private:
    LoginGuard* guard_ = nullptr;
    std::string address_;
    bool check_ = false;  // a password-check place; otherwise a not-logged-in connection
  };

  // A place for a connection that has not logged in; empty (and counted for the report) when
  // either limit is reached.
  Ticket admit(const std::string& address);

  // Waits for a password-check place for `address`; empty when `deadline` passes first.
  asio::awaitable<Ticket> check_place(std::string address, Clock::time_point deadline);

  // A failed login from `address`; returns the delay to spend (with the check place held)
  // before answering it.
  std::chrono::milliseconds failed(const std::string& address);
  void succeeded(const std::string& address);

  // Whether to log this refused login from `address` as it is: the first of its interval.
  bool log_refusal(const std::string& address);

  // The summary lines due ("N more refused logins from ... in the last 10 s", connections
  // closed by the limits); forgets addresses with nothing left to remember.
  std::vector<std::string> take_reports();

 private:
  struct Peer {
    unsigned pending = 0;
    unsigned checking = 0;
    std::set<std::uint64_t> waiting;  // tickets of logins waiting for a check place
    unsigned failures = 0;
    Clock::time_point last_failure{};
    Clock::time_point window_start{};
    bool window_open = false;
    std::uint64_t unlogged_refusals = 0;

    // Failures older than `forget_after` no longer count.
    void forget_old_failures(Clock::time_point now, std::chrono::seconds forget_after) {
      if (failures != 0 && now - last_failure >= forget_after) failures = 0;
    }
    // Nothing left to remember: the entry can go.
    bool idle() const {
      return pending == 0 && checking == 0 && waiting.empty() && failures == 0 && !window_open;
    }
  };

  void release(const std::string& address, bool check);
  void forget_if_idle(const std::string& address);

  const Limits limits_;
  // Guards every member below. Never held across a wait or I/O.
  std::mutex mu_;
  std::unordered_map<std::string, Peer> peers_;
  unsigned pending_total_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t closed_over_limits_ = 0;  // since the last report
};

}  // namespace vorndb::server
