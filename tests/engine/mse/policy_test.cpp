// Outgoing policy with its plaintext redial against peers on loopback, and
// the cap on incoming handshakes.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "engine/mse/policy.h"
#include "tests/engine/mse/test_util.h"

namespace hv::mse::test {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Runs mse_open_outgoing against a loopback Server that plays a list of Peer behaviours, one per
// accepted connection, and separately checks the counting of IncomingHandshakeLimiter. In a table
// row, open() and Server::serve() share an io_context and run side by side. open() counts dials
// and sorts failures into an Outcome, while the Server records what it received. The length of the
// peer list fixes how many connections can succeed, since the acceptor closes when the last one is
// taken.
const InfoHash kTorrent = hash_of(0x42);

// Silent accepts and sends nothing, which leaves the client to its io timeout. ReadPlaintext takes
// one 68-byte handshake and then ends the connection.
enum class Peer { AnswerPlaintext, CloseAtOnce, Silent, ReadPlaintext, Responder };

struct Server {
  explicit Server(asio::io_context& ctx) : acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  tcp::acceptor acceptor;
  std::vector<std::vector<std::uint8_t>> first_bytes;  // per connection, what arrived first
  std::optional<IncomingHandshake> responded;

  // Peers are served one after another. A redial that arrives while the previous peer is finishing
  // waits in the listen backlog.
  asio::awaitable<void> serve(std::vector<Peer> peers) {
    for (std::size_t n = 0; n < peers.size(); ++n) {
      tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
      if (n + 1 == peers.size()) acceptor.close();  // later dials are refused
      // Added before the peer runs, so back() belongs to the current connection and stays empty if
      // nothing is recorded.
      first_bytes.emplace_back();
      co_await run_peer(s, peers[n]);
    }
  }

  asio::awaitable<void> run_peer(tcp::socket& s, Peer peer) {
    std::vector<std::uint8_t> buf(4096);
    // Keeps the connection open until the client ends it. as_tuple delivers the error as a value;
    // thrown, it would leave serve before the next peer is accepted.
    auto drain = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
    };
    switch (peer) {
      case Peer::AnswerPlaintext: {
        // A single read is enough, as any first bytes count here.
        const std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
        first_bytes.back().assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        const Handshake h = make_handshake(kTorrent, 'B');
        co_await write_bytes(s, {h.begin(), h.end()});
        // Reading on instead of closing matters: a close with unread input can reset the
        // connection and lose the answer just sent.
        co_await drain();
        break;
      }
      case Peer::CloseAtOnce:
        s.close();
        break;
      case Peer::Silent:
        co_await drain();
        break;
      case Peer::ReadPlaintext:
        // Reads exactly one handshake, so the test can compare it whole. If the client ends early,
        // this throws and serve stops.
        first_bytes.back() = co_await read_n(s, 68);
        break;
      case Peer::Responder: {
        static const InfoHash torrents[] = {kTorrent};
        static const SkeyTable table = SkeyTable::build(torrents);
        SeededRandom rng(4);
        // Kept in the Server so the test can check that the client's handshake arrived through the
        // encrypted exchange.
        responded = co_await mse_handshake_incoming(s, MsePolicy::Forced, table, 10s, rng, "test");
        break;
      }
    }
  }
};

// `kind` is filled for engine errors alone; a failed connect leaves it empty and is told by its
// text.
struct Outcome {
  int dials = 0;
  bool encrypted = false;
  std::string error;
  std::optional<hv::engine::EngineErrorKind> kind;
};

asio::awaitable<Outcome> open(tcp::endpoint to, MsePolicy policy, std::chrono::milliseconds io_timeout) {
  Outcome out;
  auto dial = [&out, to]() -> asio::awaitable<tcp::socket> {
    // Counted before the connect, so a refused redial still makes two.
    ++out.dials;
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(to, asio::use_awaitable);
    co_return s;
  };
  SeededRandom rng(8);
  try {
    auto conn = co_await mse_open_outgoing(dial, policy, kTorrent, make_handshake(kTorrent, 'A'),
                                           OutgoingTimeouts{.connect = 5s, .io = io_timeout}, rng, "127.0.0.1");
    out.encrypted = conn.encrypted;
    // Holds the library's own count of dials against the one kept here.
    EXPECT_EQ(conn.dials, out.dials);
  } catch (const hv::engine::EngineError& e) {
    out.error = e.what();
    out.kind = e.kind();
  } catch (const boost::system::system_error& e) {
    // A refused connection ends up here, with the system's message behind the prefix.
    out.error = "dial: " + e.code().message();
  }
  co_return out;
}

