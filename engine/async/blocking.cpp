#include "engine/async/blocking.h"

#include <algorithm>
#include <thread>

#include "base/asio/blocking.h"

namespace hv::engine {

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: jobs may still be finishing while static objects go.
  static auto* pool = new boost::asio::thread_pool(std::max(8u, std::thread::hardware_concurrency()));
  return *pool;
}

boost::asio::awaitable<void> BlockingRunner::pool_job(std::function<void()> job) {
  // The job may borrow from the awaiting frame: it is waited for to its end.
  auto run = hv::run_blocking_to_end(blocking_pool(), std::move(job));
  co_await std::move(run);
}

}  // namespace hv::engine
