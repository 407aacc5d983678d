// Accepted connections as the session checks them: the failure text of each
// refusal, plaintext and encrypted peers handed to their torrent, and the
// cap on handshakes at once, from one address and in all.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <list>

#include "engine/live_torrent/live_torrent.h"
#include "engine/managed_torrent/managed_torrent.h"
#include "engine/mse/handshake.h"
#include "engine/peer_wire/peer_wire.h"
#include "engine/session/add.h"
#include "engine/session/incoming.h"
#include "engine/session/ops.h"
#include "engine/session/session.h"
#include "tests/engine/session/net_fixture.h"
#include "tests/engine/session/session_harness.h"

namespace {

using namespace std::chrono_literals;
using namespace hv::engine;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr const char* kDeadTracker = "http://127.0.0.1:9/announce";

// Polls `cond` on the calling thread every 10 ms, so `cond` must be able to read state that the
// runtime's threads change. Even a zero limit gets one evaluation.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts.
  return cond();
}

// Dials from `from` and sends one byte that is no plaintext handshake: the
// listener takes it for the start of an encrypted one and waits for more.
tcp::socket stall(asio::io_context& io, const char* from, std::uint16_t port) {
  // The caller must keep the returned socket: its destructor closes the connection and so ends the
  // stall.
  tcp::socket s(io);
  s.open(tcp::v4());
  // Binding before connecting sets the source address the listener will see; port 0 leaves the
  // port to the kernel.
  s.bind({asio::ip::make_address(from), 0});
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  // A plaintext handshake opens with its length byte, 19 (0x13), so 0x42 rules one out at the
  // first byte.
  const std::uint8_t b = 0x42;
  asio::write(s, asio::buffer(&b, 1));
  return s;
}

// The other end closed the connection within `limit`.
bool closed_by_peer(tcp::socket& s, std::chrono::milliseconds limit) {
  pollfd p{s.native_handle(), POLLIN, 0};
  // A timeout or a failed poll counts as still open. With a limit of 0 ms this is an immediate
  // check.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  // Readable can mean data or the end of the stream: `recv` gives 1 for data, which is not a
  // close, 0 for an orderly close and -1 for a reset.
  return ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT) <= 0;
}

// How the peer side of one checked connection behaves.
using Client = std::function<asio::awaitable<void>(tcp::socket&)>;

// Stops the session when the test ends, however it ends.
struct SessionStop {
  // Declare it after the runtime and the session: locals are destroyed in reverse order, so the
  // runtime is still there to run the stop.
  hv::test::Runtime& rt;
  std::shared_ptr<TorrentSession> s;
  ~SessionStop() { rt.run(session_stop(s)); }
};

// The returned coroutine reads the copied hash and id from the closure, not from its own frame, so
// the `Client` object must outlive the coroutine.
Client plaintext(Id20 hash, Id20 peer_id) {
  return [=](tcp::socket& s) -> asio::awaitable<void> {
    const auto hs = wire::serialize_handshake(hash, peer_id);
    co_await asio::async_write(s, asio::buffer(hs), asio::use_awaitable);
  };
}

// The torrent's hash serves both as the key of the encryption and inside the handshake sent with
// it. An unknown hash is therefore refused at the encryption step, with another text than the
// plaintext lookup gives.
Client encrypted(Id20 hash, Id20 peer_id) {
  return [=](tcp::socket& s) -> asio::awaitable<void> {
    co_await hv::mse::mse_handshake_outgoing(s, hash.bytes, wire::serialize_handshake(hash, peer_id),
                                             hv::mse::system_random());
  };
}

