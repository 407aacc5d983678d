#pragma once
// Where the DLNA tasks run: coroutines on a small pool of their own, each
// task on a strand; HTTP requests, file probes and ffmpeg on a blocking
// pool, awaited without holding a task thread. A task is aborted through
// its handle and stops at its next wait.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/asio/blocking.h"

namespace hv::dlna {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

asio::any_io_executor task_executor();
asio::thread_pool& blocking_pool();
Strand new_strand();

// Runs `fn` on the blocking pool; the awaiting coroutine resumes on its own
// executor with the value. Make the awaitable in a statement of its own and
// co_await it after: g++ 12 may destroy an argument of a call inside a
// co_await expression twice.
// A task aborted meanwhile stops waiting at once; `fn` runs on to its end
// and its result is dropped, so it must own what it touches.
template <class T, class F>
asio::awaitable<T> run_blocking(F fn) {
  return hv::run_blocking(blocking_pool(), [fn = std::move(fn)]() mutable -> T { return fn(); });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

struct TaskControl {
  explicit TaskControl(Strand s) : strand(std::move(s)) {}
  Strand strand;
  asio::cancellation_signal signal;
  std::stop_source stop;
};

// A spawned task. Aborting never waits: it asks the task to stop, which it
// does at its next wait (an HTTP request in flight ends within about a
// second).
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<TaskControl> c) : c_(std::move(c)) {}
  void abort() const;
  std::stop_token stop_token() const { return c_ ? c_->stop.get_token() : std::stop_token(); }
  explicit operator bool() const { return c_ != nullptr; }

 private:
  std::shared_ptr<TaskControl> c_;
};

// `make(stop)` gives the task's coroutine.
Task spawn_task(std::function<asio::awaitable<void>(std::stop_token)> make);

// Runs a coroutine to its end from a thread outside the pool (a command
// body) and returns its value.
template <class T>
T run_to_end(asio::awaitable<T> a) {
  return asio::co_spawn(new_strand(), std::move(a), asio::use_future).get();
}

}  // namespace hv::dlna
