// Our nodes talking to each other and to raw sockets on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <poll.h>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/log/log.h"
#include "engine/dht/bprotocol.h"
#include "engine/dht/dht.h"
#include "engine/dht/persistence.h"
#include "harness.h"

using namespace hv::dht;
using namespace std::chrono_literals;
using hv::dht::test::eventually;
using hv::dht::test::Runtime;

namespace {

DhtConfig loopback_config(std::vector<std::string> bootstrap) {
  DhtConfig c;
  c.listen_addr = SocketAddr::v4_addr(127, 0, 0, 1, 0);
  c.bootstrap_addrs = std::move(bootstrap);
  c.allow_loopback = true;
  return c;
}

std::string host_port(const Dht& d) { return d.local_addr().to_string(); }

// A plain UDP socket bound to one loopback address, for raw datagrams.
struct RawSocket {
  int fd;
  explicit RawSocket(std::uint8_t last_octet) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000000u | last_octet);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~RawSocket() { ::close(fd); }
  void send(const std::string& d, const SocketAddr& to) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, to.ip.data(), 4);
    a.sin_port = htons(to.port);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Every datagram that arrives within `wait`.
  std::vector<std::string> drain(std::chrono::milliseconds wait, std::size_t max = SIZE_MAX) {
    std::vector<std::string> out;
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) out.emplace_back(buf, static_cast<std::size_t>(n));
      if (out.size() >= max) break;
    }
    return out;
  }
};

Id20 near_id(const Id20& base, std::uint8_t salt) {
  Id20 id = base;
  id.bytes[19] ^= salt;
  id.bytes[18] ^= 0x5A;
  return id;
}

}  // namespace

TEST(DhtNode, BootstrapsAnnouncesAndFindsPeersOnLoopback) {
  Runtime rt;
  Dht a = Dht::start(rt.ex(), loopback_config({}));
  Dht b = Dht::start(rt.ex(), loopback_config({host_port(a)}));
  // b learned a from a's own answer; a learns nobody from queries alone.
  ASSERT_TRUE(eventually([&] { return b.node_counts().v4 == 1; }));
  EXPECT_EQ(a.node_counts().v4, 0u);

  // b announces port 7000 for an info hash close to a's id.
  Id20 ih = near_id(a.id(), 1);
  PeerStream pb = b.get_peers(ih, 7000);
  Dht c = Dht::start(rt.ex(), loopback_config({host_port(a)}));
  ASSERT_TRUE(eventually([&] { return c.node_counts().v4 >= 1; }));
  PeerStream pc = c.get_peers(ih, std::nullopt);
  SocketAddr found = rt.run(pc.next(), 40s);
  EXPECT_EQ(found, SocketAddr::v4_addr(127, 0, 0, 1, 7000));

  // A stopped node's searches end with a clear error.
  c.stop();
  EXPECT_THROW(rt.run(pc.next()), hv::engine::DhtError);
  PeerStream late = c.get_peers(ih, std::nullopt);
  try {
    rt.run(late.next());
    ADD_FAILURE() << "a dead node produced a peer";
  } catch (const hv::engine::DhtError& e) {
    EXPECT_STREQ(e.what(), "dht is dead");
  }
  a.stop();
  b.stop();
}

