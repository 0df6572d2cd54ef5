// A completion token adapter: `same_thread(token)` marks the handler of an asynchronous
// operation as the continuation of the handler that starts it.
//
// Why: a socket read or write that completes at once (the usual case for the reply of a short
// statement, and for a packet that is already in the socket buffer) has its completion queued.
// Without the mark, the scheduler queues it for any thread and wakes an idle one, so the
// connection's coroutine resumes on another thread after a futex wake-up and two context
// switches. With the mark, the completion goes to the starting thread's own queue and runs on
// that thread as soon as the coroutine has suspended. This is sound for a connection's
// coroutine: it starts one operation and does nothing else until it completes, so the
// completion really is the next thing that connection does. Everything else about the handler
// (executor, allocator, cancellation slot) is the wrapped handler's own.
#pragma once

#include <asio/associator.hpp>
#include <asio/async_result.hpp>
#include <asio/detail/handler_cont_helpers.hpp>

#include <type_traits>
#include <utility>

namespace vorndb::server {

template <typename Token>
struct SameThread {
  Token token;
};

template <typename Token>
constexpr SameThread<std::decay_t<Token>> same_thread(Token&& token) {
  return {std::forward<Token>(token)};
}

template <typename Handler>
class SameThreadHandler {
 public:
  explicit SameThreadHandler(Handler handler) : handler_(std::move(handler)) {}

  template <typename... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

  // Found by the scheduler through argument-dependent lookup.
  friend bool asio_handler_is_continuation(SameThreadHandler*) { return true; }

  Handler handler_;
};

}  // namespace vorndb::server

namespace asio {

template <typename Token, typename... Signatures>
struct async_result<vorndb::server::SameThread<Token>, Signatures...>
    : async_result<Token, Signatures...> {
  using base = async_result<Token, Signatures...>;

  template <typename Initiation>
  struct InitWrapper {
    Initiation initiation;

    template <typename Handler, typename... Args>
    void operator()(Handler&& handler, Args&&... args) {
      std::move(initiation)(
          vorndb::server::SameThreadHandler<std::decay_t<Handler>>(std::forward<Handler>(handler)),
          std::forward<Args>(args)...);
    }
  };

  template <typename Initiation, typename RawToken, typename... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return base::initiate(
        InitWrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
        std::forward<RawToken>(token).token, std::forward<Args>(args)...);
  }
};

template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct associator<Associator, vorndb::server::SameThreadHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const vorndb::server::SameThreadHandler<Handler>& h,
      const DefaultCandidate& c = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
  }
};

}  // namespace asio
