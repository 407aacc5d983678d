// The uTP codec, LEDBAT's arithmetic, and connections between two of our own
// sockets on loopback.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/stream_connect/stream_connect.h"
#include "engine/utp/ledbat.h"
#include "engine/utp/packet.h"
#include "tests/engine/utp/utp_support.h"
#include "tests/support/own_network.h"

using namespace hv::engine;
using namespace hv::engine::utp;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
// Before any thread. The race cases need a TCP port nobody listens on beside
// a UDP port of ours, and in the machine's namespace another test may hold
// that TCP port.
const bool in_own_network = hv::test::own_network();

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
}  // namespace

TEST(UtpPacket, RoundTripAndTheWireLayout) {
  Header h;
  h.type = PacketType::State;
  h.connection_id = 0x1234;
  h.timestamp_us = 0x01020304;
  h.timestamp_diff_us = 0x05060708;
  h.wnd_size = 0x0a0b0c0d;
  h.seq_nr = 0xfffe;
  h.ack_nr = 7;
  const auto sack = bytes({0x05});  // ack + 2 and ack + 4
  const auto payload = bytes({});
  std::vector<std::uint8_t> out;
  encode_packet(h, sack, payload, out);
  // The header of BEP 29, then the extension padded to four bytes.
  const auto want = bytes({0x21, 1, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8, 0x0a, 0x0b, 0x0c, 0x0d, 0xff, 0xfe, 0, 7,
                           0, 4, 0x05, 0, 0, 0});
  EXPECT_EQ(out, want);
  auto p = decode_packet(out);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.type, PacketType::State);
  EXPECT_EQ(p->header.connection_id, 0x1234);
  EXPECT_EQ(p->header.seq_nr, 0xfffe);
  EXPECT_EQ(p->header.wnd_size, 0x0a0b0c0du);
  EXPECT_TRUE(sack_has(p->sack, 0));
  EXPECT_FALSE(sack_has(p->sack, 1));
  EXPECT_TRUE(sack_has(p->sack, 2));
  EXPECT_FALSE(sack_has(p->sack, 40));

  h.type = PacketType::Data;
  encode_packet(h, {}, bytes({9, 8, 7}), out);
  p = decode_packet(out);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::vector<std::uint8_t>(p->payload.begin(), p->payload.end()), bytes({9, 8, 7}));
  EXPECT_TRUE(seq_less(0xfffe, 3));
  EXPECT_FALSE(seq_less(3, 0xfffe));
}

TEST(UtpPacket, MalformedDatagramsAreRefused) {
  std::vector<std::uint8_t> good;
  encode_packet(Header{}, {}, {}, good);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  const std::vector<Case> cases = {
      {"shorter than a header", [](auto& d) { d.resize(19); }},
      {"version 2", [](auto& d) { d[0] = 0x02; }},
      {"type 5", [](auto& d) { d[0] = 0x51; }},
      {"extension past the end", [](auto& d) {
         d[1] = 1;
         d.insert(d.end(), {0, 8, 1, 2});
       }},
      {"empty selective ACK", [](auto& d) {
         d[1] = 1;
         d.insert(d.end(), {0, 0});
       }},
      {"extension header cut short", [](auto& d) {
         d[1] = 2;
         d.push_back(0);
       }},
  };
  EXPECT_TRUE(decode_packet(good));
  for (const auto& c : cases) {
    auto d = good;
    c.spoil(d);
    EXPECT_FALSE(decode_packet(d)) << c.name;
  }
  // An unknown extension is skipped.
  auto d = good;
  d[1] = 9;
  d.insert(d.end(), {0, 2, 0xaa, 0xbb, 0x42});
  d[0] = 0x01;
  auto p = decode_packet(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->payload.size(), 1u);
}