TEST(DhtNode, AnswersQueriesAndRefusesUnknownTokens) {
  Runtime rt;
  Dht a = Dht::start(rt.ex(), loopback_config({}));
  RawSocket raw(9);
  Id20 me = random_id();
  auto query = [&](MessageKind k, std::string tid) {
    std::string d;
    serialize_message(Message{std::move(k), std::move(tid), std::nullopt, std::nullopt}, d);
    raw.send(d, a.local_addr());
    auto got = raw.drain(5000ms, 1);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? Message{} : *deserialize_message(got[0]);
  };
  // A query's transaction id comes back byte for byte, whatever its length.
  Message pong = query(PingRequest{me}, "abc");
  EXPECT_EQ(pong.transaction_id, "abc");
  EXPECT_EQ(std::get<Response>(pong.kind).id, a.id());
  EXPECT_EQ(pong.ip, SocketAddr::v4_addr(127, 0, 0, 9, pong.ip->port));

  Id20 ih = near_id(a.id(), 2);
  Message gp = query(GetPeersRequest{me, ih, Want::None}, "gp");
  auto& r = std::get<Response>(gp.kind);
  ASSERT_TRUE(r.token && r.values);
  EXPECT_TRUE(r.values->empty());
  EXPECT_FALSE(r.nodes || r.nodes6);

  // A wrong token gets a protocol error and stores nothing; the right one stores.
  Message refused = query(AnnouncePeer{me, 0, ih, 7100, "nope"}, "a1");
  EXPECT_EQ(refused.transaction_id, "a1");
  EXPECT_EQ(std::get<ErrorDescription>(refused.kind), (ErrorDescription{203, "bad token"}));
  Message none = query(GetPeersRequest{me, ih, std::nullopt}, "g2");
  EXPECT_TRUE(std::get<Response>(none.kind).values->empty());
  query(AnnouncePeer{me, 0, ih, 7100, *r.token}, "a2");
  Message some = query(GetPeersRequest{me, ih, std::nullopt}, "g3");
  ASSERT_EQ(std::get<Response>(some.kind).values->size(), 1u);
  EXPECT_EQ((*std::get<Response>(some.kind).values)[0].port, 7100);

  // An announce without implied_port is taken with the announced port.
  const std::string bare = "d1:ad2:id20:" + std::string(me.as_view()) + "9:info_hash20:" + std::string(ih.as_view()) +
                           "4:porti7200e5:token" + std::to_string(r.token->size()) + ":" + *r.token +
                           "e1:q13:announce_peer1:t2:a31:y1:qe";
  raw.send(bare, a.local_addr());
  auto bare_answer = raw.drain(5000ms, 1);
  ASSERT_EQ(bare_answer.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Response>(deserialize_message(bare_answer[0])->kind));
  Message both = query(GetPeersRequest{me, ih, std::nullopt}, "g4");
  EXPECT_EQ(std::get<Response>(both.kind).values->size(), 2u);
  // A method we do not know gets "Method Unknown" with its transaction id.
  raw.send("d1:ad2:id20:" + std::string(me.as_view()) + "e1:q9:vote_item1:t2:u11:y1:qe", a.local_addr());
  auto unknown = raw.drain(5000ms, 1);
  ASSERT_EQ(unknown.size(), 1u);
  auto um = deserialize_message(unknown[0]);
  ASSERT_TRUE(um);
  EXPECT_EQ(um->transaction_id, "u1");
  EXPECT_EQ(std::get<ErrorDescription>(um->kind), (ErrorDescription{204, "Method Unknown"}));

  // Garbage gets no answer at all.
  raw.send("d1:q4:pinge", a.local_addr());
  EXPECT_TRUE(raw.drain(500ms).empty());
  a.stop();
}

