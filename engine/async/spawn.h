#pragma once
// Named background tasks, and helpers to race work against a token or a
// deadline. A task spawned here is detached; it ends when its token fires
// ("task cancelled"), and an error it raises is logged with its causes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include "engine/async/cancel.h"

namespace hv::engine {

// Spawns `task` detached on a strand of `ex` (see serialised()) under the
// name `name`; the spawner logs "started", "finished" (trace), "still
// running" every 5 seconds (trace), "task cancelled" (debug), and
// "{name} finished with error: {:#}" (error).
void spawn_named(const boost::asio::any_io_executor& ex, std::string name, CancellationToken token,
                 boost::asio::awaitable<void> task);

// Sleeps on the current executor.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Asio emits a race's cancellation (`||`, with_cancel, with_timeout) from
// the thread where the winning branch ended, and the racing coroutine and
// its branches must be serialised with it. So on a context run by several
// threads whatever races waits runs on a strand: named tasks and the races
// of this kit do, and on_strand() runs any awaitable so.

// True when `ex` is one of the strand kinds the engine makes.
bool is_strand(const boost::asio::any_io_executor& ex);
// `ex` when it already is a strand, else a new strand over it.
boost::asio::any_io_executor serialised(const boost::asio::any_io_executor& ex);

// Runs `a` on the caller's strand, or on a strand of its own when the
// caller has none. (A race launched from off its strand could even see its
// branches cancelled before they start.)
template <class T>
boost::asio::awaitable<T> on_strand(boost::asio::awaitable<T> a) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) co_return co_await std::move(a);
  co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(a), asio::use_awaitable);
}
boost::asio::awaitable<void> on_strand(boost::asio::awaitable<void> a);

namespace detail {
template <class T>
using FirstOf = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// first_of() on the caller's own strand.
template <class T>
boost::asio::awaitable<FirstOf<T>> first_of_here(boost::asio::awaitable<T> a, boost::asio::awaitable<void> other) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto results = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                                  asio::co_spawn(ex, std::move(other), asio::deferred))
                     .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const bool won = std::get<0>(results)[0] == 0;
  if (won) {
    if (auto& ep = std::get<1>(results)) std::rethrow_exception(ep);
  }
  if constexpr (std::is_void_v<T>) {
    co_return won;
  } else {
    co_return won ? std::optional<T>(std::move(std::get<2>(results))) : std::optional<T>();
  }
}

// Runs `a` against `other`; none when `other` ended first. The loser is
// cancelled and awaited; exceptions of `a` propagate.
template <class T>
boost::asio::awaitable<FirstOf<T>> first_of(boost::asio::awaitable<T> a, boost::asio::awaitable<void> other) {
  return on_strand(first_of_here(std::move(a), std::move(other)));
}
}  // namespace detail

// Runs `a` until it ends or `token` fires; none when the token won.
template <class T>
boost::asio::awaitable<detail::FirstOf<T>> with_cancel(
    CancellationToken token, boost::asio::awaitable<T> a) {
  return detail::first_of(std::move(a), token.cancelled());
}

// Runs `a` with a deadline; none when the time ran out first.
template <class T>
boost::asio::awaitable<detail::FirstOf<T>> with_timeout(
    std::chrono::steady_clock::duration d, boost::asio::awaitable<T> a) {
  return detail::first_of(std::move(a), sleep_for(d));
}

}  // namespace hv::engine
