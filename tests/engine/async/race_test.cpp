// The kit's waits raced against each other, timers and tokens while several
// threads run one context and wakers run on other threads. Each case repeats
// a bounded number of rounds: a missing serialisation shows up as a crash
// (or a sanitizer report) and a lost permit or value as a failed check.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "engine/async/async.h"

namespace asio = boost::asio;
using namespace hv::engine;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 2000;

class Races : public ::testing::Test {
 protected:
  Races() : guard_(io_.get_executor()) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Races() override {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }

  // Runs `a` straight on the shared context, on no strand of its own.
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }
  // Runs `f` on one of the context's threads, racing whatever runs now.
  template <class F>
  std::future<void> elsewhere(F f) {
    auto p = std::make_shared<std::promise<void>>();
    auto done = p->get_future();
    asio::post(io_, [p, f = std::move(f)]() mutable {
      f();
      p->set_value();
    });
    return done;
  }

  asio::io_context io_{4};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

asio::awaitable<void> race_readiness(UnboundedReceiver<int>& rx, BroadcastReceiver<int>& feed,
                                     std::promise<void>& done) {
  using namespace asio::experimental::awaitable_operators;
  co_await (rx.wait_ready() || feed.wait_ready() || sleep_for(0ms));
  done.set_value();
}

}  // namespace

// A named task races readiness waits with `||` while values arrive from
// other threads; waiting for readiness takes nothing, so nothing is lost.
TEST_F(Races, NamedTaskRacingReadinessLosesNoValue) {
  auto [tx, rx] = unbounded_channel<int>();
  BroadcastSender<int> have(8);
  auto feed = have.subscribe();
  CancellationToken token;
  for (int i = 0; i < kRounds; ++i) {
    auto sent = elsewhere([&, i] {
      tx.send(i);
      have.send(i);
    });
    std::promise<void> done;
    spawn_named(io_.get_executor(), "race", token, race_readiness(rx, feed, done));
    done.get_future().get();
    sent.get();
    auto v = rx.try_recv();
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(*v, i);
    auto h = feed.try_recv();
    ASSERT_TRUE(h) << i;
    EXPECT_EQ(h->value, i);
  }
}

// Time-outs and tokens race waits whose wakers run on other threads; a
// permit handed over as its waiter is cancelled comes back.
TEST_F(Races, TimeoutsAndTokensAgainstWakersOnOtherThreads) {
  for (int i = 0; i < kRounds; ++i) {
    Notify notify;
    Semaphore sem(0);
    CancellationToken token;
    auto woke = elsewhere([&] {
      notify.notify_one();
      sem.add_permits(1);
      token.cancel();
    });
    run([&]() -> asio::awaitable<void> {
      co_await with_timeout(0ms, notify.wait());
      auto permit = co_await with_cancel(token, sem.acquire());
      if (permit) {
        EXPECT_EQ(permit->count(), 1u);
      }
    }());
    woke.get();
    EXPECT_EQ(sem.available_permits(), 1u) << i;
  }
}

// A token fired from another thread ends a named task whose body is itself
// racing waits with `||`.
TEST_F(Races, TokenEndsANamedTaskMidRace) {
  using namespace asio::experimental::awaitable_operators;
  for (int i = 0; i < kRounds; ++i) {
    Notify notify;
    CancellationToken token;
    std::promise<void> ended;
    struct Mark {
      std::promise<void>* p;
      ~Mark() { p->set_value(); }
    };
    auto body = [](Notify n, std::promise<void>* p) -> asio::awaitable<void> {
      Mark m{p};
      for (;;) co_await (n.wait() || sleep_for(0ms));
    };
    spawn_named(io_.get_executor(), "race", token, body(notify, &ended));
    auto fired = elsewhere([&] {
      notify.notify_waiters();
      token.cancel();
    });
    ended.get_future().get();
    fired.get();
  }
}

