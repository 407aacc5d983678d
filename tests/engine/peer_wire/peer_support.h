#pragma once
// Shared pieces of the peer tests: running coroutines to completion, temp
// folders, free loopback ports and waiting for a listener.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace hv::test {

// Runs `a` on a fresh single-threaded context; rethrows its exception.
template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> a, std::optional<T>& out) {
  out.emplace(co_await std::move(a));
}

template <class T>
T run_io(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr ep;
  boost::asio::co_spawn(io, store_into(std::move(a), out), [&](std::exception_ptr e) { ep = e; });
  io.run();
  if (ep) std::rethrow_exception(ep);
  return std::move(*out);
}

// Runs `a` on a fresh pool of `threads` threads (not on a strand); rethrows
// its exception.
template <class T>
T run_pool(boost::asio::awaitable<T> a, int threads) {
  boost::asio::thread_pool pool(static_cast<std::size_t>(threads));
  auto f = boost::asio::co_spawn(pool, std::move(a), boost::asio::use_future);
  T out = f.get();
  pool.join();
  return out;
}

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline bool wait_for_listener(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A peer-wire message as it goes on the wire: its length, its id and the
// payload (bytes or text).
template <class Payload>
std::vector<std::uint8_t> wire_message(std::uint8_t id, const Payload& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size() + 1);
  std::vector<std::uint8_t> b{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), id};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace hv::test
