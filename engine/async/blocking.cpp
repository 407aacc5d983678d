#include "engine/async/blocking.h"

#include <algorithm>
#include <thread>

namespace hv::engine {

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: jobs may still be finishing while static objects go.
  static auto* pool = new boost::asio::thread_pool(std::max(8u, std::thread::hardware_concurrency()));
  return *pool;
}

boost::asio::awaitable<void> BlockingRunner::pool_job(std::function<void()> job) {
  namespace asio = boost::asio;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&job](auto handler) {
        asio::post(blocking_pool(), [h = std::move(handler), job = std::move(job)]() mutable {
          std::exception_ptr ep;
          try {
            job();
          } catch (...) {
            ep = std::current_exception();
          }
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
        });
      },
      asio::use_awaitable);
}

}  // namespace hv::engine