// Plays `client` from `from` against the session's check of the accepted
// end; the check's error chain, "" when the peer was handed to its torrent.
// The client keeps its end open a while so the check is never cut short.
asio::awaitable<std::string> check_one(std::shared_ptr<TorrentSession> s, const char* from, Client client) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto sock = std::make_shared<tcp::socket>(ex);
  sock->open(tcp::v4());
  sock->bind({asio::ip::make_address(from), 0});
  // Connecting before accepting does not deadlock: the acceptor already listens, so the kernel
  // completes the connection and queues it.
  co_await sock->async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
  // Read before `accepted` is moved into the stream, since the moved-from socket no longer has a
  // remote end.
  const tcp::endpoint remote = accepted.remote_endpoint();
  // Socket and client are parameters rather than captures, so they live in the coroutine's frame.
  // It may still be waiting on its timer after `check_one` has returned and this lambda is gone.
  auto peer = [](std::shared_ptr<tcp::socket> sock, Client client) -> asio::awaitable<void> {
    try {
      co_await client(*sock);
      asio::steady_timer t(sock->get_executor(), 10s);
      co_await t.async_wait(asio::use_awaitable);
    } catch (const std::exception&) {
    }
  };
  asio::co_spawn(ex, peer(sock, std::move(client)), asio::detached);
  try {
    co_await session_check_incoming_connection(s, remote, PeerStream(ConnectionKind::Tcp, std::move(accepted)));
  } catch (const Error& e) {
    // Closing breaks off a client still in the middle of its handshake; the exception this raises
    // there is swallowed by the peer coroutine.
    sock->close();
    co_return e.chain();
  }
  sock->close();
  co_return std::string();
}

// One session with a live and a paused torrent serves all cases. Each case sets its own policy and
// allow list, while the counters checked at the end add up over the whole table.
TEST(IncomingCheck, RefusalTextsAndPeersHandedToTheirTorrent) {
  hv::test::TrackedSeeder live_src(40 * 1024, 16384, {kDeadTracker}), paused_src(20 * 1024, 16384, {kDeadTracker});
  hv::test::Runtime rt(2);
  hv::test::TempDir out;
  auto o = hv::test::loopback_options();
  o.encryption = hv::mse::MsePolicy::Preferred;
  auto s = rt.run(session_new(out.path(), o));
  SessionStop stop{rt, s};
  auto live = rt.run(session_add_torrent(s, TorrentAddSource::bytes(live_src.torrent_bytes())));
  TorrentAddOptions paused;
  paused.paused = true;
  paused.sub_folder = "paused";
  auto idle = rt.run(session_add_torrent(s, TorrentAddSource::bytes(paused_src.torrent_bytes()), paused));
  // Without this wait the cases aimed at the first torrent could meet it before it is live and be
  // refused for that instead.
  ASSERT_TRUE(wait_until([&] { return live.torrent->live() != nullptr; }));
  // Only 127.0.0.9 is blocked; only 127.0.0.1 and 127.0.0.9 are allowed.
  s->block_list = IpRanges({{0x7f000009, 0x7f000009}}, {});

  const Id20 hash = live_src.info_hash(), stranger = Id20::from_bytes(std::string(20, 's'));
  // Twenty bytes of 0x99 print as forty nines in hex, which is the text the unknown torrent case
  // expects.
  const Id20 unknown = Id20::from_bytes(std::string(20, '\x99'));
  const struct Case {
    const char* name;
    hv::mse::MsePolicy policy;
    bool allow_list;
    const char* from;
    Client client;
    std::string error;  // a prefix of the error chain; "" for success
  } cases[] = {
      {"block list", hv::mse::MsePolicy::Preferred, false, "127.0.0.9", plaintext(hash, stranger),
       "Incoming ip 127.0.0.9 is in blocklist"},
      {"allow list", hv::mse::MsePolicy::Preferred, true, "127.0.0.3", plaintext(hash, stranger),
       "Incoming ip 127.0.0.3 is not in allowlist"},
      {"ourselves", hv::mse::MsePolicy::Preferred, false, "127.0.0.1", plaintext(hash, s->peer_id),
       "seems like we are connecting to ourselves, ignoring"},
      {"unknown torrent", hv::mse::MsePolicy::Preferred, false, "127.0.0.1", plaintext(unknown, stranger),
       "didn't find a matching torrent " + std::string(40, '9')},
      {"paused torrent", hv::mse::MsePolicy::Preferred, false, "127.0.0.1", plaintext(paused_src.info_hash(), stranger),
       "torrent " + std::to_string(idle.id) + " is not live, ignoring connection"},
      {"forced refuses plaintext", hv::mse::MsePolicy::Forced, false, "127.0.0.1", plaintext(hash, stranger),
       "MSE is forced, rejecting plaintext connection from 127.0.0.1:"},
      {"encrypted, unknown torrent", hv::mse::MsePolicy::Preferred, false, "127.0.0.1", encrypted(unknown, stranger),
       "MSE unknown info hash in SKEY"},
      {"disabled reads an encrypted opening as a handshake", hv::mse::MsePolicy::Disabled, false, "127.0.0.1",
       encrypted(hash, stranger), "error reading handshake"},
      {"plaintext", hv::mse::MsePolicy::Preferred, true, "127.0.0.1", plaintext(hash, stranger), ""},
      {"encrypted", hv::mse::MsePolicy::Preferred, false, "127.0.0.1", encrypted(hash, stranger), ""},
      {"forced, encrypted", hv::mse::MsePolicy::Forced, false, "127.0.0.1", encrypted(hash, stranger), ""},
  };
  for (const Case& c : cases) {
    s->mse_policy = c.policy;
    s->allow_list.reset();
    if (c.allow_list) s->allow_list = IpRanges({{0x7f000001, 0x7f000001}, {0x7f000009, 0x7f000009}}, {});
    const std::string error = rt.run(check_one(s, c.from, c.client));
    // Success needs a comparison of the whole text: any error starts with the empty prefix, so the
    // check below would pass on every failure.
    if (c.error.empty())
      EXPECT_EQ(error, "") << c.name;
    else
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
  }
  // The block list and allow list cases make two; refusals for other reasons leave this counter
  // alone.
  EXPECT_EQ(s->stats->blocked_incoming.load(), 2u);
  // The three accepted peers reached the live torrent's table.
  std::uint64_t incoming = 0;
  // Plaintext, encrypted and forced encrypted give three. Summing the counters, not the entries,
  // keeps the result independent of how the table groups the peers.
  live.torrent->live()->peers().for_each([&](auto& e) { incoming += e.counters->incoming_connections; });
  EXPECT_EQ(incoming, 3u);
}