TEST(OutgoingPolicy, EncryptionFirstWithPlaintextRedialWhereAllowed) {
  const Handshake ours = make_handshake(kTorrent, 'A');
  const std::vector<std::uint8_t> plain(ours.begin(), ours.end());
  // Built from the system's own message, so the expected text follows the platform's wording.
  const std::string refused = "dial: " + boost::system::error_code(asio::error::connection_refused).message();
  const struct Case {
    const char* name;
    MsePolicy policy;
    std::vector<Peer> peers;
    int dials;
    bool encrypted;
    std::optional<hv::engine::EngineErrorKind> failure;
    std::string error;
  } cases[] = {
      {"disabled writes plaintext at once", MsePolicy::Disabled, {Peer::ReadPlaintext}, 1, false, {}, ""},
      {"preferred, encrypted", MsePolicy::Preferred, {Peer::Responder}, 1, true, {}, ""},
      {"forced, encrypted", MsePolicy::Forced, {Peer::Responder}, 1, true, {}, ""},
      {"preferred, plaintext answer", MsePolicy::Preferred, {Peer::AnswerPlaintext, Peer::ReadPlaintext}, 2, false, {}, ""},
      {"preferred, peer hangs up", MsePolicy::Preferred, {Peer::CloseAtOnce, Peer::ReadPlaintext}, 2, false, {}, ""},
      {"preferred, silent peer", MsePolicy::Preferred, {Peer::Silent, Peer::ReadPlaintext}, 2, false, {}, ""},
      {"forced, plaintext answer", MsePolicy::Forced, {Peer::AnswerPlaintext}, 1, false, hv::engine::EngineErrorKind::MseForced, ""},
      {"forced, peer hangs up", MsePolicy::Forced, {Peer::CloseAtOnce}, 1, false, hv::engine::EngineErrorKind::MseForced, ""},
      {"forced, silent peer", MsePolicy::Forced, {Peer::Silent}, 1, false, hv::engine::EngineErrorKind::MseForced, ""},
      {"redial refused: the dial's error", MsePolicy::Preferred, {Peer::AnswerPlaintext}, 2, false, {}, refused},
  };
  for (const Case& c : cases) {
    asio::io_context ctx;
    Server server(ctx);
    const tcp::endpoint to = server.acceptor.local_endpoint();
    // 300ms is long enough for a loopback exchange and keeps the silent rows short.
    auto [fo, fs] = run_all(ctx, open(to, c.policy, 300ms), server.serve(c.peers));
    const Outcome o = fo.get();
    EXPECT_EQ(o.dials, c.dials) << c.name;
    EXPECT_EQ(o.encrypted, c.encrypted) << c.name;
    EXPECT_EQ(o.kind, c.failure) << c.name << " " << o.error;
    if (!c.error.empty()) {
      EXPECT_EQ(o.error, c.error) << c.name;
    }
    // Rows that end in an error have no open connection whose handshake could be checked.
    if (c.failure || !c.error.empty()) continue;
    EXPECT_EQ(o.error, "") << c.name;
    if (c.encrypted) {
      ASSERT_TRUE(server.responded) << c.name;
      EXPECT_EQ(server.responded->handshake, ours) << c.name;
    } else {
      // The last connection saw our plaintext handshake first.
      EXPECT_EQ(server.first_bytes.back(), plain) << c.name;
    }
  }
}

TEST(IncomingHandshakeLimiter, CapsInTotalAndPerAddress) {
  // Three slots in total, two per address.
  IncomingHandshakeLimiter limiter(3, 2);
  const auto a = asio::ip::make_address("10.0.0.1"), a_mapped = asio::ip::make_address("::ffff:10.0.0.1"),
             b = asio::ip::make_address("10.0.0.2"), c = asio::ip::make_address("2001:db8::1");
  auto p1 = limiter.try_acquire(a);
  // The IPv4-mapped IPv6 form has to count as the same address, or a peer could double its share
  // by switching form.
  auto p2 = limiter.try_acquire(a_mapped);  // the same peer
  EXPECT_TRUE(p1 && p2);
  EXPECT_FALSE(limiter.try_acquire(a)) << "per-address cap";
  auto p3 = limiter.try_acquire(b);
  EXPECT_TRUE(p3);
  // This address holds no slot yet, so the refusal comes from the total: two for the first address
  // and one for the second.
  EXPECT_FALSE(limiter.try_acquire(c)) << "total cap";
  // Still three, so the refused attempts took nothing.
  EXPECT_EQ(limiter.in_use(), 3u);
  // Letting go of a permit frees its slot at once.
  p1.reset();
  EXPECT_EQ(limiter.in_use(), 2u);
  auto p4 = limiter.try_acquire(c);
  EXPECT_TRUE(p4);
  // The first address now holds one slot, below its cap of two, but the new holder has brought the
  // total back to three.
  EXPECT_FALSE(limiter.try_acquire(a_mapped)) << "total cap again";
  p2.reset();
  p3.reset();
  // One slot remains in use, and the first address holds none, so both counts must have gone down
  // for this to succeed.
  EXPECT_TRUE(limiter.try_acquire(a)) << "freed";
}

}  // namespace
}  // namespace hv::mse::test
