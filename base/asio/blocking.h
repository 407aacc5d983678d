#pragma once
// Blocking work awaited from a coroutine: `fn` runs on a thread pool and the
// coroutine resumes on its own executor with the value, or with the
// exception `fn` threw.
//
// The job is posted, never co_spawned with a cancellation slot: a slot
// handed to the pool would be emitted there while the job runs on another
// of its threads, and could outlive the job's coroutine. Here cancelling
// the awaiting coroutine acts on its side only: the wait ends at once with
// operation_aborted, on the coroutine's executor, and `fn` runs on to its
// end; its result (or exception) is then dropped on the pool thread. So
// `fn` must own everything it touches: nothing it captures by reference
// may belong to the coroutine.
//
// Make the awaitable in a statement of its own and co_await it after: g++
// 12 may destroy an argument of a call inside a co_await expression twice.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace hv::asio_blocking {

namespace asio = boost::asio;

// Tells a job finishing on the pool whether the context its coroutine runs
// on still exists: the context's shutdown, at the start of its
// destruction, marks it gone, and the job then lets its handler go.
class ContextLife : public asio::execution_context::service {
 public:
  struct State {
    std::mutex m;
    bool alive = true;
  };
  using key_type = ContextLife;
  static inline asio::execution_context::id id;

  explicit ContextLife(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), state_(std::make_shared<State>()) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  void shutdown() override {
    std::lock_guard lock(state_->m);
    state_->alive = false;
  }
  std::shared_ptr<State> state_;
};

template <class R>
using Box = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;

// What the job and the waiter share. `phase` is under `m`; the handler and the work count are taken by whichever side ends the wait
// first, the job's completion or the waiter's cancellation, and are then
// touched only on the waiter's executor.
template <class R, class Handler, class Work>
struct Shared {
  enum class Phase { running, done, abandoned };
  std::mutex m;
  Phase phase = Phase::running;
  std::optional<Handler> handler;
  std::optional<Work> work;
  std::shared_ptr<ContextLife::State> life;
};

template <class R, class Handler>
void complete(Handler h, std::exception_ptr e, Box<R> v) {
  if constexpr (std::is_void_v<R>)
    std::move(h)(e);
  else
    std::move(h)(e, std::move(v));
}

template <class R, class Pool, class F>
struct Initiation {
  Pool pool;
  F fn;
  bool abandonable;

  template <class Handler>
  void operator()(Handler handler) && {
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The job counts as outstanding work, like any I/O, so the context's
    // run() does not return while it is out on the pool.
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    using S = Shared<R, Handler, decltype(work)>;
    auto s = std::make_shared<S>();
    s->life = asio::use_service<ContextLife>(asio::query(ex, asio::execution::context)).state();
    s->handler.emplace(std::move(handler));
    s->work.emplace(std::move(work));
    if (abandonable && slot.is_connected()) {
      // Runs where the coroutine's cancellation is emitted (its executor);
      // it only marks the wait abandoned and ends it with a post there.
      slot.assign([w = std::weak_ptr<S>(s)](asio::cancellation_type_t type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none)
          return;
        auto s = w.lock();
        if (!s) return;
        {
          std::lock_guard lock(s->m);
          if (s->phase != S::Phase::running) return;
          s->phase = S::Phase::abandoned;
        }
        auto h = std::move(*s->handler);
        auto wk = std::move(*s->work);
        s->handler.reset();
        s->work.reset();
        asio::post(wk, [h = std::move(h)]() mutable {
          complete<R>(std::move(h), std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                      Box<R>{});
        });
      });
    }
    asio::post(pool, [s, fn = std::move(fn)]() mutable {
      std::exception_ptr e;
      Box<R> v{};
      try {
        if constexpr (std::is_void_v<R>)
          fn();
        else
          v.emplace(fn());
      } catch (...) {
        e = std::current_exception();
      }
      {
        std::lock_guard lock(s->m);
        // Abandoned: the waiter has gone on; what the job made is dropped.
        if (s->phase == S::Phase::abandoned) return;
        s->phase = S::Phase::done;
      }
      std::lock_guard lock(s->life->m);
      if (!s->life->alive) {
        // The handler and the work count would touch the freed context,
        // even to be destroyed: they are let go instead.
        (void)new std::shared_ptr<S>(std::move(s));
        return;
      }
      auto wk = std::move(*s->work);
      s->work.reset();
      asio::post(wk, [s, e, v = std::move(v)]() mutable {
        auto h = std::move(*s->handler);
        s->handler.reset();
        complete<R>(std::move(h), e, std::move(v));
      });
    });
  }
};

template <class R>
asio::awaitable<R> unbox(asio::awaitable<std::optional<R>> a) {
  co_return std::move(*co_await std::move(a));
}

template <class R, class Pool, class F>
auto start(Pool pool, F fn, bool abandonable) {
  Initiation<R, Pool, F> init{std::move(pool), std::move(fn), abandonable};
  if constexpr (std::is_void_v<R>)
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(std::move(init),
                                                                                         asio::use_awaitable);
  else
    return unbox<R>(asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
        std::move(init), asio::use_awaitable));
}

}  // namespace hv::asio_blocking

namespace hv {

// Runs `fn` on `pool` (a thread pool); cancelling the
// awaiting coroutine ends its wait and drops the job's result (see above).
template <class Pool, class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(Pool& pool, F fn) {
  return asio_blocking::start<R>(pool.get_executor(), std::move(fn), true);
}

// The same for a job that borrows from its caller: the coroutine waits for
// it to end whatever its cancellation, which takes effect at its next wait.
template <class Pool, class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking_to_end(Pool& pool, F fn) {
  return asio_blocking::start<R>(pool.get_executor(), std::move(fn), false);
}

}  // namespace hv