// Bytes we send per byte received, per query type, under a flood of queries
// from many loopback source addresses; and the per-source answer cap.
TEST(DhtNode, AmplificationAndPerSourceCapsHoldUnderFlood) {
  Runtime rt;
  DhtConfig cfg = loopback_config({});
  Id20 own = random_id();
  cfg.peer_id = own;
  RoutingTable t4(own), t6(own);
  for (int i = 0; i < 400; ++i) {
    Id20 id = random_id();
    // Loopback addresses nobody listens on: pings to them stay on this host.
    t4.add_node(id, SocketAddr::v4_addr(127, 1, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250 + 1), 6881));
    SocketAddr a6;
    a6.v6 = true;
    a6.ip[15] = 1;
    a6.port = static_cast<std::uint16_t>(20000 + i);
    t6.add_node(id, a6);
  }
  cfg.routing_table = std::move(t4);
  cfg.routing_table_v6 = std::move(t6);
  // A store holding 500 peers for one info hash: the worst get_peers answer.
  Id20 ih = near_id(own, 3);
  std::string peers;
  for (int i = 0; i < 500; ++i)
    peers += std::string(i ? "," : "") + "{\"addr\":\"127.2." + std::to_string(i / 250) + "." +
             std::to_string(i % 250 + 1) + ":6881\",\"time\":\"2024-01-01T00:00:00Z\"}";
  std::string store_doc = "{\"self_id\":\"" + id20_fmt_hex(own) +
                          "\",\"max_remembered_tokens\":1000,\"max_remembered_peers\":1000,\"max_distance\":\"" +
                          id20_fmt_hex(Id20::max()) + "\",\"tokens\":[],\"peers\":{\"" + id20_fmt_hex(ih) + "\":[" + peers + "]}}";
  auto parsed = hv::json::Doc::parse(store_doc);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  cfg.peer_store = PeerStore::from_json(parsed->root());
  cfg.answers_per_second_per_source = 5;
  cfg.answer_burst_per_source = 20;
  Dht a = Dht::start(rt.ex(), std::move(cfg));

  Id20 me = random_id();
  struct Kind {
    const char* name;
    MessageKind query;
    double max_ratio;
  };
  std::vector<Kind> kinds = {
      {"ping", PingRequest{me}, 1.5},
      {"find_node", FindNodeRequest{me, random_id(), Want::Both}, 8.0},
      {"get_peers", GetPeersRequest{me, ih, Want::Both}, 12.0},
      {"announce_peer", AnnouncePeer{me, 0, ih, 7000, "tokn"}, 1.5},
  };
  constexpr int kSources = 16, kPerSource = 100;
  std::uint8_t next_source = 20;
  for (const auto& k : kinds) {
    std::vector<std::unique_ptr<RawSocket>> sources;
    for (int i = 0; i < kSources; ++i) sources.push_back(std::make_unique<RawSocket>(next_source++));
    std::string d;
    serialize_message(Message{k.query, "tt", std::nullopt, std::nullopt}, d);
    std::size_t in = 0, out = 0, replies = 0;
    auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kPerSource; ++n)
      for (auto& s : sources) {
        s->send(d, a.local_addr());
        in += d.size();
      }
    double elapsed = 0;
    bool first = true;
    for (auto& s : sources) {
      // The first answer is waited for, however busy the machine: only then
      // does a short window say what the node sends.
      auto got = first ? s->drain(20s, 1) : std::vector<std::string>{};
      for (auto& more : s->drain(first ? 500ms : 50ms)) got.push_back(std::move(more));
      first = false;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Each source gets its burst and the refill, never its whole flood.
      EXPECT_LE(got.size(), 20 + 5 * elapsed + 1) << k.name;
      replies += got.size();
      for (auto& g : got) out += g.size();
    }
    ASSERT_GT(replies, 0u) << k.name;
    // The ratio per answered query bounds what any spoofed flood can reach.
    double per_query = static_cast<double>(out) / static_cast<double>(replies * d.size());
    EXPECT_LE(per_query, k.max_ratio) << k.name;
    std::cout << k.name << ": query " << d.size() << " bytes, answer " << out / replies
              << " bytes, ratio " << per_query << ", answered " << replies << " of "
              << kSources * kPerSource << ", bytes out/in " << static_cast<double>(out) / in << "\n";
  }
  a.stop();
}

