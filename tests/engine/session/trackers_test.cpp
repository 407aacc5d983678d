/*
 * Checks tracker announces in two ways: fixed reply bytes and URLs go straight through the parsing
 * functions, and live announces go over HTTP and UDP to servers on the loopback address. The small
 * helpers build requests and look for a loopback peer in an answer. The UDP cases run a client's
 * receive loop and an announcing coroutine on one io_context; the loop does not end by itself, so
 * a shared CancellationToken stops it once the announcing is over, and a time limit bounds the
 * run.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "engine/async/spawn.h"
#include "engine/trackers/trackers.h"
#include "engine/peer_wire/peer_wire.h"
#include "tests/engine/session/net_fixture.h"
#include "tests/engine/session/session_harness.h"
#include "tests/support/loopback_server.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace hv::engine;

namespace {

Id20 id_of(char c) { return Id20::from_bytes(std::string(20, c)); }

// The event is Started and bytes are still left, so the tracker sees a new downloader that listens
// on `port`.
AnnounceRequest request(const Id20& hash, char peer, std::uint16_t port) {
  AnnounceRequest r;
  r.info_hash = hash;
  r.peer_id = id_of(peer);
  r.port = port;
  r.left = 1000;
  r.event = AnnounceEvent::Started;
  return r;
}

// Matches the plain IPv4 form only: a v4-mapped IPv6 address would not compare equal to 127.0.0.1.
bool has_peer(const AnnounceResponse& r, std::uint16_t port) {
  for (auto& p : r.peers)
    if (p.port() == port && p.address() == asio::ip::make_address("127.0.0.1")) return true;
  return false;
}

}  // namespace

TEST(Trackers, HttpAnswers) {
  // The peers string holds two entries of six bytes, four of address and two of port in network
  // order: 0x1ae1 is 6881. The pieces are built with explicit lengths because they contain zero
  // bytes.
  std::string compact = "d8:completei2e10:incompletei1e8:intervali900e5:peers12:";
  compact += std::string("\x7f\x00\x00\x01\x1a\xe1", 6) + std::string("\x0a\x00\x00\x02\x00\x00", 6) + "e";
  auto r = parse_http_announce(compact);
  EXPECT_EQ(r.interval, std::chrono::seconds(900));
  EXPECT_EQ(r.seeders, 2u);
  ASSERT_EQ(r.peers.size(), 1u);  // port 0 dropped
  EXPECT_EQ(r.peers[0].port(), 6881);

  // The same answer with peers as a list of dictionaries. An entry whose address does not parse is
  // left out, and the rest of the answer still counts.
  auto listed = parse_http_announce("d8:intervali60e5:peersld2:ip9:127.0.0.24:porti7000eed2:ip3:bad4:porti1eeee");
  ASSERT_EQ(listed.peers.size(), 1u);
  EXPECT_EQ(listed.peers[0].address().to_string(), "127.0.0.2");

  // Refused in turn: a tracker's own failure, a list instead of a dictionary, an answer without an
  // interval, and text that is not bencode.
  for (const char* bad : {"d14:failure reason5:nope!e", "le", "d5:peers0:e", "garbage"}) EXPECT_THROW(parse_http_announce(bad), Error) << bad;
  try {
    parse_http_announce("d14:failure reason5:nope!e");
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "tracker error: nope!");
  }

  // The URL already has a query, so the parameters are joined with '&'. Of the hash bytes, 'a' and
  // '~' stay as they are, while 0x01, the space and '/' become %01, %20 and %2F.
  AnnounceRequest q = request(Id20::from_bytes(std::string("\x01 a~/", 5) + std::string(15, 'z')), 'p', 4240);
  EXPECT_EQ(http_announce_url("http://t/a?k=1", q).substr(0, 40), "http://t/a?k=1&info_hash=%01%20a~%2Fzzzz");

  EXPECT_EQ(udp_tracker_host_port("udp://tracker.example:6969/announce"), (std::pair<std::string, std::uint16_t>{"tracker.example", 6969}));
  EXPECT_EQ(udp_tracker_host_port("udp://[::1]:80").first, "::1");
  // In turn: another scheme, no port, port 0, a port above 65535, and an empty host.
  for (const char* bad : {"http://x:1", "udp://x", "udp://x:0", "udp://x:70000", "udp://:5"})
    EXPECT_THROW(udp_tracker_host_port(bad), Error) << bad;
}

namespace {
// Announces until the answer lists a peer on `port` (the seeder's first
// announce may still be on its way).
template <class Announce>
AnnounceResponse announce_until_listed(std::uint16_t port, Announce announce) {
  // At most 60 tries with half a second between them, about 30 s of waiting. The last answer is
  // returned even when the peer never showed up, so callers check it again with has_peer.
  AnnounceResponse r;
  for (int i = 0; i < 60; ++i) {
    r = announce();
    if (has_peer(r, port)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return r;
}
}  // namespace

// Both announce paths against a real tracker: each finds a libtorrent
// seeder that announced itself there, and the seeder answers our handshake.
// Announces come many minutes apart: the connection is not kept, so a
// tracker that hangs up leaves nothing half closed on our side.
TEST(Trackers, HttpAnnounceLeavesNoConnectionOpen) {
  // Declared before the server, so it outlives the handler that holds it by reference. The handler
  // may run only once, since a second set_value would throw.
  std::promise<bool> closed;
  auto hung_up = closed.get_future();
  hv::test::LoopbackServer server([&](const hv::test::HttpRequest&, hv::test::Conn& c) {
    c.respond(200, "d8:intervali900e5:peers0:e");
    closed.set_value(c.wait_closed(std::chrono::seconds(20)));
  });
  hv::http::Client client;
  auto r = http_announce(client, server.url("/announce"), request(id_of('h'), 'p', 6881));
  EXPECT_EQ(r.interval, std::chrono::seconds(900));
  // The client is still in scope here, so the hang-up the server saw came from the announce itself
  // and not from the client's destruction.
  EXPECT_TRUE(hung_up.get());
}

TEST(TrackersNet, AnnouncesFindSeederThroughOpentracker) {
  // The port is picked first because seeder and tracker need each other: the seeder's torrent
  // carries the tracker's URL, and the tracker's whitelist carries the seeder's hash.
  const auto tport = hv::test::free_tcp_udp_port();
  const std::string http = "http://127.0.0.1:" + std::to_string(tport) + "/announce";
  const std::string udp = "udp://127.0.0.1:" + std::to_string(tport);
  hv::test::TrackedSeeder seeder(256 * 1024, 16384, {http});
  hv::test::OpenTracker tracker({seeder.info_hash()}, tport);
  ASSERT_TRUE(tracker.ready());
  ASSERT_TRUE(seeder.start());

  hv::http::Client client;
  auto req = request(seeder.info_hash(), 'h', 40001);
  auto got = announce_until_listed(seeder.port(), [&] { return http_announce(client, http, req); });
  ASSERT_TRUE(has_peer(got, seeder.port()));
  EXPECT_GT(got.interval.count(), 0);
  EXPECT_GE(got.seeders.value_or(0), 1u);

  // A hash outside the whitelist is refused with the tracker's own reason.
  try {
    http_announce(client, http, request(id_of('x'), 'h', 40001));
    ADD_FAILURE() << "announce of an unlisted hash succeeded";
  } catch (const Error& e) {
    EXPECT_NE(e.chain().find("tracker error: "), std::string::npos) << e.chain();
  }

  asio::io_context io;
  // Bound to the IPv6 wildcard with dual stack, so that this one socket can also talk to the
  // tracker at 127.0.0.1.
  auto sock = udp_socket_bind_dualstack(io.get_executor(), {asio::ip::address_v6::any(), 0}, BindOpts{.device = std::nullopt, .request_dualstack = true});
  auto udp_client = std::make_shared<UdpTrackerClient>(std::move(sock));
  CancellationToken token;
  spawn_named(io.get_executor(), "udp_tracker", token, udp_client->run());
  std::optional<AnnounceResponse> udp_got;
  std::exception_ptr udp_err;
  // Success cancels the token inside the coroutine. An exception skips that line, so the
  // completion handler cancels too; otherwise the receive loop would keep the context busy until
  // the time limit.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = request(seeder.info_hash(), 'u', 40002);
    for (int i = 0; i < 60; ++i) {
      udp_got = co_await udp_client->announce_url(udp, r);
      if (has_peer(*udp_got, seeder.port()) && has_peer(*udp_got, 40001)) break;
      co_await sleep_for(std::chrono::milliseconds(500));
    }
    token.cancel();
  }, [&](std::exception_ptr e) { udp_err = e; token.cancel(); });
  io.run_for(std::chrono::seconds(60));
  // The error was stored on the way out of the event loop and is thrown again here, where the test
  // reports it.
  if (udp_err) std::rethrow_exception(udp_err);
  ASSERT_TRUE(udp_got);
  EXPECT_TRUE(has_peer(*udp_got, seeder.port()));
  EXPECT_TRUE(has_peer(*udp_got, 40001));  // the HTTP announce above, over the other path
  EXPECT_GE(udp_got->seeders.value_or(0), 1u);

  // The listed address is the seeder: it answers for the torrent.
  asio::io_context cio;
  asio::ip::tcp::socket s(cio);
  s.connect({asio::ip::make_address("127.0.0.1"), seeder.port()});
  auto hs = wire::serialize_handshake(seeder.info_hash(), id_of('h'));
  asio::write(s, asio::buffer(hs));
  std::array<std::uint8_t, wire::kHandshakeLength> back{};
  asio::read(s, asio::buffer(back));
  auto theirs = wire::deserialize_handshake(back);
  EXPECT_EQ(theirs.info_hash, seeder.info_hash());
}

// A socket error (here the ICMP answer to a datagram sent to a closed port)
// is logged, and the receive loop goes on: the next announce is answered.
TEST(TrackersNet, UdpReceiveLoopSurvivesSocketErrors) {
  const auto tport = hv::test::free_tcp_udp_port();
  hv::test::OpenTracker tracker({id_of('w')}, tport);
  ASSERT_TRUE(tracker.ready());
  const std::string udp = "udp://127.0.0.1:" + std::to_string(tport);
  asio::io_context io;
  auto sock = udp_socket_bind_dualstack(io.get_executor(), {asio::ip::address_v6::any(), 0},
                                        BindOpts{.device = std::nullopt, .request_dualstack = true});
  // Taken before the socket moves into the client; the move keeps the descriptor, so errors can
  // still be provoked on it.
  const int fd = sock.socket().native_handle();
  auto client = std::make_shared<UdpTrackerClient>(std::move(sock));
  CancellationToken token;
  spawn_named(io.get_executor(), "udp_tracker", token, client->run());
  hv::test::StderrCapture err;
  std::string outcome = "no announce";
  auto logged = [&] { return err.count("error receiving from udp trackers"); };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Three errors in a row, each waited for until it is logged.
    for (std::size_t round = 0; round < 3; ++round) {
      hv::test::provoke_receive_error(fd);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The count of logged errors is cumulative, so round 0 waits for one line, round 1 for two
      // and round 2 for three. Sleeping in the coroutine lets the receive loop run meanwhile.
      while (logged() <= round && std::chrono::steady_clock::now() < end)
        co_await sleep_for(std::chrono::milliseconds(20));
      hv::test::disconnect_udp(fd);
      if (logged() <= round) {
        outcome = "no receive error logged in round " + std::to_string(round);
        break;
      }
    }
    // The starting text is unchanged only when each round saw its error logged, so a failed round
    // keeps its own message and no announce is made.
    if (outcome == "no announce") {
      try {
        co_await client->announce_url(udp, request(id_of('w'), 'u', 40003));
        outcome = "answered";
      } catch (const Error& e) {
        outcome = e.chain();
      }
    }
    token.cancel();
  }, [&](std::exception_ptr) { token.cancel(); });
  io.run_for(std::chrono::seconds(60));
  err.restore();
  EXPECT_EQ(outcome, "answered") << err.text();
}