// Fills the limiter one stalled connection at a time, first to the cap of one address and then to
// the total, and probes each cap with one connection more.
TEST(IncomingCap, StalledHandshakesHoldTheirPlacesPerAddressAndInAll) {
  hv::test::Runtime rt(2);
  hv::test::TempDir out;
  auto o = hv::test::loopback_options();
  o.listen = hv::test::listen_on("127.0.0.1");
  o.encryption = hv::mse::MsePolicy::Preferred;
  // Long enough that no stalled handshake times out during the test.
  o.connect = ConnectOptions{.peer_options = PeerConnectionSettings{.io_timeout = 120s}};
  auto s = rt.run(session_new(out.path(), o));
  SessionStop stop{rt, s};
  ASSERT_TRUE(s->listen_addr);
  const auto port = s->listen_addr->port();
  auto& cap = s->incoming_handshakes;
  const std::size_t per_address = hv::mse::IncomingHandshakeLimiter::kDefaultPerAddress;
  const std::size_t total = hv::mse::IncomingHandshakeLimiter::kDefaultTotal;
  // The fill below gives every address its full share; with a remainder the last address would be
  // only partly used.
  ASSERT_EQ(total % per_address, 0u);

  // Never run: the client side uses blocking calls only.
  asio::io_context io;
  std::list<tcp::socket> held;
  // Returns once the limiter counts exactly as many places as there are held sockets, so each
  // connection has its place before the next one dials.
  auto hold = [&](const std::string& from) {
    held.push_back(stall(io, from.c_str(), port));
    const auto want = held.size();
    return wait_until([&] { return cap.in_use() == want; });
  };
  for (std::size_t n = 0; n < per_address; ++n) ASSERT_TRUE(hold("127.0.0.1")) << n;
  {
    // Kept out of `held`, so that the list's size still matches the places in use after the
    // refusal.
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
  // Removing the closed socket keeps the size in step, so the next `hold` waits for exactly
  // `total` places.
  held.pop_front();
  // The listener notices the close in its own time; dialling earlier could still meet a full
  // limiter.
  ASSERT_TRUE(wait_until([&] { return cap.in_use() == total - 1; }));
  EXPECT_TRUE(hold(fresh));
  // Leaves the listener 200 ms in which a late refusal would show.
  EXPECT_FALSE(closed_by_peer(held.back(), 200ms));
}

}  // namespace
