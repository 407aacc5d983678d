#pragma once
// Blocking file work from async tasks: limited jobs run on a shared thread
// pool, at most max(n, 1) at once per runner, and the awaiting task resumes
// on its own executor with the job's result or exception.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "engine/async/semaphore.h"

namespace hv::engine {

// The process-wide pool that limited blocking jobs run on.
boost::asio::thread_pool& blocking_pool();

class BlockingRunner {
 public:
  // n: concurrent limited jobs (0 counts as 1). allow_blocking_here false
  // (a single-threaded runtime) runs every job inline without a permit.
  explicit BlockingRunner(std::size_t n = 8, bool allow_blocking_here = true)
      : sem_(n ? n : 1), allow_(allow_blocking_here) {}

  bool allow_blocking_here() const { return allow_; }
  const Semaphore& semaphore() const { return sem_; }

  // Runs the job on this thread.
  template <class F>
  auto run_blocking_here(F&& f) const -> decltype(f()) {
    return f();
  }

  // Runs the job on the blocking pool while holding one permit.
  template <class F, class R = std::invoke_result_t<F&>>
  boost::asio::awaitable<R> run_blocking_limited(F f) const {
    if (!allow_) co_return f();
    auto permit = co_await sem_.acquire();
    co_return co_await run_on_pool(std::move(f));
  }

  // Runs the job on the blocking pool without a permit.
  template <class F, class R = std::invoke_result_t<F&>>
  static boost::asio::awaitable<R> run_on_pool(F f) {
    namespace asio = boost::asio;
    if constexpr (std::is_void_v<R>) {
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
          [&f](auto handler) {
            asio::post(blocking_pool(), [h = std::move(handler), f = std::move(f)]() mutable {
              std::exception_ptr ep;
              try {
                f();
              } catch (...) {
                ep = std::current_exception();
              }
              auto ex = asio::get_associated_executor(h);
              asio::post(ex, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
            });
          },
          asio::use_awaitable);
    } else {
      // Shared with the job, which may outlive this frame at shutdown.
      auto out = std::make_shared<std::optional<R>>();
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
          [&f, out](auto handler) {
            asio::post(blocking_pool(), [h = std::move(handler), f = std::move(f), out]() mutable {
              std::exception_ptr ep;
              try {
                out->emplace(f());
              } catch (...) {
                ep = std::current_exception();
              }
              auto ex = asio::get_associated_executor(h);
              asio::post(ex, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
            });
          },
          asio::use_awaitable);
      co_return std::move(**out);
    }
  }

 private:
  Semaphore sem_;
  bool allow_;
};

}  // namespace hv::engine
