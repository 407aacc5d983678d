#pragma once
// Runs the node's tasks on a private io_context thread and lets a test wait
// for a coroutine's result.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "engine/async/spawn.h"

namespace hv::dht::test {

class Runtime {
 public:
  Runtime() : guard_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}
  ~Runtime() {
    guard_.reset();
    ctx_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor ex() { return ctx_.get_executor(); }

  // Runs `a` on the runtime; throws if it does not end within `limit`.
  template <class T>
  T run(boost::asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto f = boost::asio::co_spawn(ctx_, std::move(a), boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Polls `pred` until it holds or `limit` passes.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace hv::dht::test
