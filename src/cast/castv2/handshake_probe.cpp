/*
 * Connects to a receiver, sends CONNECT and then GET_STATUS, and reads frames until a
 * RECEIVER_STATUS arrives, which it turns into a one-line summary. The coroutine runs these steps
 * strictly in order and races each read against one timer set to a fixed deadline. Frames that do
 * not decode, or that carry some other message, are skipped without extending that deadline. Once
 * connected, every way out closes the connection.
 */
#include "src/cast/castv2/handshake_probe.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <nlohmann/json.hpp>

#include "src/cast/castv2/channel.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace hv::cast {
namespace {
// Outside the coroutine: GCC 12 cannot keep an initializer list alive
// across a suspension.
nlohmann::json connect_payload() { return {{"type", "CONNECT"}}; }
nlohmann::json status_request(std::uint64_t id) { return {{"requestId", id}, {"type", "GET_STATUS"}}; }
}  // namespace

asio::awaitable<hv::Result<std::string>> cast_handshake_probe(asio::ip::address address, std::uint16_t port,
                                                              std::chrono::milliseconds wait) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  const std::string timed_out = "no RECEIVER_STATUS within 6 s";
  auto ex = co_await asio::this_coro::executor;
  auto connected = co_await castv2_connect(ex, address, port);
  // The result is a variant: a string is the failure text, otherwise it holds the connection.
  if (auto* e = std::get_if<std::string>(&connected)) co_return hv::Failure{*e};
  auto conn = std::get<std::shared_ptr<CastConnection>>(connected);
  // Runs on each co_return below, and also if the coroutine is destroyed while suspended.
  struct Closer {
    std::shared_ptr<CastConnection> c;
    ~Closer() { c->close(); }
  } closer{conn};

  if (auto e = co_await castv2_send(*conn, kNsConnection, kReceiver, connect_payload())) co_return hv::Failure{*e};
  std::uint64_t request = 0;
  if (auto e = co_await castv2_send(*conn, kNsReceiver, kReceiver, status_request(++request)))
    co_return hv::Failure{*e};

  // Counted from after both sends, so connecting does not use up the wait. It is never moved: a
  // receiver that keeps sending other messages cannot prolong the probe.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  asio::steady_timer timer(ex);
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) co_return hv::Failure{timed_out};
    std::array<unsigned char, 4> prefix{};
    prefix.fill(0);
    timer.expires_at(deadline);
    // The operator cancels the loser and the index names the winner: 0 for the read, 1 for the
    // timer. With the tuple token a read error is a normal result rather than an exception, so a
    // closed stream also wins at once with index 0.
    auto got = co_await (asio::async_read(conn->stream, asio::buffer(prefix), tuple) || timer.async_wait(tuple));
    if (got.index() == 1) co_return hv::Failure{timed_out};
    if (auto [ec, n] = std::get<0>(got); ec) {
      // The receiver has gone: nothing more can come, so wait out the
      // deadline instead of reading the closed stream again and again.
      timer.expires_at(deadline);
      co_await timer.async_wait(tuple);
      co_return hv::Failure{timed_out};
    }
    const std::uint32_t len = frame_length(prefix.data());
    // Checked before the body is allocated, so the peer's length cannot demand more than kMaxFrame
    // bytes.
    if (len > kMaxFrame) co_return hv::Failure{std::string("oversized frame")};
    std::string body(len, '\0');
    // A zero length needs no read. The empty body decodes to a message with an empty payload,
    // which is not JSON and is skipped below.
    if (len > 0) {
      timer.expires_at(deadline);
      auto read = co_await (asio::async_read(conn->stream, asio::buffer(body), tuple) || timer.async_wait(tuple));
      if (read.index() == 1) co_return hv::Failure{timed_out};
      if (auto [ec, n] = std::get<0>(read); ec) co_return hv::Failure{std::string("connection closed mid-frame")};
    }
    auto m = cast_message_decode(body);
    if (!m) continue;
    // With exceptions turned off, bad JSON comes back as a discarded value.
    auto payload = nlohmann::json::parse(m->payload_utf8, nullptr, false);
    if (payload.is_discarded()) continue;
    auto type = payload.find("type");
    if (!payload.is_object() || type == payload.end() || *type != "RECEIVER_STATUS") continue;
    std::string control = "not reported";
    std::size_t apps = 0;
    // The status parts are optional: whatever is absent or of the wrong type keeps its default,
    // giving for instance "volume=not reported apps=0".
    if (auto st = payload.find("status"); st != payload.end() && st->is_object()) {
      if (auto vol = st->find("volume"); vol != st->end() && vol->is_object())
        if (auto ct = vol->find("controlType"); ct != vol->end() && ct->is_string()) control = ct->get<std::string>();
      if (auto a = st->find("applications"); a != st->end() && a->is_array()) apps = a->size();
    }
    co_return "volume=" + control + " apps=" + std::to_string(apps);
  }
}

}  // namespace hv::cast
