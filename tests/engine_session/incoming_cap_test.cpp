// The session's listener keeps only so many handshakes going at once, from
// one address and in all: peers that open the encrypted handshake and stall
// hold their places, one more is closed at once, and a freed place is taken
// by the next.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <list>

#include "engine/session/ops.h"
#include "engine/session/session.h"
#include "tests/engine_session/session_harness.h"

namespace {

using namespace std::chrono_literals;
using namespace hv::engine;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Dials from `from` and sends one byte that is no plaintext handshake: the
// listener takes it for the start of an encrypted one and waits for more.
tcp::socket stall(asio::io_context& io, const char* from, std::uint16_t port) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind({asio::ip::make_address(from), 0});
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::uint8_t b = 0x42;
  asio::write(s, asio::buffer(&b, 1));
  return s;
}

// The other end closed the connection within `limit`.
bool closed_by_peer(tcp::socket& s, std::chrono::milliseconds limit) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(IncomingCap, StalledHandshakesHoldTheirPlacesPerAddressAndInAll) {
  hv::test::Runtime rt(2);
  hv::test::TempDir out;
  auto o = hv::test::loopback_options();
  o.listen = hv::test::listen_on("127.0.0.1");
  o.encryption = hv::mse::MsePolicy::Preferred;
  // Long enough that no stalled handshake times out during the test.
  o.connect = ConnectOptions{.peer_options = PeerConnectionSettings{.io_timeout = 120s}};
  auto s = rt.run(session_new(out.path(), o));
  struct Stop {
    hv::test::Runtime& rt;
    std::shared_ptr<TorrentSession> s;
    ~Stop() { rt.run(session_stop(s)); }
  } stop{rt, s};
  ASSERT_TRUE(s->listen_addr);
  const auto port = s->listen_addr->port();
  auto& cap = s->incoming_handshakes;
  const std::size_t per_address = hv::mse::IncomingHandshakeLimiter::kDefaultPerAddress;
  const std::size_t total = hv::mse::IncomingHandshakeLimiter::kDefaultTotal;
  ASSERT_EQ(total % per_address, 0u);

  asio::io_context io;
  std::list<tcp::socket> held;
  auto hold = [&](const std::string& from) {
    held.push_back(stall(io, from.c_str(), port));
    const auto want = held.size();
    return wait_until([&] { return cap.in_use() == want; });
  };
  for (std::size_t n = 0; n < per_address; ++n) ASSERT_TRUE(hold("127.0.0.1")) << n;
  {
    tcp::socket extra = stall(io, "127.0.0.1", port);
    EXPECT_TRUE(closed_by_peer(extra, 20s)) << "one more from the same address";
  }
  EXPECT_EQ(cap.in_use(), per_address);

  // Other addresses fill the rest, four each.
  for (std::size_t n = per_address; n < total; ++n)
    ASSERT_TRUE(hold("127.0.0." + std::to_string(2 + n / per_address))) << n;
  const std::string fresh = "127.0.0." + std::to_string(2 + total / per_address);
  {
    tcp::socket extra = stall(io, fresh.c_str(), port);
    EXPECT_TRUE(closed_by_peer(extra, 20s)) << "one more in all";
  }
  for (auto& h : held) EXPECT_FALSE(closed_by_peer(h, 0ms)) << "a held handshake was dropped";

  // A place freed is the next peer's.
  held.front().close();
  held.pop_front();
  ASSERT_TRUE(wait_until([&] { return cap.in_use() == total - 1; }));
  EXPECT_TRUE(hold(fresh));
  EXPECT_FALSE(closed_by_peer(held.back(), 200ms));
}

}  // namespace
