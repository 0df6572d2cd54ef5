/*
 * Drives a LoginGuard directly, with no sockets, and checks its connection caps, check places,
 * failure delays and refusal reports. Each test builds its own guard from small limits, so a few
 * calls reach every bound and no counts carry over. The check-place test runs coroutines on one
 * io_context in a single thread, and its expected order rests on timers. The last test sleeps past
 * a real one-second interval.
 */
#include "server/login_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace vorndb::server {
namespace {

using namespace std::chrono_literals;

LoginGuard::Limits small_limits() {
  LoginGuard::Limits limits;
  limits.pending_total = 3;
  limits.pending_per_address = 2;
  limits.checks_per_address = 1;
  limits.free_failures = 2;
  limits.first_delay = 100ms;
  limits.max_delay = 350ms;
  limits.report_interval = 1h;
  return limits;
}

TEST(LoginGuard, PendingConnectionsAreCappedInAllAndPerAddress) {
  LoginGuard guard(small_limits());
  // Declared after the guard so that it is destroyed first: each ticket gives its place back
  // through a pointer to the guard.
  std::vector<LoginGuard::Ticket> held;
  held.push_back(guard.admit("10.0.0.1"));
  held.push_back(guard.admit("10.0.0.1"));
  EXPECT_FALSE(guard.admit("10.0.0.1")) << "third from one address";
  held.push_back(guard.admit("10.0.0.2"));
  EXPECT_FALSE(guard.admit("10.0.0.3")) << "fourth in all";
  for (const auto& t : held) EXPECT_TRUE(t);
  // Erasing the front moves the later tickets down, so the first place must come back through
  // Ticket's move assignment, and the moved-from last one must release nothing.
  held.erase(held.begin());  // a login ended: its place comes back
  EXPECT_TRUE(guard.admit("10.0.0.1"));
  // Both refusals, one by each limit, share a single count and produce one line.
  const std::vector<std::string> reports = guard.take_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            "2 connections closed in the last 3600 s: too many clients not logged in (at most 3, "
            "2 per address)");
  EXPECT_TRUE(guard.take_reports().empty());
}

// One address checks one password at a time (in these limits): the next login from it waits
// until the place is given back, then gets it; another address is not held up; a login whose
// wait outlasts its deadline gets no place.
TEST(LoginGuard, CheckPlacesAreHeldPerAddressAndHandedOnInOrder) {
  asio::io_context io;
  LoginGuard guard(small_limits());
  std::vector<std::string> events;
  std::optional<LoginGuard::Ticket> first;
  // The coroutines use this lambda's captures by reference, so it must outlive io.run(); the name
  // and address are taken by value to live in each coroutine's frame.
  auto waiter = [&](std::string name, std::string address,
                    std::chrono::milliseconds patience) -> asio::awaitable<void> {
    LoginGuard::Ticket t =
        co_await guard.check_place(address, LoginGuard::Clock::now() + patience);
    events.push_back(name + (t ? " got a place" : " gave up"));
    if (name == "a1") {
      // Moving the ticket out keeps the place held after a1's coroutine ends, until the release
      // timer resets it.
      first = std::move(t);
    } else if (t) {
      // Held a moment, then given back.
      asio::steady_timer hold(co_await asio::this_coro::executor, 30ms);
      co_await hold.async_wait(asio::use_awaitable);
    }
  };
  asio::co_spawn(io, waiter("a1", "10.0.0.1", 1s), asio::detached);
  asio::co_spawn(io, waiter("a2", "10.0.0.1", 5s), asio::detached);
  asio::co_spawn(io, waiter("a3", "10.0.0.1", 5s), asio::detached);
  asio::co_spawn(io, waiter("b1", "10.0.0.2", 1s), asio::detached);
  asio::co_spawn(io, waiter("a4", "10.0.0.1", 60ms), asio::detached);
  // 500 ms is well past a4's 60 ms deadline and well short of the 5 s that a2 and a3 allow.
  asio::steady_timer release(io, 500ms);
  release.async_wait([&](std::error_code) { first.reset(); });
  io.run();
  const std::vector<std::string> want = {"a1 got a place", "b1 got a place", "a4 gave up",
                                         "a2 got a place", "a3 got a place"};
  EXPECT_EQ(events, want);
}

TEST(LoginGuard, FailuresFromAnAddressAreSlowedDownProgressively) {
  LoginGuard guard(small_limits());
  std::vector<long> delays;
  // Nothing sleeps here, as failed() only returns the delay. With two free failures, the third
  // gives 100 ms, the fourth 200, and the fifth would double to 400 but is capped at 350.
  for (int i = 0; i < 6; ++i) delays.push_back(guard.failed("10.0.0.1").count());
  EXPECT_EQ(delays, (std::vector<long>{0, 0, 100, 200, 350, 350}));
  EXPECT_EQ(guard.failed("10.0.0.2").count(), 0) << "another address starts afresh";
  guard.succeeded("10.0.0.1");
  EXPECT_EQ(guard.failed("10.0.0.1").count(), 0) << "a success starts the count again";
}

TEST(LoginGuard, RefusalsAreLoggedOncePerIntervalAndCountedOtherwise) {
  LoginGuard::Limits limits = small_limits();
  limits.report_interval = std::chrono::seconds(0);
  {
    // An interval of 0: the count of an interval is reported before the next is logged.
    LoginGuard guard(limits);
    EXPECT_TRUE(guard.log_refusal("10.0.0.1"));
    EXPECT_TRUE(guard.log_refusal("10.0.0.1"));
    EXPECT_TRUE(guard.take_reports().empty());
  }
  limits.report_interval = std::chrono::seconds(3600);
  LoginGuard guard(limits);
  EXPECT_TRUE(guard.log_refusal("10.0.0.1"));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(guard.log_refusal("10.0.0.1"));
  EXPECT_TRUE(guard.log_refusal("10.0.0.2"));
  EXPECT_TRUE(guard.take_reports().empty()) << "the interval is not over";
}

TEST(LoginGuard, AnIntervalsUnloggedRefusalsAreReportedWhenItEnds) {
  LoginGuard::Limits limits = small_limits();
  limits.report_interval = std::chrono::seconds(1);
  LoginGuard guard(limits);
  EXPECT_TRUE(guard.log_refusal("10.0.0.1"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(guard.log_refusal("10.0.0.1"));
  std::this_thread::sleep_for(1100ms);  // the interval ends (waiting longer changes nothing)
  // The ended interval still holds three unreported refusals, so this one makes four instead of
  // opening a new interval; take_reports() then closes it.
  EXPECT_FALSE(guard.log_refusal("10.0.0.1")) << "joins the unreported count";
  EXPECT_EQ(guard.take_reports(),
            std::vector<std::string>{"4 more refused logins from 10.0.0.1 in the last 1 s"});
  EXPECT_TRUE(guard.log_refusal("10.0.0.1")) << "a new interval begins with a logged line";
}

}  // namespace
}  // namespace vorndb::server
