#pragma once
// The body of a coroutine that co_spawn starts with a cancellation slot.
//
// Boost 1.81's co_spawn checks the coroutine's cancellation at a wait of
// its own: when a coroutine that never suspended ends, co_spawn posts once
// more, and that post throws "co_await: Operation canceled" out of the
// executor's run() if the slot was emitted meanwhile, which on a thread
// pool is std::terminate: a stop queued on the strand ahead of the body's
// first turn does it. Here a body cancelled before it began throws
// operation_aborted without running, and once it has ended no wait of
// co_spawn's throws. For the body's own executor only: blocking work goes
// through run_blocking (blocking.h), never a co_spawn onto a pool.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <type_traits>

namespace hv {

template <class T, class Executor>
boost::asio::awaitable<T, Executor> cancellable(boost::asio::awaitable<T, Executor> body) {
  namespace asio = boost::asio;
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_await asio::this_coro::throw_if_cancelled(true);
  std::exception_ptr failed;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  try {
    if constexpr (std::is_void_v<T>)
      co_await std::move(body);
    else
      result.emplace(co_await std::move(body));
  } catch (...) {
    failed = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  if (failed) std::rethrow_exception(failed);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace hv
