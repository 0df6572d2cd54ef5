/*
 * Limits what clients that have not logged in can take, with counts per address in one map guarded
 * by mu_. admit and check_place hand out tickets for a pending connection and for a password
 * check; releasing or moving a ticket empties it, so its place goes back only once. failed and
 * succeeded keep the failure count behind the growing delays, while log_refusal and take_reports
 * split refusals between single lines and summaries. take_reports also drops addresses that have
 * gone idle, so it has to be called regularly.
 */
#include "server/login_guard.h"

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <utility>

namespace vorndb::server {

LoginGuard::Ticket::Ticket(Ticket&& other) noexcept
    : guard_(std::exchange(other.guard_, nullptr)),
      address_(std::move(other.address_)),
      check_(other.check_) {}

LoginGuard::Ticket& LoginGuard::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The place already held goes back first; overwriting guard_ would leave it counted for good.
    release();
    guard_ = std::exchange(other.guard_, nullptr);
    address_ = std::move(other.address_);
    check_ = other.check_;
  }
  return *this;
}

void LoginGuard::Ticket::release() {
  if (guard_ == nullptr) return;
  // guard_ is cleared before the call, so a second release does nothing.
  std::exchange(guard_, nullptr)->release(address_, check_);
}

LoginGuard::Ticket LoginGuard::admit(const std::string& address) {
  std::scoped_lock lock(mu_);
  Peer& peer = peers_[address];
  if (pending_total_ >= limits_.pending_total || peer.pending >= limits_.pending_per_address) {
    ++closed_over_limits_;
    // The lookup above may have just created this entry; dropping it keeps refused addresses from
    // filling the map. `peer` may dangle from here on.
    forget_if_idle(address);
    return {};
  }
  ++pending_total_;
  ++peer.pending;
  return Ticket(this, address, /*check=*/false);
}

asio::awaitable<LoginGuard::Ticket> LoginGuard::check_place(std::string address,
                                                            Clock::time_point deadline) {
  // While the address's places are taken, the login looks again every kPoll. Polling keeps
  // every wait inside this coroutine's own timer, which no other thread touches; the cost is
  // bounded by the pending limit per address.
  constexpr auto kPoll = std::chrono::milliseconds(20);
  std::uint64_t ticket = 0;
  {
    std::scoped_lock lock(mu_);
    Peer& peer = peers_[address];
    // A newcomer takes a free place only when nobody waits, or it would overtake older logins
    // between two of their polls.
    if (peer.waiting.empty() && peer.checking < limits_.checks_per_address) {
      ++peer.checking;
      co_return Ticket(this, address, /*check=*/true);
    }
    ticket = next_ticket_++;
    peer.waiting.insert(ticket);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kPoll);
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // Taken anew after each wait and dropped before the next, so mu_ is never held while the
    // coroutine is suspended.
    std::scoped_lock lock(mu_);
    Peer& peer = peers_[address];
    // Places go in arrival order: to the oldest waiting login.
    if (peer.checking < limits_.checks_per_address && *peer.waiting.begin() == ticket) {
      peer.waiting.erase(ticket);
      ++peer.checking;
      co_return Ticket(this, address, /*check=*/true);
    }
    // Tested after the attempt above, so a login whose turn has come still gets its place at the
    // deadline.
    if (Clock::now() >= deadline) {
      // A ticket left behind would stay the oldest and block every later login from this address.
      peer.waiting.erase(ticket);
      co_return Ticket();
    }
  }
}

// Returns the delay for the caller to wait out. Failures up to free_failures cost nothing, then
// the delay doubles: with 3 free and a first delay of 100 ms, the 4th failure gives 100 ms, the
// 5th 200 and the 6th 400, up to max_delay.
std::chrono::milliseconds LoginGuard::failed(const std::string& address) {
  std::scoped_lock lock(mu_);
  Peer& peer = peers_[address];
  const auto now = Clock::now();
  peer.forget_old_failures(now, limits_.forget_after);
  ++peer.failures;
  peer.last_failure = now;
  if (peer.failures <= limits_.free_failures) return std::chrono::milliseconds(0);
  // The cap of 16 keeps the shift within the width of unsigned, however many failures add up.
  const unsigned doublings = std::min(peer.failures - limits_.free_failures - 1, 16u);
  return std::min(limits_.first_delay * (1u << doublings), limits_.max_delay);
}

void LoginGuard::succeeded(const std::string& address) {
  std::scoped_lock lock(mu_);
  const auto it = peers_.find(address);
  if (it != peers_.end()) it->second.failures = 0;
}

bool LoginGuard::log_refusal(const std::string& address) {
  std::scoped_lock lock(mu_);
  Peer& peer = peers_[address];
  const auto now = Clock::now();
  const bool interval_over = now - peer.window_start >= limits_.report_interval;
  // The first refusal of an interval is logged, unless the last interval still has unlogged
  // refusals to report: then this one joins that count, and take_reports ends the interval.
  if (!peer.window_open || (interval_over && peer.unlogged_refusals == 0)) {
    peer.window_open = true;
    peer.window_start = now;
    return true;
  }
  // With a 60 s interval, refusals at 0, 10 and 20 s give one line and a count of 2; another at 61
  // s, before the report, makes it 3.
  ++peer.unlogged_refusals;
  return false;
}

std::vector<std::string> LoginGuard::take_reports() {
  std::vector<std::string> lines;
  std::scoped_lock lock(mu_);
  const auto now = Clock::now();
  const std::string interval = std::to_string(limits_.report_interval.count()) + " s";
  for (auto it = peers_.begin(); it != peers_.end();) {
    Peer& peer = it->second;
    if (peer.window_open && now - peer.window_start >= limits_.report_interval) {
      if (peer.unlogged_refusals != 0) {
        lines.push_back(std::to_string(peer.unlogged_refusals) + " more refused logins from " +
                        it->first + " in the last " + interval);
      }
      peer.unlogged_refusals = 0;
      peer.window_open = false;
    }
    peer.forget_old_failures(now, limits_.forget_after);
    it = peer.idle() ? peers_.erase(it) : std::next(it);
  }
  // This count covers the time since the previous call, whatever the windows of single addresses.
  if (closed_over_limits_ != 0) {
    lines.push_back(std::to_string(closed_over_limits_) +
                    " connections closed in the last " + interval +
                    ": too many clients not logged in (at most " +
                    std::to_string(limits_.pending_total) + ", " +
                    std::to_string(limits_.pending_per_address) + " per address)");
    closed_over_limits_ = 0;
  }
  return lines;
}

void LoginGuard::release(const std::string& address, bool check) {
  std::scoped_lock lock(mu_);
  const auto it = peers_.find(address);
  if (it == peers_.end()) return;
  if (check) {
    --it->second.checking;
  } else {
    --it->second.pending;
    --pending_total_;
  }
  forget_if_idle(address);
}

// The caller must hold mu_, and must not use a reference to the entry afterwards.
void LoginGuard::forget_if_idle(const std::string& address) {
  const auto it = peers_.find(address);
  if (it != peers_.end() && it->second.idle()) peers_.erase(it);
}

}  // namespace vorndb::server
