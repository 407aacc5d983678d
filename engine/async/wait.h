#pragma once
// The one waiting mechanism behind every primitive of the async kit: a
// coroutine registers a node under the primitive's mutex, or takes what it
// waits for at once; wakers only dequeue nodes and post their completions.
// The mutex is never held across a suspension point. Waits honour the
// awaiting coroutine's cancellation slot, so `||` and time-outs work; the
// slot is only touched on the coroutine's executor, which must be a strand
// (or a one-thread context) wherever waits are raced: the race's signal is
// emitted there too (see spawn.h).
//
// Lock order: a primitive's mutex (WaitCore::mu) is a leaf. While it is held
// no other primitive's mutex is taken, no value or waiter is destroyed and
// no state is freed; only the executor's own lock, inside post(), nests
// under it. Values leave the state by move and are dropped after the
// unlock, and a handle lets its reference go only after the unlock
// (release_after), since the last one frees the mutex with the state.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>

namespace hv::engine::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// A type-erased, move-only completion handler.
struct HandlerBase {
  virtual ~HandlerBase() = default;
  virtual void call(error_code ec) = 0;
};
template <class H>
struct HandlerImpl final : HandlerBase {
  explicit HandlerImpl(H&& h) : h(std::move(h)) {}
  void call(error_code ec) override { std::move(h)(ec); }
  H h;
};

struct WaitNode {
  std::unique_ptr<HandlerBase> handler;
  asio::cancellation_slot slot;
  asio::any_io_executor ex;  // the waiting coroutine's executor
  std::list<std::shared_ptr<WaitNode>>::iterator pos;
  bool queued = false;
  bool ready = false;
  // Hand-off fields of the semaphore.
  std::size_t want = 0;
  bool granted = false;
};

// Posts the node's completion to the handler's own executor.
inline void complete_node(const std::shared_ptr<WaitNode>& n, error_code ec) {
  asio::post(n->ex, [h = std::move(n->handler), slot = n->slot, ec]() mutable {
    slot.clear();
    h->call(ec);
  });
}

class WaitCore {
 public:
  virtual ~WaitCore() = default;

  std::mutex mu;
  std::list<std::shared_ptr<WaitNode>> waiters;

  // Callers hold mu.
  bool wake_one_locked() {
    if (waiters.empty()) return false;
    auto n = waiters.front();
    waiters.pop_front();
    n->queued = false;
    complete_node(n, {});
    return true;
  }
  void wake_all_locked() {
    while (wake_one_locked()) {
    }
  }
  void remove_locked(const std::shared_ptr<WaitNode>& n) {
    if (!n->queued) return;
    waiters.erase(n->pos);
    n->queued = false;
  }
  // Called with mu held after a waiter left the queue because it was cancelled.
  virtual void on_waiter_cancelled_locked() {}
};

// Runs `f` on the state under its mutex, then lets `ref` go: when it was
// the last reference the state, its mutex and what it holds are freed after
// the unlock, never under it.
template <class S, class F>
void release_after(std::shared_ptr<S>& ref, F&& f) {
  auto s = std::move(ref);
  if (!s) return;
  std::lock_guard lk(s->mu);
  f(*s);
}

struct Canceller {
  std::weak_ptr<WaitCore> core;
  std::weak_ptr<WaitNode> node;
  void operator()(asio::cancellation_type_t) const {
    auto c = core.lock();
    auto n = node.lock();
    if (!c || !n) return;
    std::lock_guard lk(c->mu);
    if (!n->queued) return;
    c->remove_locked(n);
    complete_node(n, asio::error::operation_aborted);
    c->on_waiter_cancelled_locked();
  }
};

