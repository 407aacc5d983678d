/*
 * Binds uTP sockets to ports the system picks, makes repeatable payloads, and moves whole buffers
 * over streams. A transfer in both directions runs a reader and a writer on one shared stream; the
 * writer ends only its own direction, so the reader goes on until the peer ends the other. Streams
 * and data are held by value or shared_ptr, so they outlive each suspension.
 */
#pragma once
// uTP sockets on a runtime of their own, and bulk transfers over them.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <random>
#include <string>
#include <vector>

#include "engine/async/spawn.h"
#include "engine/utp/socket.h"
#include "tests/engine/session/session_harness.h"

namespace hv::test {

namespace asio = boost::asio;

inline std::shared_ptr<engine::utp::Socket> utp_socket_on(Runtime& rt, const std::string& addr,
                                                          engine::utp::SocketOptions o = {}) {
  engine::BindOpts bo;
  bo.request_dualstack = true;
  auto udp = engine::udp_socket_bind_dualstack(rt.io().get_executor(), {asio::ip::make_address(addr), 0}, bo);
  return engine::utp::Socket::create(std::move(udp), std::move(o));
}

// The same seed gives the same bytes, so a failing transfer can be repeated.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 g(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(g());
  return v;
}

// Writes all of `data`, then closes the stream.
inline asio::awaitable<void> send_all(engine::utp::Stream s, std::shared_ptr<const std::vector<std::uint8_t>> data) {
  co_await asio::async_write(s, asio::buffer(*data), asio::use_awaitable);
  s.close();
}

// Everything until the end of the stream.
inline asio::awaitable<std::vector<std::uint8_t>> read_to_end(std::shared_ptr<engine::utp::Stream> sp) {
  auto& s = *sp;
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, so bytes delivered together with an error are kept.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec == asio::error::eof) co_return out;
    if (ec) throw boost::system::system_error(ec);
  }
}

inline asio::awaitable<void> write_then_shutdown(std::shared_ptr<engine::utp::Stream> s,
                                                std::shared_ptr<const std::vector<std::uint8_t>> data) {
  co_await asio::async_write(*s, asio::buffer(*data), asio::use_awaitable);
  // The shared stream stays open for reading here, where send_all closes it.
  s->shutdown_send();
}

// Sends `data` and reads what the peer sends, at once, each to its end.
inline asio::awaitable<std::vector<std::uint8_t>> exchange(std::shared_ptr<engine::utp::Stream> s,
                                                          std::shared_ptr<const std::vector<std::uint8_t>> data) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both run at once: if each side wrote everything before reading, full receive windows could
  // stall both. The writer returns nothing, so the result is the reader's bytes alone.
  co_return co_await (read_to_end(s) && write_then_shutdown(s, data));
}

}  // namespace hv::test
