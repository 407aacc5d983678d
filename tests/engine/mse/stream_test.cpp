// The encrypted reader and writer over streams that take bytes a few at a
// time, or are cancelled part-way.
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "engine/mse/stream.h"
#include "tests/engine/mse/test_util.h"

namespace hv::mse::test {
namespace {

using namespace std::chrono_literals;

// Accepts at most 3 bytes per write, each write after `delay`.
class Trickle {
 public:
  using executor_type = Socket::executor_type;
  Trickle(Socket& s, std::chrono::milliseconds delay) : s_(s), timer_(s.get_executor()), delay_(delay) {}
  executor_type get_executor() { return s_.get_executor(); }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    boost::asio::const_buffer b = detail::first_nonempty_const(buffers);
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, b, step = 0](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (step == 0) {
            step = 1;
            ++calls;
            // A stalled piece waits until the caller cancels it.
            if (calls > stall_after)
              timer_.expires_at(asio::steady_timer::time_point::max());
            else
              timer_.expires_after(delay_);
            return timer_.async_wait(std::move(self));
          }
          if (step == 1) {
            step = 2;
            if (ec) return self.complete(ec, 0);
            ++writes;
            return s_.async_write_some(asio::buffer(b.data(), std::min<std::size_t>(b.size(), 3)), std::move(self));
          }
          self.complete(ec, n);
        },
        token, s_);
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return s_.async_read_some(buffers, std::forward<Token>(token));
  }

  int writes = 0;
  std::size_t calls = 0;
  std::size_t stall_after = SIZE_MAX;

 private:
  Socket& s_;
  asio::steady_timer timer_;
  std::chrono::milliseconds delay_;
};

Rc4Cipher key(std::uint8_t k) {
  const std::uint8_t bytes[20] = {k};
  return mse_cipher(std::span<const std::uint8_t, 20>(bytes));
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + salt);
  return v;
}

TEST(EncryptedWriter, TrickleInnerStillDeliversEveryByteOnceAndReportsFullLength) {
  asio::io_context ctx;
  Pair p(ctx);
  Trickle trickle(p.a, 0ms);
  EncryptedWriter<Trickle&> w(trickle, key(1));
  EncryptedReader<Socket&> r(p.b, key(1));
  const auto first = pattern(100, 1), second = pattern(31, 2);
  auto one_write = [&](std::vector<std::uint8_t> data) -> asio::awaitable<std::size_t> {
    co_return co_await w.async_write_some(asio::buffer(data), asio::use_awaitable);
  };
  EXPECT_EQ(run(ctx, one_write(first)), 100u);
  EXPECT_EQ(trickle.writes, 34);
  EXPECT_EQ(w.pending(), 0u);
  EXPECT_EQ(run(ctx, one_write(second)), 31u);
  std::vector<std::uint8_t> want = first;
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(run(ctx, read_n(r, want.size())), want);
  // An empty write takes nothing and sends nothing.
  EXPECT_EQ(run(ctx, one_write({})), 0u);
}

