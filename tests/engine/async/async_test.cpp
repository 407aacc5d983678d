/*
 * Exercises the coroutine primitives: semaphore, notify, channels, cancellation and the runner for
 * blocking jobs. A test writes its body as a coroutine and passes it to run(), which drives a
 * fresh io_context until no work is left. Helper tasks are spawned detached and often refer to the
 * body's locals, so the body has to outlive them. Short sleeps in the body give those tasks time
 * to reach their next wait before the state is checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

#include "engine/async/async.h"

namespace asio = boost::asio;
using namespace hv::engine;
using namespace std::chrono_literals;

namespace {

// Runs a coroutine to its end on a fresh context with `threads` threads.
template <class T>
T run(asio::awaitable<T> a, int threads = 1) {
  // The calling thread runs the context too, so the pool starts at 1: four threads means three
  // extra ones. run() returns once the context is out of work, so the future is ready by then, and
  // get() rethrows what the coroutine threw.
  asio::io_context io(threads);
  auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return fut.get();
}

}  // namespace

TEST(Semaphore, ServesWaitersInArrivalOrderEvenWhenALaterOneWouldFit) {
  auto body = []() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    Semaphore sem(2);
    std::vector<int> order;
    auto held = co_await sem.acquire(1);
    // B needs 2 (waits); C needs 1, which is free, but must wait behind B.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto p = co_await sem.acquire(2);
      order.push_back(2);
      // B keeps both permits during this sleep, so C cannot get in until B's p is destroyed.
      co_await sleep_for(5ms);
    }, asio::detached);
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto p = co_await sem.acquire(1);
      order.push_back(3);
    }, asio::detached);
    co_await sleep_for(10ms);
    EXPECT_TRUE(order.empty());
    // One permit is free here, yet try_acquire must fail too, or it would overtake the queue.
    EXPECT_FALSE(sem.try_acquire(1).has_value());
    // Now two permits are free: B takes both, and C follows about 5 ms later. By the next check
    // both tasks have ended and given their permits back.
    held.release();
    co_await sleep_for(30ms);
    EXPECT_EQ(sem.available_permits(), 2u);
    co_return order;
  };
  EXPECT_EQ(run(body()), (std::vector<int>{2, 3}));
}

TEST(Semaphore, CancelledWaiterLeavesTheQueueAndCloseFailsWaiters) {
  auto body2 = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Semaphore sem(1);
    auto held = co_await sem.acquire();
    // A waiter that gives up leaves its place; the permit comes back whole.
    auto timed_out = co_await with_timeout(5ms, sem.acquire(1));
    EXPECT_FALSE(timed_out.has_value());
    held.release();
    EXPECT_EQ(sem.available_permits(), 1u);
    // Holding the sole permit forces the next acquire to wait, so that close() is what ends it,
    // with an exception.
    auto p = co_await sem.acquire(1);
    bool failed = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      try {
        co_await sem.acquire(1);
      } catch (const SemaphoreClosed& e) {
        failed = std::string(e.what()) == "semaphore closed";
      }
    }, asio::detached);
    co_await sleep_for(5ms);
    sem.close();
    co_await sleep_for(5ms);
    EXPECT_TRUE(failed);
  };
  run(body2());
}

TEST(Notify, RegistrationBeforeTheTestCatchesAnEarlierNotify) {
  auto body = []() -> asio::awaitable<void> {
    Notify n;
    // notified() registers w at once, before wait() is awaited. Without that the notify on the
    // next line would be lost and the wait would run into its timeout.
    auto w = n.notified();
    n.notify_waiters();  // between "test condition" and "wait"
    auto ok = co_await with_timeout(1s, w.wait());
    EXPECT_TRUE(ok);
    // notify_waiters stores nothing for later waiters ...
    auto later = co_await with_timeout(10ms, n.wait());
    EXPECT_FALSE(later);
    // ... while notify_one leaves one permit.
    n.notify_one();
    // The first wait uses up the stored permit, so the second one times out.
    EXPECT_TRUE(co_await with_timeout(1s, n.wait()));
    EXPECT_FALSE(co_await with_timeout(10ms, n.wait()));
  };
  run(body());
}

TEST(UnboundedChannel, DeliversInOrderAndEndsWhenSendersGo) {
  auto body = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = unbounded_channel<int>();
    // Moving tx into the task ties the sender's life to it. If the body kept a sender, the recv
    // loop below would never see the end of the channel.
    asio::co_spawn(ex, [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) {
        tx.send(i);
        if (i % 10 == 0) co_await sleep_for(1ms);
      }
    }, asio::detached);
    int expect = 0;
    while (auto v = co_await rx.recv()) EXPECT_EQ(*v, expect++);
    EXPECT_EQ(expect, 100);

    auto [tx2, rx2] = unbounded_channel<std::string>();
    EXPECT_TRUE(tx2.send("a"));
    { auto gone = std::move(rx2); }
    // With the receiver gone, send() reports failure instead of queueing.
    EXPECT_FALSE(tx2.send("b"));
    EXPECT_TRUE(tx2.is_closed());
  };
  run(body());
}

TEST(UnboundedChannel, ManyProducersOnManyThreadsLoseNothing) {
  auto body = []() -> asio::awaitable<long> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = unbounded_channel<int>();
    for (int p = 0; p < 8; ++p) {
      // Each producer holds its own copy of tx. The body drops the original after the loop, so the
      // channel ends when the last of the eight producers does.
      asio::co_spawn(ex, [tx]() -> asio::awaitable<void> {
        for (int i = 1; i <= 1000; ++i) {
          tx.send(i);
          if (i % 100 == 0) co_await sleep_for(0ms);
        }
      }, asio::detached);
    }
    { auto drop = std::move(tx); }
    long sum = 0;
    while (auto v = co_await rx.recv()) sum += *v;
    co_return sum;
  };
  // 1 + 2 + ... + 1000 is 500500, so eight producers add up to 4004000; a lost or doubled value
  // would change the sum.
  EXPECT_EQ(run(body(), 4), 8L * 500500);
}

TEST(Oneshot, ValueOrNothingWhenTheSenderGoes) {
  auto body = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = oneshot_channel<int>();
    asio::co_spawn(ex, [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
      co_await sleep_for(2ms);
      tx.send(7);
    }, asio::detached);
    EXPECT_EQ(co_await rx.wait(), std::optional<int>(7));
    // A sender destroyed without sending must wake the receiver with nullopt, not leave it
    // waiting.
    auto [tx2, rx2] = oneshot_channel<int>();
    { auto gone = std::move(tx2); }
    EXPECT_EQ(co_await rx2.wait(), std::nullopt);
  };
  run(body());
}

TEST(Broadcast, SlowReceiverIsToldHowManyItLost) {
  auto body = []() -> asio::awaitable<void> {
    BroadcastSender<int> tx(2);
    auto rx = tx.subscribe();
    // send() returns the number of receivers. With room for 2, the values 0 to 4 leave 3 and 4 in
    // place, so rx has lost 0, 1 and 2: the first recv reports skipped = 3, and the next ones go
    // on with 3 and 4.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tx.send(i), 1u);
    auto r = co_await rx.recv();
    EXPECT_EQ(r.status, BroadcastRecv<int>::Status::Lagged);
    EXPECT_EQ(r.skipped, 3u);
    EXPECT_EQ(*(co_await rx.recv()).value, 3);
    EXPECT_EQ(*(co_await rx.recv()).value, 4);
    auto late = tx.subscribe();  // sees only what comes after it
    tx.send(9);
    EXPECT_EQ(*(co_await late.recv()).value, 9);
    { auto gone = std::move(tx); }
    // Closing does not discard what is buffered: rx still gets the 9 and sees Closed after it.
    EXPECT_EQ((co_await rx.recv()).value, std::optional<int>(9));
    EXPECT_EQ((co_await rx.recv()).status, BroadcastRecv<int>::Status::Closed);
  };
  run(body());
}

TEST(CancellationToken, ParentCancelsChildrenAndEndsNamedTasks) {
  auto body = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    CancellationToken root;
    auto child = root.child_token();
    auto grandchild = child.child_token();
    std::atomic<bool> ended{false}, body_done{false};
    spawn_named(ex, "[1]sleeper", grandchild, [&]() -> asio::awaitable<void> {
      struct Mark {
        std::atomic<bool>& f;
        ~Mark() { f = true; }
      } mark{ended};
      co_await sleep_for(1h);
      body_done = true;
    }());
    co_await sleep_for(5ms);
    EXPECT_FALSE(ended);
    child.cancel();
    co_await sleep_for(10ms);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(body_done);
    // Cancelling goes down the tree, not up: child takes grandchild with it and leaves root alone.
    // A token derived from a cancelled one starts out cancelled.
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_TRUE(child.child_token().is_cancelled());
    // A waiter on cancelled() wakes.
    auto t = root.child_token();
    asio::co_spawn(ex, [t]() -> asio::awaitable<void> {
      co_await sleep_for(2ms);
      t.cancel();
    }, asio::detached);
    EXPECT_TRUE(co_await with_timeout(1s, t.cancelled()));
  };
  run(body());
}

TEST(BlockingRunner, LimitsConcurrentJobsAndPassesResultsAndErrors) {
  auto body = []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BlockingRunner runner(2);
    // The tasks below refer to these counters, so the body must not end before done reaches 6.
    std::atomic<int> running{0}, peak{0}, done{0};
    auto caller = std::this_thread::get_id();
    for (int i = 0; i < 6; ++i) {
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        auto tid = co_await runner.run_blocking_limited([&] {
          int now = ++running;
          int p = peak.load();
          // Raises peak to now unless another job got it higher. A failed exchange reloads p, so
          // the test is repeated with the current value.
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          // Keeps the jobs overlapping, so that a third one let in at the same time would show in
          // peak.
          std::this_thread::sleep_for(10ms);
          --running;
          return std::this_thread::get_id();
        });
        EXPECT_NE(tid, caller);
        ++done;
      }, asio::detached);
    }
    while (done < 6) co_await sleep_for(2ms);
    EXPECT_LE(peak.load(), 2);
    // Overlap depends on timing, so a peak of 2 is not demanded.
    EXPECT_GE(peak.load(), 1);
    bool threw = false;
    try {
      // The exception is thrown on a worker thread and must come out of the co_await here.
      co_await runner.run_blocking_limited([]() -> int { throw Error("disk on fire"); });
    } catch (const Error& e) {
      threw = std::string(e.what()) == "disk on fire";
    }
    EXPECT_TRUE(threw);
    // A limit of 0 is raised to 1, since with no permits no job could ever start.
    EXPECT_EQ(BlockingRunner(0).semaphore().available_permits(), 1u);
    // With false as second argument the job runs on the awaiting thread itself, hence the same
    // thread id.
    BlockingRunner inline_runner(4, false);
    auto tid = co_await inline_runner.run_blocking_limited([] { return std::this_thread::get_id(); });
    EXPECT_EQ(tid, caller);
  };
  run(body());
}
