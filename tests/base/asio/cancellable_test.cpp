// Tasks on a strand whose stop is queued there before, or while, their
// body runs without suspending: none of co_spawn's own waits may throw the
// cancellation out of the pool's run() (the process would end).
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <memory>

#include "base/asio/cancellable.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Cancellable, StoppedOnItsStrandAroundABodyThatNeverSuspends) {
  asio::thread_pool tasks(4);
  for (int i = 0; i < 500; ++i) {
    auto strand = asio::make_strand(tasks);
    auto sig = std::make_shared<asio::cancellation_signal>();
    std::promise<void> done;
    auto body = []() -> asio::awaitable<int> { co_return 7; };
    asio::co_spawn(strand, hv::cancellable(body()),
                   asio::bind_cancellation_slot(sig->slot(), [&done, sig](std::exception_ptr, int) { done.set_value(); }));
    asio::post(strand, [sig] { sig->emit(asio::cancellation_type::terminal); });
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "round " << i;
  }
  tasks.join();
}
