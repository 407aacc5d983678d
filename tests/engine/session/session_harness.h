#pragma once
// A multi-threaded runtime for session tests and a few session option sets
// that stay on loopback: no DHT, no local discovery.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/async/blocking.h"
#include "engine/session/session.h"
#include "tests/engine/peer_wire/peer_support.h"

namespace hv::test {

class Runtime {
 public:
  explicit Runtime(int threads = 2) : io_(*new boost::asio::io_context), guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    drain_blocking_pool();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

  template <class T>
  T run(boost::asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto f = boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }

 private:
  // A blocking job still running when the context goes would post its
  // completion into freed memory: wait until every thread of the pool has
  // taken one barrier job, so that every earlier job is done.
  static void drain_blocking_pool() {
    const unsigned n = std::max(8u, std::thread::hardware_concurrency());
    struct Barrier {
      std::mutex mu;
      std::condition_variable cv;
      unsigned left;
    };
    auto b = std::make_shared<Barrier>();
    b->left = n;
    for (unsigned i = 0; i < n; ++i)
      boost::asio::post(engine::blocking_pool(), [b] {
        std::unique_lock lk(b->mu);
        if (--b->left == 0) b->cv.notify_all();
        b->cv.wait_for(lk, std::chrono::seconds(30), [&] { return b->left == 0; });
      });
    std::unique_lock lk(b->mu);
    b->cv.wait_for(lk, std::chrono::seconds(30), [&] { return b->left == 0; });
  }

  // Never destroyed: destroying it would run the destructors of the tasks
  // still parked in it, which may start more work on it, as a program's
  // runtime that lives until exit never does.
  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Options of a session that reaches nothing but loopback.
inline engine::TorrentSessionOptions loopback_options() {
  engine::TorrentSessionOptions o;
  o.dht.reset();
  o.disable_local_service_discovery = true;
  o.allow_loopback_peers = true;
  return o;
}

inline engine::ListenerOptions listen_on(const char* addr, std::uint16_t port = 0) {
  engine::ListenerOptions l;
  l.listen_addr = {boost::asio::ip::make_address(addr), port};
  return l;
}

// The error chain of a session build that must fail; empty if it did not.
inline std::string build_failure(Runtime& rt, const std::filesystem::path& out, engine::TorrentSessionOptions o) {
  try {
    auto s = rt.run(engine::session_new(out, std::move(o)));
    s->cancel.cancel();
    return {};
  } catch (const engine::Error& e) {
    return e.chain();
  }
}

// Standard error of the process while it lives, for checking log lines.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    path_ = std::filesystem::temp_directory_path() / ("hv-stderr-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    saved_ = ::dup(2);
    std::FILE* f = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(f), 2);
    std::fclose(f);
  }
  ~StderrCapture() {
    restore();
    std::filesystem::remove(path_);
  }
  std::string text() {
    std::fflush(stderr);
    return read_all(path_);
  }
  // How many times `needle` was written so far.
  std::size_t count(const std::string& needle) {
    const std::string all = text();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = all.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

}  // namespace hv::test
