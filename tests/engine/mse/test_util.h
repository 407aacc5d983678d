#pragma once
// Shared by the stream-encryption tests: running coroutines to completion and
// connected socket pairs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "engine/mse/handshake.h"

namespace hv::mse::test {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

struct Pair {
  explicit Pair(asio::io_context& ctx) : a(ctx), b(ctx) { asio::local::connect_pair(a, b); }
  Socket a, b;
};

// Runs the coroutines together until all have ended.
template <class... T>
auto run_all(asio::io_context& ctx, asio::awaitable<T>... ops) {
  auto futures = std::make_tuple(asio::co_spawn(ctx, std::move(ops), asio::use_future).share()...);
  ctx.run();
  ctx.restart();
  return futures;
}

template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> op) {
  auto f = asio::co_spawn(ctx, std::move(op), asio::use_future);
  ctx.run();
  ctx.restart();
  return f.get();
}

// The error text a failed future carries, or "" when it succeeded.
template <class T>
std::string error_of(const std::shared_future<T>& f) {
  try {
    f.get();
    return "";
  } catch (const Error& e) {
    return e.chain();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

inline Handshake make_handshake(const InfoHash& ih, std::uint8_t peer_id_byte) {
  Handshake h{};
  std::copy(plaintext_prefix().begin(), plaintext_prefix().end(), h.begin());
  h[25] = 0x10;  // extension protocol bit
  std::copy(ih.begin(), ih.end(), h.begin() + 28);
  std::fill(h.begin() + 48, h.end(), peer_id_byte);
  return h;
}

inline InfoHash hash_of(std::uint8_t b) {
  InfoHash h;
  h.fill(b);
  return h;
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

template <class Stream>
asio::awaitable<std::vector<std::uint8_t>> read_n(Stream& s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
  co_return out;
}

template <class Stream>
asio::awaitable<void> write_bytes(Stream& s, std::vector<std::uint8_t> data) {
  co_await asio::async_write(s, asio::buffer(data), asio::use_awaitable);
}

}  // namespace hv::mse::test