TEST(UtpLedbat, WindowFollowsTheQueuingDelay) {
  constexpr std::uint32_t kPacket = 1000;
  Micros now = 0;
  Ledbat cc(kPacket);
  // Slow start ends once the queue passes half the target.
  cc.on_delay_sample(50'000, now);  // the base
  for (int i = 0; i < 10; ++i) cc.on_ack(kPacket, cc.window());
  EXPECT_TRUE(cc.in_slow_start());
  cc.on_delay_sample(50'000 + 80'000, now);
  EXPECT_EQ(cc.queuing_delay(), 80'000);
  cc.on_ack(kPacket, cc.window());
  EXPECT_FALSE(cc.in_slow_start());

  // Below the target the window grows, above it shrinks, by at most 3000
  // bytes for a window's worth of acks.
  cc.on_delay_sample(50'000 + 20'000, now);
  const auto w0 = cc.window();
  for (std::uint32_t acked = 0; acked < w0; acked += kPacket) cc.on_ack(kPacket, cc.window());
  const auto w1 = cc.window();
  EXPECT_GT(w1, w0);
  EXPECT_LE(w1, w0 + kMaxCwndIncreaseBytesPerRtt);
  cc.on_delay_sample(50'000 + 200'000, now);
  for (std::uint32_t acked = 0; acked < w1; acked += kPacket) cc.on_ack(kPacket, cc.window());
  EXPECT_LT(cc.window(), w1);

  // A loss halves, once per round trip; a time-out leaves one packet.
  const auto before = cc.window();
  cc.on_loss(now, 10'000);
  EXPECT_EQ(cc.window(), std::max(kPacket, before / 2));
  cc.on_loss(now + 5'000, 10'000);
  EXPECT_EQ(cc.window(), std::max(kPacket, before / 2));
  cc.on_timeout();
  EXPECT_EQ(cc.window(), kPacket);

  // The base is the lowest of the last two minutes: a lower clock offset
  // of three minutes ago is forgotten.
  Ledbat b(kPacket);
  b.on_delay_sample(10'000, 0);
  b.on_delay_sample(30'000, 61'000'000);
  EXPECT_EQ(b.queuing_delay(), 20'000);
  b.on_delay_sample(30'000, 122'000'000);
  b.on_delay_sample(30'000, 183'000'000);
  EXPECT_EQ(b.queuing_delay(), 0);
  // Timestamps wrap at 32 bits.
  Ledbat w(kPacket);
  w.on_delay_sample(0xffffff00u, 0);
  w.on_delay_sample(0x00000100u, 1);
  EXPECT_EQ(w.queuing_delay(), 0x200);

  RttEstimator rtt;
  EXPECT_EQ(rtt.timeout(), 1'000'000);
  rtt.sample(20'000);
  EXPECT_EQ(rtt.timeout(), 500'000);
  for (int i = 0; i < 50; ++i) rtt.sample(i % 2 ? 400'000 : 100'000);
  EXPECT_GT(rtt.timeout(), 500'000);
}

TEST(UtpSocket, TransfersBothWaysAndEndsWithFin) {
  hv::test::Runtime rt(3);
  auto a = hv::test::utp_socket_on(rt, "127.0.0.1");
  auto b = hv::test::utp_socket_on(rt, "::");
  const auto to_b = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), b->local_addr().port());
  auto up = std::make_shared<const std::vector<std::uint8_t>>(hv::test::random_bytes(6 << 20, 1));
  auto down = std::make_shared<const std::vector<std::uint8_t>>(hv::test::random_bytes(3 << 20, 2));

  auto accepting = [](std::shared_ptr<Socket> b, std::shared_ptr<const std::vector<std::uint8_t>> data)
      -> asio::awaitable<std::vector<std::uint8_t>> {
    auto [s, from] = co_await b->accept();
    EXPECT_EQ(from.address(), asio::ip::make_address("127.0.0.1"));
    co_return co_await hv::test::exchange(std::make_shared<Stream>(std::move(s)), data);
  };
  auto dialling = [](std::shared_ptr<Socket> a, asio::ip::udp::endpoint to,
                     std::shared_ptr<const std::vector<std::uint8_t>> data) -> asio::awaitable<std::vector<std::uint8_t>> {
    auto s = std::make_shared<Stream>(co_await a->connect(to));
    co_return co_await hv::test::exchange(s, data);
  };
  auto run = [](auto both) -> asio::awaitable<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> {
    auto r = co_await std::move(both);
    co_return std::pair{std::move(std::get<0>(r)), std::move(std::get<1>(r))};
  };
  auto [at_b, at_a] = rt.run(on_strand(run(accepting(b, down) && dialling(a, to_b, up))), std::chrono::seconds(60));
  EXPECT_TRUE(at_b == *up) << at_b.size();
  EXPECT_TRUE(at_a == *down) << at_a.size();
  // Both sides let go once the FINs are acknowledged.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((a->connection_count() || b->connection_count()) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(a->connection_count(), 0u);
  EXPECT_EQ(b->connection_count(), 0u);
  a->close();
  b->close();
}

TEST(UtpSocket, RefusalsTimeOutsAndCancelledReads) {
  hv::test::Runtime rt(2);
  SocketOptions none;
  none.accept_queue = 0;
  auto a = hv::test::utp_socket_on(rt, "127.0.0.1");
  auto full = hv::test::utp_socket_on(rt, "127.0.0.1", none);
  auto b = hv::test::utp_socket_on(rt, "127.0.0.1");
  asio::ip::udp::socket silent(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
  auto ep = [](std::uint16_t port) { return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port); };

  auto connect_error = [&](asio::ip::udp::endpoint to) -> asio::awaitable<boost::system::error_code> {
    try {
      co_await a->connect(to);
    } catch (const boost::system::system_error& e) {
      co_return e.code();
    }
    co_return boost::system::error_code{};
  };
  // A socket that takes no more connections answers with a reset.
  EXPECT_EQ(rt.run(connect_error(ep(full->local_addr().port()))), asio::error::connection_refused);
  // Nobody answers: three SYNs, then the time-out.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.run(connect_error(ep(silent.local_endpoint().port()))), asio::error::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  // A read cut short by a deadline takes nothing; the next read gets the bytes.
  auto cancelled = [&]() -> asio::awaitable<std::string> {
    auto accepted = [&]() -> asio::awaitable<Stream> { co_return std::move((co_await b->accept()).first); };
    auto pair = co_await (accepted() && a->connect(ep(b->local_addr().port())));
    Stream& server = std::get<0>(pair);
    Stream& client = std::get<1>(pair);
    std::array<char, 16> buf{};
    auto r = co_await with_timeout(std::chrono::milliseconds(200),
                                   server.async_read_some(asio::buffer(buf), asio::use_awaitable));
    if (r) co_return "read completed without data";
    co_await asio::async_write(client, asio::buffer(std::string("hello")), asio::use_awaitable);
    auto n = co_await asio::async_read(server, asio::buffer(buf.data(), 5), asio::use_awaitable);
    co_return std::string(buf.data(), n);
  };
  EXPECT_EQ(rt.run(on_strand(cancelled())), "hello");
  // A closed socket ends what it held.
  b->close();
  auto after = [&]() -> asio::awaitable<bool> {
    try {
      co_await b->accept();
    } catch (const boost::system::system_error& e) {
      co_return e.code() == asio::error::shut_down;
    }
    co_return false;
  };
  EXPECT_TRUE(rt.run(after()));
  a->close();
  full->close();
}

// The TCP/uTP race of the connector against listeners on loopback.
TEST(UtpConnect, RaceOutcomesAndErrors) {
  ASSERT_TRUE(in_own_network) << "needs a network namespace of its own (run as root)";
  hv::test::Runtime rt(2);
  auto ours = hv::test::utp_socket_on(rt, "127.0.0.1");
  SocketOptions refusing;
  refusing.accept_queue = 0;
  struct Case {
    const char* name;
    bool tcp_listens, utp_accepts, dial_tcp;
    std::string want;  // the kind, or the start of the error
    bool quick;        // without waiting for the head start
    bool tcp_stalls = false;
  };
  const std::vector<Case> cases = {
      {"TCP answers first", true, true, true, "tcp", true},
      {"TCP refused, uTP at once", false, true, true, "uTP", true},
      {"TCP off", true, true, false, "uTP", true},
      {"both refused", false, false, true, "error connecting: TCP=error connecting: ", true},
      {"TCP off, uTP refused", true, false, false, "error connecting over uTP: Connection refused", true},
      {"TCP still pending after the head start", true, true, true, "uTP", false, true},
  };
  for (const auto& c : cases) {
    auto peer = hv::test::utp_socket_on(rt, "127.0.0.1", c.utp_accepts ? SocketOptions{} : refusing);
    const auto port = peer->local_addr().port();
    std::optional<asio::ip::tcp::acceptor> tcp;
    std::vector<int> fillers;
    if (c.tcp_listens) tcp.emplace(rt.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (c.tcp_stalls) {
      // A listener whose queue is full drops further SYNs: connects hang.
      tcp->listen(0);
      for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        fillers.push_back(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // A case that must not wait for the head start gets one far past its
    // deadline: it ends in time only if it never waited.
    const auto head_start = c.quick ? std::chrono::hours(1) : StreamConnector::kUtpHeadStart;
    auto connector = StreamConnector::create(std::nullopt, std::nullopt, ours, c.dial_tcp, false,
                                             std::chrono::duration_cast<std::chrono::milliseconds>(head_start));
    auto dial = [](std::shared_ptr<StreamConnector> k, std::uint16_t p) -> asio::awaitable<std::string> {
      try {
        auto s = co_await k->connect({asio::ip::make_address("127.0.0.1"), p});
        co_return connection_kind_name(s.kind());
      } catch (const EngineError& e) {
        co_return e.message();
      }
    };
    const auto t0 = std::chrono::steady_clock::now();
    const auto got = rt.run(with_timeout(std::chrono::seconds(30), dial(connector, port)));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(got) << c.name << ": no outcome within the deadline, so it waited for the head start";
    EXPECT_EQ(got->substr(0, c.want.size()), c.want) << c.name << ": " << *got;
    // uTP started when the head start ran out, not before.
    if (!c.quick) EXPECT_GE(took, head_start) << c.name;
    const auto& utp = connector->counters(StreamConnector::kUtp, false);
    // uTP is counted only once it started.
    if (c.want == "tcp") EXPECT_EQ(utp.attempts.load(), 0u) << c.name;
    if (c.want == "uTP") EXPECT_EQ(utp.successes.load(), 1u) << c.name;
    // The abandoned TCP attempt counts its start only.
    const auto& tcp_count = connector->counters(StreamConnector::kTcp, false);
    if (c.tcp_stalls) EXPECT_EQ(tcp_count.attempts.load() - tcp_count.errors.load() - tcp_count.successes.load(), 1u);
    if (std::string(c.name) == "both refused") EXPECT_NE(got->find(" uTP=Connection refused"), std::string::npos) << *got;
    for (int fd : fillers) ::close(fd);
    peer->close();
  }
  ours->close();
}