// wait_any on a strand against values sent from other threads, and against
// its slot's cancellation: it says which wait is ready, or -1, and leaves no
// node behind to swallow the next value's wake.
TEST_F(Races, WaitAnyAgainstWakersAndItsSlot) {
  auto [tx, rx] = unbounded_channel<int>();
  BroadcastSender<int> have(8);
  auto feed = have.subscribe();
  auto strand = asio::make_strand(io_);
  auto wait = [&](std::shared_ptr<asio::cancellation_signal> sig, bool cancel) {
    return asio::co_spawn(
        strand,
        [&, sig, cancel]() -> asio::awaitable<int> {
          if (cancel) asio::post(strand, [sig] { sig->emit(asio::cancellation_type::terminal); });
          // Made in a statement of its own: g++ 12 may destroy a temporary
          // argument of a call inside a co_await expression twice.
          auto waiting = detail::wait_any(std::array{rx.ready_wait(), feed.ready_wait()}, sig->slot());
          co_return co_await std::move(waiting);
        },
        asio::use_future);
  };
  auto answer = [](std::future<int> f) {
    return f.wait_for(30s) == std::future_status::ready ? f.get() : -2;  // -2: never woke
  };
  for (int i = 0; i < kRounds; ++i) {
    auto sent = elsewhere([&, i] { i % 2 ? (void)tx.send(i) : (void)have.send(i); });
    EXPECT_EQ(answer(wait(std::make_shared<asio::cancellation_signal>(), false)), i % 2 ? 0 : 1) << i;
    sent.get();
    ASSERT_TRUE(i % 2 ? rx.try_recv().has_value() : feed.try_recv().has_value()) << i;
  }
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(answer(wait(std::make_shared<asio::cancellation_signal>(), true)), -1) << i;
    auto sent = elsewhere([&, i] { tx.send(i); });
    EXPECT_EQ(answer(wait(std::make_shared<asio::cancellation_signal>(), false)), 0) << i;
    sent.get();
    ASSERT_TRUE(rx.try_recv().has_value()) << i;
  }
}

namespace {

// The two ends of one primitive, each dropped by a call.
struct Ends {
  const char* name;
  std::function<std::pair<std::function<void()>, std::function<void()>>()> make;
};
template <class A, class B>
std::pair<std::function<void()>, std::function<void()>> droppers(A a, B b) {
  auto x = std::make_shared<std::optional<A>>(std::move(a));
  auto y = std::make_shared<std::optional<B>>(std::move(b));
  return {[x] { x->reset(); }, [y] { y->reset(); }};
}

}  // namespace

// Whichever end of a primitive goes last frees its state: in either order
// and with both dropped at once on two threads, the state's mutex is never
// unlocked after the free (a sanitizer build reports it otherwise). A value
// the state still holds is one that locks a primitive of its own when it
// goes, so it must go after the unlock too.
TEST(LastEnd, FreesTheStateOnlyAfterItsUnlock) {
  const std::vector<Ends> table = {
      {"channel",
       [] {
         auto [tx, rx] = unbounded_channel<UnboundedSender<int>>();
         tx.send(unbounded_channel<int>().first);
         return droppers(std::move(tx), std::move(rx));
       }},
      {"channel of two senders",
       [] {
         auto [tx, rx] = unbounded_channel<int>();
         auto other = tx;
         return droppers(std::move(tx), std::move(other));
       }},
      {"oneshot",
       [] {
         auto [tx, rx] = oneshot_channel<int>();
         return droppers(std::move(tx), std::move(rx));
       }},
      {"oneshot holding its value",
       [] {
         auto [tx, rx] = oneshot_channel<OneshotSender<int>>();
         auto [inner_tx, inner_rx] = oneshot_channel<int>();
         tx.send(std::move(inner_tx));
         return droppers(std::move(rx), std::move(inner_rx));
       }},
      {"broadcast",
       [] {
         BroadcastSender<int> tx(2);
         auto rx = tx.subscribe();
         tx.send(1);
         return droppers(std::move(tx), std::move(rx));
       }},
  };
  constexpr int kDrops = 300;
  for (const auto& ends : table) {
    SCOPED_TRACE(ends.name);
    for (int i = 0; i < kDrops; ++i) {
      auto [a, b] = ends.make();
      if (i % 3 == 0) {
        a();
        b();
      } else if (i % 3 == 1) {
        b();
        a();
      } else {
        std::latch start(2);
        std::thread other([&] {
          start.arrive_and_wait();
          b();
        });
        start.arrive_and_wait();
        a();
        other.join();
      }
    }
  }
}

// The last sender goes on another thread while the receiver waits for it
// and goes as soon as it sees the end, racing the sender's unlock.
TEST_F(Races, ReceiverGoesAsTheLastSenderDoes) {
  for (int i = 0; i < kRounds; ++i) {
    auto [tx, rx] = unbounded_channel<int>();
    auto [otx, orx] = oneshot_channel<int>();
    auto gone = elsewhere([tx = std::move(tx), otx = std::move(otx)]() mutable {
      UnboundedSender<int> last(std::move(tx));
      OneshotSender<int> once(std::move(otx));
    });
    run([](UnboundedReceiver<int> rx, OneshotReceiver<int> orx) -> asio::awaitable<void> {
      auto v = co_await rx.recv();
      EXPECT_FALSE(v);
      auto o = co_await orx.wait();
      EXPECT_FALSE(o);
    }(std::move(rx), std::move(orx)));
    gone.get();
  }
}