TEST(DhtNode, StateFileSurvivesRestartAndBadFilesStartFresh) {
  Runtime rt;
  auto dir = std::filesystem::temp_directory_path() / ("hv-dht-state-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto file = dir / "sub" / "dht.json";
  PersistentDhtOptions opts{file, 200ms};

  Dht seed = Dht::start(rt.ex(), loopback_config({}));
  DhtConfig cfg = loopback_config({host_port(seed)});
  cfg.listen_addr.reset();
  Dht first = rt.run(persistent_dht_create(rt.ex(), opts, std::nullopt, true, cfg));
  ASSERT_TRUE(eventually([&] { return first.node_counts().v4 == 1; }));
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find(id20_fmt_hex(seed.id())) != std::string::npos;
  }));
  Id20 id = first.id();
  auto port = first.local_addr().port;
  first.stop();
  std::this_thread::sleep_for(300ms);

  DhtConfig again = loopback_config({});
  again.listen_addr.reset();
  Dht second = rt.run(persistent_dht_create(rt.ex(), opts, std::nullopt, true, again));
  EXPECT_EQ(second.id(), id);
  EXPECT_EQ(second.local_addr().port, port);
  EXPECT_EQ(second.table_addrs(false), std::vector<SocketAddr>{seed.local_addr()});
  second.stop();
  std::this_thread::sleep_for(300ms);

  for (std::string bad : {std::string(""), std::string("{\"addr\":\"1.2.3.4:5\"}"),
                          std::string("{\"addr\":\"1.2.3.4:5\",\"table\":{\"id\":\"") + id20_fmt_hex(id) +
                              "\",\"size\":0,\"buckets\":{\"data\":[{\"bits\":160,\"start\":\"" + id20_fmt_hex(Id20{}) +
                              "\",\"end_inclusive\":\"" + id20_fmt_hex(Id20::max()) +
                              "\",\"data\":{\"LeftRight\":[0,0]}}],\"size\":0,\"max_size\":512}}}"}) {
    { std::ofstream(file) << bad; }
    Dht fresh = rt.run(persistent_dht_create(rt.ex(), opts, std::nullopt, true, again));
    EXPECT_NE(fresh.id(), id);
    EXPECT_EQ(fresh.node_counts().v4, 0u);
    fresh.stop();
    std::this_thread::sleep_for(300ms);
  }
  seed.stop();
  std::filesystem::remove_all(dir);
}

