#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "server/connection.h"
#include "server/same_thread.h"

namespace vorndb::server {
namespace {

// However many connections ask at once, no more than the limit hold an inline place, and every
// place comes back when its statement ends (a moved slot gives its place back once).
TEST(StatementPlacement, NeverMoreInlineStatementsThanPlacesAndEveryPlaceComesBack) {
  asio::thread_pool pool(1);
  constexpr unsigned kPlaces = 3;
  StatementPlacement placement(kPlaces, pool);
  std::atomic<unsigned> holding{0};
  std::atomic<unsigned> most{0};
  std::atomic<unsigned> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        StatementPlacement::Slot slot = placement.try_inline();
        if (!slot) {
          ++refused;
          continue;
        }
        StatementPlacement::Slot moved(std::move(slot));
        const unsigned now = holding.fetch_add(1) + 1;
        unsigned seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        holding.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  pool.join();
  EXPECT_LE(most.load(), kPlaces);
  std::vector<StatementPlacement::Slot> held;
  for (unsigned i = 0; i < kPlaces; ++i) {
    held.push_back(placement.try_inline());
    EXPECT_TRUE(held.back()) << "place " << i << " was not given back";
  }
  EXPECT_FALSE(placement.try_inline());
  held.pop_back();
  EXPECT_TRUE(placement.try_inline());
}

// The adapter's contract: asio's scheduler sees the handler as a continuation (so a completion
// that happens at once stays on the starting thread's queue), while results, the executor
// (the connection's strand) and the rest are the wrapped handler's own.
TEST(SameThread, HandlersAreContinuationsThatKeepTheirStrandAndResults) {
  auto plain = [](std::error_code) {};
  SameThreadHandler<decltype(plain)> marked(plain);
  EXPECT_FALSE(asio_handler_cont_helpers::is_continuation(plain));
  EXPECT_TRUE(asio_handler_cont_helpers::is_continuation(marked));

  asio::io_context io(4);
  auto strand = asio::make_strand(io);
  asio::local::stream_protocol::socket a(io);
  asio::local::stream_protocol::socket b(io);
  asio::local::connect_pair(a, b);
  constexpr int kRounds = 300;
  int outside_strand = 0;
  int failed = 0;
  auto exchange = [&]() -> asio::awaitable<void> {
    constexpr auto token = same_thread(asio::experimental::as_tuple(asio::use_awaitable));
    std::array<char, 8> out{};
    std::array<char, 8> in{};
    for (int i = 0; i < kRounds; ++i) {
      out[0] = static_cast<char>(i);
      auto [wec, wn] = co_await asio::async_write(a, asio::buffer(out), token);
      if (!strand.running_in_this_thread()) ++outside_strand;
      auto [rec, rn] = co_await asio::async_read(b, asio::buffer(in), token);
      if (!strand.running_in_this_thread()) ++outside_strand;
      if (wec || rec || wn != out.size() || rn != in.size() || in != out) ++failed;
    }
  };
  asio::co_spawn(strand, exchange(), asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(outside_strand, 0);
}

}  // namespace
}  // namespace vorndb::server