// Waits until try_take(node) answers true. try_take runs under core->mu, on
// the waiting coroutine's own thread, and takes what the caller waits for.
template <class TryTake>
asio::awaitable<void> wait_until(std::shared_ptr<WaitCore> core, std::shared_ptr<WaitNode> node,
                                 TryTake& try_take) {
  for (;;) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [&core, &node, &try_take](auto handler) {
          std::unique_lock lk(core->mu);
          if (try_take(*node)) {
            node->ready = true;
            lk.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
            return;
          }
          node->ex = asio::get_associated_executor(handler);
          node->slot = asio::get_associated_cancellation_slot(handler);
          using H = std::decay_t<decltype(handler)>;
          node->handler = std::make_unique<HandlerImpl<H>>(std::move(handler));
          core->waiters.push_back(node);
          node->pos = std::prev(core->waiters.end());
          node->queued = true;
          if (node->slot.is_connected()) node->slot.template emplace<Canceller>(Canceller{core, node});
        },
        asio::use_awaitable);
    if (node->ready) co_return;
  }
}

// try_take is taken by reference: callers name it, since g++ 12 destroys a
// lambda temporary twice when it is passed by value to a coroutine.
template <class TryTake>
asio::awaitable<void> wait_until(std::shared_ptr<WaitCore> core, TryTake& try_take) {
  auto node = std::make_shared<WaitNode>();
  co_await wait_until(std::move(core), std::move(node), try_take);
}


// One thing to wait for beside others (see wait_any): the primitive's core
// and whether it is ready, asked under core->mu. No core: ready at once.
struct ReadyWait {
  std::shared_ptr<WaitCore> core;
  std::function<bool()> ready;
};

// Waits until one of `waits` is ready, with one node queued in each core:
// unlike a `||` of waits, no coroutine is spawned per wait and the losers
// throw nothing. Returns the index of one that was ready or woke (a wake may
// come without a value, so callers look), or -1 when cancelled through
// `slot`, which stands for the awaiting coroutine's own.
template <std::size_t N>
asio::awaitable<int> wait_any(std::array<ReadyWait, N> waits, asio::cancellation_slot slot) {
  struct Any {
    std::array<std::shared_ptr<WaitCore>, N> cores;
    std::array<std::shared_ptr<WaitNode>, N> nodes;
    std::unique_ptr<HandlerBase> handler;
    asio::any_io_executor ex;
    asio::cancellation_slot slot;
    bool done = false;
    int which = -1;
  };
  // Runs on the waiter's executor; `post` where that is not where it runs
  // already or a slot's handler is running.
  static constexpr auto finish = [](const std::shared_ptr<Any>& a, int which, bool post) {
    if (a->done) return;
    a->done = true;
    a->which = which;
    for (std::size_t i = 0; i < N; ++i) {
      if (!a->nodes[i]) continue;
      std::lock_guard lk(a->cores[i]->mu);
      a->cores[i]->remove_locked(a->nodes[i]);
    }
    auto run = [a] {
      a->slot.clear();
      auto h = std::move(a->handler);
      h->call({});
    };
    if (post)
      asio::post(a->ex, std::move(run));
    else
      run();
  };
  auto any = std::make_shared<Any>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&waits, &any, &slot](auto handler) {
        auto a = any;
        a->ex = asio::get_associated_executor(handler);
        auto call = [h = std::move(handler)](error_code) mutable { std::move(h)(); };
        a->handler = std::make_unique<HandlerImpl<decltype(call)>>(std::move(call));
        for (std::size_t i = 0; i < N; ++i) {
          auto& w = waits[i];
          bool ready = !w.core;
          if (!ready) {
            std::lock_guard lk(w.core->mu);
            ready = w.ready();
            if (!ready) {
              auto n = std::make_shared<WaitNode>();
              n->ex = a->ex;
              auto woke = [a, i](error_code) { finish(a, static_cast<int>(i), false); };
              n->handler = std::make_unique<HandlerImpl<decltype(woke)>>(std::move(woke));
              w.core->waiters.push_back(n);
              n->pos = std::prev(w.core->waiters.end());
              n->queued = true;
              a->cores[i] = w.core;
              a->nodes[i] = std::move(n);
            }
          }
          if (ready) return finish(a, static_cast<int>(i), true);
        }
        if (slot.is_connected()) {
          a->slot = slot;
          slot.assign([a](asio::cancellation_type) { finish(a, -1, true); });
        }
      },
      asio::use_awaitable);
  co_return any->which;
}

}  // namespace hv::engine::detail