TEST(EncryptedWriter, CancelledWriteKeepsItsBytesAndASecondWriteWaitsItsTurn) {
  asio::io_context ctx;
  Pair p(ctx);
  Trickle trickle(p.a, 2ms);
  EncryptedWriter<Trickle&> w(trickle, key(2));
  EncryptedReader<Socket&> r(p.b, key(2));
  const auto first = pattern(60, 3), second = pattern(10, 4), third = pattern(5, 5);

  asio::cancellation_signal cancel;
  boost::system::error_code ec1, ec2;
  std::size_t n1 = 99, n2 = 99;
  w.async_write_some(asio::buffer(first), asio::bind_cancellation_slot(cancel.slot(), [&](auto ec, std::size_t n) {
                       ec1 = ec;
                       n1 = n;
                     }));
  // Offered while the first is in flight: refused, nothing taken.
  w.async_write_some(asio::buffer(second), [&](auto ec, std::size_t n) {
    ec2 = ec;
    n2 = n;
  });
  // The second piece stalls: cancel once it is under way, so the first is
  // out and the rest waits in the writer however slowly this machine runs.
  trickle.stall_after = 1;
  asio::steady_timer t(ctx);
  std::function<void()> poll = [&] {
    if (trickle.calls >= 2) return cancel.emit(asio::cancellation_type::terminal);
    t.expires_after(1ms);
    t.async_wait([&](auto) { poll(); });
  };
  poll();
  ctx.run();
  ctx.restart();
  EXPECT_EQ(ec2, asio::error::in_progress);
  EXPECT_EQ(n2, 0u);
  EXPECT_EQ(ec1, asio::error::operation_aborted);
  // The cancelled write had encrypted all its bytes: they count as taken and
  // wait in the writer.
  EXPECT_EQ(n1, first.size());
  EXPECT_GT(w.pending(), 0u);
  EXPECT_LT(w.pending(), first.size());
  trickle.stall_after = SIZE_MAX;

  // The caller goes on with new bytes; the leftovers go out first.
  auto [fw] = run_all(ctx, write_bytes(w, second));
  fw.get();
  run(ctx, [&]() -> asio::awaitable<void> { co_await w.async_flush(asio::use_awaitable); }());
  std::vector<std::uint8_t> want = first;
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(run(ctx, read_n(r, want.size())), want);

  // Flush drains what a cancelled write left.
  w.async_write_some(asio::buffer(third), asio::bind_cancellation_slot(cancel.slot(), [](auto, std::size_t) {}));
  asio::steady_timer t2(ctx, 3ms);
  t2.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  ctx.run();
  ctx.restart();
  run(ctx, [&]() -> asio::awaitable<void> { co_await w.async_flush(asio::use_awaitable); }());
  EXPECT_EQ(w.pending(), 0u);
  EXPECT_EQ(run(ctx, read_n(r, third.size())), third);
}

TEST(EncryptedReader, CancelledReadConsumesNoKeystreamAndReplayComesFirstAlone) {
  asio::io_context ctx;
  Pair p(ctx);
  Rc4Cipher sender = key(3);
  EncryptedReader<Socket&> r(p.b, key(3), bytes("ahead"));
  std::vector<std::uint8_t> buf(64);
  // Replayed bytes come alone, even when the stream has more.
  auto data = pattern(40, 6), wire = data;
  sender.apply(wire);
  run(ctx, write_bytes(p.a, wire));
  auto read_some = [&]() -> asio::awaitable<std::size_t> {
    co_return co_await r.async_read_some(asio::buffer(buf), asio::use_awaitable);
  };
  ASSERT_EQ(run(ctx, read_some()), 5u);
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 5), bytes("ahead"));
  EXPECT_EQ(run(ctx, read_n(r, 40)), data);

  // A read cancelled before any byte arrives leaves the keystream alone.
  asio::cancellation_signal cancel;
  boost::system::error_code ec;
  r.async_read_some(asio::buffer(buf), asio::bind_cancellation_slot(cancel.slot(), [&](auto e, std::size_t) { ec = e; }));
  asio::post(ctx, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ctx.run();
  ctx.restart();
  EXPECT_EQ(ec, asio::error::operation_aborted);
  data = pattern(30, 7);
  wire = data;
  sender.apply(wire);
  run(ctx, write_bytes(p.a, wire));
  EXPECT_EQ(run(ctx, read_n(r, 30)), data);

  // End of stream: reported as such, nothing decrypted.
  p.a.shutdown(Socket::shutdown_send);
  auto [ec_eof, n] = run(ctx, [&]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
    co_return co_await r.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  }());
  EXPECT_EQ(ec_eof, asio::error::eof);
  EXPECT_EQ(n, 0u);
}

TEST(PrefixedReader, ReplaysThenReadsOn) {
  asio::io_context ctx;
  Pair p(ctx);
  PrefixedReader<Socket&> r(p.b, bytes("0123456789"));
  run(ctx, write_bytes(p.a, bytes("stream")));
  std::vector<std::uint8_t> small(4), big(64);
  auto read_into = [&](std::vector<std::uint8_t>& b) -> asio::awaitable<std::size_t> {
    co_return co_await r.async_read_some(asio::buffer(b), asio::use_awaitable);
  };
  EXPECT_EQ(run(ctx, read_into(small)), 4u);
  EXPECT_EQ(run(ctx, read_into(big)), 6u);  // the rest of the prefix, no stream bytes
  EXPECT_EQ(std::vector<std::uint8_t>(big.begin(), big.begin() + 6), bytes("456789"));
  EXPECT_EQ(run(ctx, read_into(big)), 6u);
  EXPECT_EQ(std::vector<std::uint8_t>(big.begin(), big.begin() + 6), bytes("stream"));
}

}  // namespace
}  // namespace hv::mse::test
