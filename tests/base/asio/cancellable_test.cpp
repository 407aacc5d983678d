// A task on a strand that waits for a blocking job on a pool of several
// threads, cancelled while the job runs: co_spawn hands the cancellation to
// another thread of the pool, and the job's coroutine, ended without ever
// suspending, must not throw out of the pool's run() (the process would
// end). The job is held until the cancellation has reached it.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "base/asio/cancellable.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Waits for `flag` with a deadline, so that a fault fails rather than hangs.
bool wait_for(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return flag;
}

}  // namespace

TEST(Cancellable, CancelledWhileItsJobBlocksOnAnotherPool) {
  asio::thread_pool tasks(1), jobs(4);
  auto strand = asio::make_strand(tasks);
  asio::cancellation_signal sig;
  std::atomic<bool> started{false};
  std::promise<std::exception_ptr> done;
  auto job = [&](asio::cancellation_state cs) -> int {
    started = true;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (cs.cancelled() == asio::cancellation_type::none && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    return 7;
  };
  auto hop = [](decltype(job) j) -> asio::awaitable<int> { co_return j(co_await asio::this_coro::cancellation_state); };
  auto task = [&]() -> asio::awaitable<void> {
    auto guarded = hv::cancellable(hop(job));
    auto spawned = asio::co_spawn(jobs, std::move(guarded), asio::use_awaitable);
    EXPECT_EQ(co_await std::move(spawned), 7);
  };
  asio::co_spawn(strand, hv::cancellable(task()),
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e) { done.set_value(e); }));
  ASSERT_TRUE(wait_for(started));
  asio::post(strand, [&] { sig.emit(asio::cancellation_type::terminal); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  f.get();  // the job's value or the abort: either way the process lives on
  tasks.join();
  jobs.join();
}
