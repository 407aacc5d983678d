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
#include <functional>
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
  //
  // These entry points are plain functions that hand a std::function to
  // the coroutines below: g++ 12 destroys a lambda temporary twice when it
  // is passed straight to a coroutine parameter from inside a coroutine.
  template <class F, class R = std::invoke_result_t<F&>>
  boost::asio::awaitable<R> run_blocking_limited(F f) const {
    return limited<R>(wrap<R>(std::move(f)));
  }

  // Runs the job on the blocking pool without a permit.
  template <class F, class R = std::invoke_result_t<F&>>
  static boost::asio::awaitable<R> run_on_pool(F f) {
    return on_pool<R>(wrap<R>(std::move(f)));
  }

  // Runs `job` on the blocking pool; its exception is rethrown here.
  static boost::asio::awaitable<void> pool_job(std::function<void()> job);

 private:
  template <class R, class F>
  static std::function<R()> wrap(F f) {
    // Shared so that move-only jobs fit in a std::function.
    auto job = std::make_shared<F>(std::move(f));
    return [job]() -> R { return (*job)(); };
  }
  template <class R>
  boost::asio::awaitable<R> limited(std::function<R()> job) const {
    if (!allow_) co_return job();
    auto permit = co_await sem_.acquire();
    co_return co_await on_pool<R>(job);
  }
  template <class R>
    requires std::is_void_v<R>
  static boost::asio::awaitable<void> on_pool(std::function<void()> job) {
    co_await pool_job(job);
  }
  template <class R>
    requires(!std::is_void_v<R>)
  static boost::asio::awaitable<R> on_pool(std::function<R()> job) {
    // Shared with the job, which may outlive this frame at shutdown.
    auto out = std::make_shared<std::optional<R>>();
    std::function<void()> fill = [out, job] { out->emplace(job()); };
    co_await pool_job(fill);
    co_return std::move(**out);
  }

  Semaphore sem_;
  bool allow_;
};

}  // namespace hv::engine
