/*
 * Opens TLS connections to Cast receivers, writes framed messages to them and reads incoming
 * frames into a bounded queue. A caller connects first, then runs castv2_read_loop beside its
 * sends; the loop pushes decoded messages into a MessageQueue, from which the session takes them
 * with try_pop. Neither the connection nor the queue has a lock, and the pool has two threads, so
 * everything touching one connection must share a strand.
 */
#include "src/cast/castv2/channel.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/log/log.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace hv::cast {
namespace {

// Errors come back as the first tuple element instead of being thrown, which the timed races in
// castv2_connect also rely on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::thread_pool& pool() {
  // Lives until the process ends, like the sessions on it.
  static auto* p = new asio::thread_pool(2);
  return *p;
}

std::string tls_error_text() {
  // Takes the oldest entry off this thread's OpenSSL error queue. The queue can be empty after a
  // failed call, hence the fixed text.
  unsigned long e = ERR_get_error();
  if (e == 0) return "no usable cipher suite or group";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

asio::any_io_executor cast_executor() { return pool().get_executor(); }

// The stream is built from the context, so tls must stay declared before stream in the struct.
CastConnection::CastConnection(const asio::any_io_executor& ex) : tls(ssl::context::tls_client), stream(ex, tls) {}

// Closing the socket also ends pending reads and writes with an error, which is how a waiting read
// loop gets released. Errors are ignored, so a socket that is already closed is fine.
void CastConnection::close() {
  boost::system::error_code ec;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
  stream.lowest_layer().close(ec);
}

std::string cast_payload_text(const nlohmann::json& payload) {
  // The default error handler throws on invalid UTF-8; replacing keeps a bad string from ending
  // the send.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<std::variant<std::shared_ptr<CastConnection>, std::string>> castv2_connect(asio::any_io_executor ex,
                                                                                            asio::ip::address address,
                                                                                            std::uint16_t port,
                                                                                            ConnectLimits limits) {
  using Result = std::variant<std::shared_ptr<CastConnection>, std::string>;
  auto conn = std::make_shared<CastConnection>(ex);
  SSL_CTX* ctx = conn->tls.native_handle();
  // Receivers present self-signed certificates that they rotate, so there is
  // no chain to check: any certificate is taken, as the receiver presents it.
  conn->tls.set_verify_mode(ssl::verify_none);
  // Level 1 keeps receivers with older 1024-bit keys reachable while still
  // refusing export-grade parameters; stated here rather than left to the
  // system's configuration file.
  SSL_CTX_set_security_level(ctx, 1);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    co_return Result{"tls: " + tls_error_text()};

  tcp::endpoint ep(address, port);
  asio::steady_timer timer(ex);
  timer.expires_after(limits.tcp);
  auto& sock = conn->stream.next_layer();
  // Whichever finishes first cancels the other; index 1 means the timer won. Because errors are
  // returned as values, a refused connection counts as finished and is reported at once. A thrown
  // error would make the operator go on waiting for the timer.
  auto connected = co_await (sock.async_connect(ep, kTuple) || timer.async_wait(kTuple));
  if (connected.index() == 1) co_return Result{std::string("unreachable")};
  if (auto [ec] = std::get<0>(connected); ec) co_return Result{"unreachable: " + ec.message()};
  boost::system::error_code ignored;
  // Sends small frames without waiting to fill a packet; failing to set this does not matter
  // enough to give up.
  sock.set_option(tcp::no_delay(true), ignored);

  // The server name is an IP address, so no name goes into the handshake.
  timer.expires_after(limits.tls);
  // The timer was set afresh, so the handshake has its own limit: with the defaults, connecting
  // can take up to 6 + 6 = 12 seconds.
  auto shaken = co_await (conn->stream.async_handshake(ssl::stream_base::client, kTuple) || timer.async_wait(kTuple));
  if (shaken.index() == 1) {
    conn->close();
    co_return Result{std::string("unreachable")};
  }
  if (auto [ec] = std::get<0>(shaken); ec) {
    conn->close();
    co_return Result{"unreachable: " + ec.message()};
  }
  co_return Result{conn};
}

asio::awaitable<std::optional<std::string>> castv2_send(CastConnection& conn, std::string_view ns,
                                                        std::string_view destination, const nlohmann::json& payload) {
  const std::string text = cast_payload_text(payload);
  if (hv::log::debug_enabled() && ns != kNsHeartbeat) hv::log::line("cast", "-> " + std::string(ns) + " " + text);
  // asio::buffer refers to the bytes without copying them; as a local of the coroutine, frame
  // lives until the write has completed. Writes on one stream must not overlap, so a caller awaits
  // one send before starting the next.
  const std::string frame = cast_frame(kSender, destination, ns, text);
  auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(frame), kTuple);
  if (ec) co_return "send: " + ec.message();
  if (n != frame.size()) co_return std::string("send: write accepted zero bytes");
  co_return std::nullopt;
}

asio::awaitable<bool> MessageQueue::push(std::optional<CastMessage> m) {
  // The timer serves as a condition variable: it is set to a time that does not come, and try_pop
  // or close wakes the waiter by cancelling it. The loop tests again after waking, since the queue
  // may have been closed meanwhile.
  while (!closed_ && items_.size() >= kCapacity) {
    space_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await space_.async_wait(kTuple);
  }
  if (closed_) co_return false;
  items_.push_back(std::move(m));
  // Runs inside push after the item is stored, so the callback can already pop it.
  if (on_item) on_item();
  co_return true;
}

// The outer optional is empty when nothing is queued; an inner empty one is the reader's end
// marker.
std::optional<std::optional<CastMessage>> MessageQueue::try_pop() {
  if (items_.empty()) return std::nullopt;
  auto m = std::move(items_.front());
  items_.pop_front();
  space_.cancel();
  return m;
}

void MessageQueue::close() {
  closed_ = true;
  // Unread messages are discarded, and a push waiting for space wakes up and answers false.
  items_.clear();
  space_.cancel();
}

// Taking both pointers by value keeps the connection and the queue alive while the loop is
// suspended. Closing the queue does not interrupt a read in progress; closing the connection does.
asio::awaitable<void> castv2_read_loop(std::shared_ptr<CastConnection> conn, std::shared_ptr<MessageQueue> queue) {
  while (!queue->closed()) {
    std::array<unsigned char, 4> prefix{};
    auto [ec, n] = co_await asio::async_read(conn->stream, asio::buffer(prefix), kTuple);
    if (ec) break;
    const std::uint32_t len = frame_length(prefix.data());
    // The length comes from the peer, so it is tested before a body of that size is allocated.
    if (len > kMaxFrame) {
      hv::log::line("cast", "oversized frame (" + std::to_string(len) + " bytes), closing");
      break;
    }
    std::string body(len, '\0');
    if (len > 0) {
      auto [ec2, n2] = co_await asio::async_read(conn->stream, asio::buffer(body), kTuple);
      if (ec2) break;
    }
    auto m = cast_message_decode(body);
    if (!m) {
      hv::log::line("cast", "undecodable frame, closing");
      break;
    }
    // A full queue holds the loop here, so no more is read from the socket until the session
    // catches up. False means the queue was closed, and no one is left to receive an end marker.
    if (!co_await queue->push(std::move(*m))) co_return;
  }
  // Queued behind the messages already read, so the session sees those before the end.
  co_await queue->push(std::nullopt);
}

}  // namespace hv::cast
