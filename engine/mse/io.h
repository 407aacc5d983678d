#pragma once
// Coroutine helpers for the handshakes: a read-ahead buffer (one read takes
// whatever the stream has; bytes past the handshake are handed on) and
// complete writes.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "engine/mse/mse.h"

namespace hv::mse::detail {

namespace asio = boost::asio;

// A complete write; a stream that accepts nothing is "write zero".
template <class Stream>
asio::awaitable<void> write_all(Stream& s, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  if (ec) throw io_error(ec);
  if (n != bytes.size()) throw io_error(write_zero_error());
}

template <class Stream>
class HandshakeReader {
 public:
  static constexpr std::size_t kCapacity = 4096;

  explicit HandshakeReader(Stream& s) : stream_(s), buf_(kCapacity) {}

  std::size_t size() const { return end_ - begin_; }
  std::span<const std::uint8_t> view() const { return {buf_.data() + begin_, size()}; }
  std::span<std::uint8_t> mutable_view() { return {buf_.data() + begin_, size()}; }
  void consume(std::size_t n) { begin_ += std::min(n, size()); }

  // One read of whatever the stream has. An end of stream is an error.
  asio::awaitable<boost::system::error_code> fill() {
    make_room();
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                                    asio::as_tuple(asio::use_awaitable));
    end_ += n;
    if (!ec && n == 0) ec = asio::error::eof;
    co_return n > 0 ? boost::system::error_code{} : ec;
  }

  // As fill, but gives up at `deadline`; false when it passed with nothing read.
  asio::awaitable<bool> fill_until(std::chrono::steady_clock::time_point deadline) {
    make_room();
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, deadline);
    auto [order, ec, n, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            stream_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    // Bytes that arrived as the timer fired are kept, whichever came first.
    end_ += n;
    if (n > 0) co_return true;
    if (order[0] == 1 && (!ec || ec == asio::error::operation_aborted)) co_return false;
    throw io_error(ec ? ec : boost::system::error_code(asio::error::eof));
  }

  // Makes at least n bytes available.
  asio::awaitable<boost::system::error_code> ensure(std::size_t n) {
    while (size() < n) {
      if (auto ec = co_await fill()) co_return ec;
    }
    co_return boost::system::error_code{};
  }

  // Reads exactly out.size() bytes (I/O errors thrown as they are).
  asio::awaitable<void> read_exact(std::span<std::uint8_t> out) {
    if (auto ec = co_await ensure(out.size())) throw io_error(ec);
    std::memcpy(out.data(), buf_.data() + begin_, out.size());
    consume(out.size());
  }

  asio::awaitable<void> read_exact_decrypt(Rc4Cipher& cipher, std::span<std::uint8_t> out) {
    co_await read_exact(out);
    cipher.apply(out);
  }

  // Reads and decrypts n bytes, keeping none of them.
  asio::awaitable<void> skip_decrypt(Rc4Cipher& cipher, std::size_t n) {
    if (auto ec = co_await ensure(n)) throw io_error(ec);
    cipher.apply(std::span<std::uint8_t>(buf_.data() + begin_, n));
    consume(n);
  }

  // Everything read past what the handshake used.
  std::vector<std::uint8_t> take_rest() {
    std::vector<std::uint8_t> rest(buf_.begin() + static_cast<std::ptrdiff_t>(begin_),
                                   buf_.begin() + static_cast<std::ptrdiff_t>(end_));
    begin_ = end_ = 0;
    return rest;
  }

 private:
  void make_room() {
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (end_ == buf_.size() || begin_ > buf_.size() / 2) {
      std::memmove(buf_.data(), buf_.data() + begin_, size());
      end_ -= begin_;
      begin_ = 0;
    }
  }

  Stream& stream_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace hv::mse::detail