TEST(DhtNode, QueryRateFromEnvironment) {
  struct Case {
    const char* value;
    unsigned want;
  };
  for (auto c : {Case{nullptr, 250}, Case{"40", 40}, Case{"+40", 40}, Case{"-5", 250}, Case{"4 0", 250},
                 Case{"abc", 250}, Case{"0", 250}}) {
    if (c.value)
      ::setenv("DHT_QUERIES_PER_SECOND", c.value, 1);
    else
      ::unsetenv("DHT_QUERIES_PER_SECOND");
    EXPECT_EQ(queries_per_second_from_env(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("DHT_QUERIES_PER_SECOND");
}

namespace {

// What the process writes to standard error while this lives, verbose
// logging on; readable at any time.
class LogCapture {
 public:
  LogCapture() : path_(std::filesystem::temp_directory_path() / ("hv-dht-log-" + std::to_string(::getpid()))) {
    hv::log::set_debug_enabled(true);
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~LogCapture() {
    hv::log::set_debug_enabled(false);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::filesystem::remove(path_);
  }
  std::string text() const {
    std::ifstream in(path_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  bool has(const std::string& what) const { return text().find(what) != std::string::npos; }

 private:
  std::filesystem::path path_;
  int saved_;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

// Each router is retried until its budget of waiting is spent; the node ends
// when none answered, and runs on when one did.
TEST(DhtNode, EndsOnlyWhenNoRouterAnswers) {
  Runtime rt;
  Dht seed = Dht::start(rt.ex(), loopback_config({}));
  const std::string never = "127.0.0.1:no-such-service";
  struct Case {
    std::vector<std::string> routers;
    bool ends;
  };
  for (const auto& c : {Case{{never}, true}, Case{{never, "[::1]:no-such-service"}, true},
                        Case{{host_port(seed), never}, false}}) {
    SCOPED_TRACE(c.routers.front());
    LogCapture log;
    DhtConfig cfg = loopback_config(c.routers);
    cfg.bootstrap_give_up_after = 3s;
    Dht d = Dht::start(rt.ex(), cfg);
    if (c.ends) {
      ASSERT_TRUE(eventually([&] { return d.is_dead(); })) << log.text();
      PeerStream p = d.get_peers(seed.id(), std::nullopt);
      try {
        rt.run(p.next());
        ADD_FAILURE() << "a dead node produced a peer";
      } catch (const hv::engine::DhtError& e) {
        EXPECT_STREQ(e.what(), "dht is dead");
      }
      const std::string failed = "[engine] ERROR dht: engine::spawn_utils: dht finished with error: bootstrapping failed\n";
      ASSERT_TRUE(eventually([&] { return log.has(failed); })) << log.text();
      const std::string text = log.text();
      EXPECT_NE(text.find("[dht] WARN dht:bootstrap{hostname=\"" + never + "\"}: dht: error in bootstrap: error looking up " +
                          never + ": "),
                std::string::npos)
          << text;
      EXPECT_EQ(count_of(text, failed), 1u) << text;
    } else {
      ASSERT_TRUE(eventually([&] { return d.node_counts().v4 == 1; }));
      EXPECT_FALSE(d.is_dead());
      d.stop();
      ASSERT_TRUE(eventually([&] { return log.has("finished task=dht\n"); }));
      const std::string text = log.text();
      EXPECT_NE(text.find("[dht] DEBUG dht: dht: task cancelled\n"), std::string::npos) << text;
      EXPECT_EQ(text.find("finished with error"), std::string::npos) << text;
    }
  }
  seed.stop();
}

namespace {

// Ports on 127.0.0.1 that nothing listens on: a datagram sent there comes
// back as "port unreachable".
std::vector<std::uint16_t> closed_udp_ports(std::size_t n) {
  std::vector<int> fds;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ports.push_back(ntohs(a.sin_port));
    fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

// The descriptor of the UDP socket bound to 127.0.0.1:port in this process.
int udp_fd_bound_to(std::uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    int type = 0;
    socklen_t tl = sizeof type;
    sockaddr_in a{};
    socklen_t al = sizeof a;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_DGRAM &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port)
      return fd;
  }
  return -1;
}

}  // namespace

// With IP_RECVERR on, every "port unreachable" that comes back for the
// node's queries is a receive error of its socket: nothing else arrives, so
// they come in a row, and the 101st ends the node.
TEST(DhtNode, EndsAtTheHundredAndFirstReceiveErrorInARow) {
  std::vector<std::string> routers;
  for (auto p : closed_udp_ports(160)) routers.push_back("127.0.0.1:" + std::to_string(p));
  LogCapture log;
  boost::asio::io_context ctx;
  // Started before the context runs, so the socket option is in place before
  // the first query leaves.
  Dht d = Dht::start(ctx.get_executor(), loopback_config(routers));
  int fd = udp_fd_bound_to(d.local_addr().port);
  ASSERT_GE(fd, 0);
  int on = 1;
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  std::thread runner([&] { ctx.run(); });
  struct Join {
    boost::asio::io_context& ctx;
    std::thread& t;
    ~Join() {
      ctx.stop();
      t.join();
    }
  } join{ctx, runner};

  const std::string ended = "[engine] ERROR dht: engine::spawn_utils: dht finished with error: framer failed: Recv(";
  ASSERT_TRUE(eventually([&] { return log.has(ended); }, 60000ms)) << log.text();
  EXPECT_TRUE(d.is_dead());
  const std::string text = log.text();
  EXPECT_EQ(count_of(text, "[dht] DEBUG dht:dht_framer: dht: error reading from UDP socket (ignored): Connection refused\n"),
            100u);
  EXPECT_EQ(count_of(text, "error reading from UDP socket"), 100u);
  // The queries went out inside the spans of their bootstrap lookups.
  EXPECT_NE(text.find(":v4:find_node{target=" + id20_fmt_hex(d.id()) + " addr=127.0.0.1:"), std::string::npos);
}
