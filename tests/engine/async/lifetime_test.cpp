// Lifetimes across the kit's entry points: the awaitables they return are
// often stored or spawned after the call's arguments are gone.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "engine/async/async.h"
#include "base/log/log.h"

namespace asio = boost::asio;
using namespace hv::engine;
using namespace std::chrono_literals;

namespace {

asio::awaitable<int> nap(std::chrono::milliseconds d, int v) {
  co_await sleep_for(d);
  co_return v;
}

// A plain coroutine, not a lambda: its frame owns its parameters.
asio::awaitable<void> nap_then_count(std::chrono::milliseconds d, std::atomic<int>& done) {
  if (d.count()) co_await sleep_for(d);
  ++done;
}

}  // namespace

TEST(Lifetime, ManyChildrenRacingOneTokenWhenSpawnedAfterTheCall) {
  asio::io_context io;
  CancellationToken root;
  constexpr int kTasks = 64;
  int finished = 0, cancelled = 0;
  for (int i = 0; i < kTasks; ++i) {
    // Half end on their own, half are stopped by the token; half wait on
    // the root itself, half on a child of it.
    auto tok = i % 2 ? root : root.child_token();
    auto d = i % 4 < 2 ? std::chrono::milliseconds(1 + i % 3) : std::chrono::milliseconds(3600000);
    asio::co_spawn(io, with_cancel(tok, nap(d, i)), [&, i](std::exception_ptr ep, std::optional<int> r) {
      EXPECT_FALSE(ep);
      if (r) {
        EXPECT_EQ(*r, i);
        ++finished;
      } else {
        ++cancelled;
      }
    });
  }
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await sleep_for(50ms);
    root.cancel();
  }, asio::detached);
  io.run();
  EXPECT_EQ(finished, kTasks / 2);
  EXPECT_EQ(cancelled, kTasks / 2);
}

TEST(Lifetime, PoolJobResultsOutliveTheJob) {
  asio::io_context io;
  // A result too big for the small-string buffer, from a job holding state.
  auto fut = asio::co_spawn(io, BlockingRunner::run_on_pool([s = std::string(200, 'x')] { return s + "!"; }),
                            asio::use_future);
  BlockingRunner runner(2);
  auto fut2 = asio::co_spawn(io, runner.run_blocking_limited([] { return std::string(300, 'y'); }), asio::use_future);
  io.run();
  EXPECT_EQ(fut.get(), std::string(200, 'x') + "!");
  EXPECT_EQ(fut2.get(), std::string(300, 'y'));
}

// A pool job the test lets finish when it chooses; `gone` is kept when the
// job and all the pool held of it have been let go.
struct HeldJob {
  std::promise<void> release, started;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> gone;
  std::function<void()> job() {
    struct Signal {
      std::promise<void>* p;
      explicit Signal(std::promise<void>* p) : p(p) {}
      ~Signal() { p->set_value(); }
    };
    auto signal = std::make_shared<Signal>(&gone);
    return [this, released = released, signal] {
      started.set_value();
      released.wait();
    };
  }
};

// Spawns a task that awaits the held job and then notes that it resumed;
// returns once the job runs on the pool.
void start_held(asio::io_context& io, HeldJob& held, bool& resumed) {
  auto started = held.started.get_future();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await BlockingRunner::pool_job(held.job());
    resumed = true;
  }, asio::detached);
  io.poll();
  started.wait();
}

TEST(Lifetime, PoolJobKeepsItsContextRunningUntilItAnswers) {
  asio::io_context io;
  HeldJob held;
  bool resumed = false;
  start_held(io, held, resumed);
  // Out on the pool, the job is outstanding work: the context has not run
  // out of things to do.
  EXPECT_FALSE(io.stopped());
  held.release.set_value();
  io.run();
  EXPECT_TRUE(resumed);
  held.gone.get_future().wait();
}

TEST(Lifetime, PoolJobFinishingAfterItsContextIsGoneTouchesNothing) {
  HeldJob held;
  auto gone = held.gone.get_future();
  bool resumed = false;
  {
    asio::io_context io;
    start_held(io, held, resumed);
  }
  held.release.set_value();
  gone.wait();
  EXPECT_FALSE(resumed);
  // The pool goes on serving other contexts.
  asio::io_context io;
  auto fut = asio::co_spawn(io, BlockingRunner::run_on_pool([] { return 7; }), asio::use_future);
  io.run();
  EXPECT_EQ(fut.get(), 7);
}

TEST(Lifetime, NamedTaskWithTracingOutlivesItsTokenHandle) {
  hv::log::set_debug_enabled(true);
  asio::io_context io;
  std::atomic<int> done{0};
  CancellationToken stopper;
  {
    // The caller's handle goes before the task runs; one task ends, one
    // is stopped through another handle to the same token.
    CancellationToken t;
    spawn_named(io.get_executor(), "quick", t, nap_then_count(0ms, done));
    spawn_named(io.get_executor(), "sleeper", stopper.child_token(), nap_then_count(3600000ms, done));
  }
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await sleep_for(20ms);
    stopper.cancel();
  }, asio::detached);
  io.run();
  hv::log::set_debug_enabled(false);
  EXPECT_EQ(done, 1);
}

TEST(Lifetime, SemaphoreAndNotifyWaitsOutliveTheirObjects) {
  asio::io_context io;
  std::optional<Semaphore> sem(std::in_place, 0);
  std::optional<Notify> note(std::in_place);
  Semaphore keep_sem = *sem;  // copies share the state; the waits must hold it too
  Notify keep_note = *note;
  auto acquire = sem->acquire();
  auto wait = note->wait();
  sem.reset();
  note.reset();
  bool got_permit = false, woken = false;
  asio::co_spawn(io, std::move(acquire), [&](std::exception_ptr ep, SemaphorePermit p) {
    EXPECT_FALSE(ep);
    got_permit = p.count() == 1;
  });
  asio::co_spawn(io, std::move(wait), [&](std::exception_ptr ep) {
    EXPECT_FALSE(ep);
    woken = true;
  });
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await sleep_for(5ms);
    keep_sem.add_permits(1);
    keep_note.notify_waiters();
  }, asio::detached);
  io.run();
  EXPECT_TRUE(got_permit);
  EXPECT_TRUE(woken);
}
