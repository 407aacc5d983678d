#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <thread>

#include "engine/session/session.h"
#include "tests/engine/session/session_harness.h"
#include "tests/support/netns.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace hv::engine;
using hv::test::build_failure;
using hv::test::listen_on;
using hv::test::loopback_options;

namespace {
bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
}  // namespace

// Every way the build can fail, with its texts outermost first.
TEST(SessionNew, FailureTexts) {
  hv::test::Runtime rt;
  hv::test::TempDir dir;
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto taken_port = taken.local_endpoint().port();
  asio::ip::udp::socket taken_udp(io, {asio::ip::address_v6::any(), 0});
  const auto taken_udp_port = taken_udp.local_endpoint().port();
  { std::ofstream(dir.path() / "a-file") << "x"; }
  fs::create_directories(dir.path() / "db-is-dir" / "session.json");

  struct Case {
    const char* name;
    std::function<void(TorrentSessionOptions&)> set;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"unknown interface", [](auto& o) { o.bind_device_name = "hv-no-such-if"; },
       "error creating bind device hv-no-such-if: "},
      {"TCP port taken", [&](auto& o) { o.listen = listen_on("127.0.0.1", taken_port); },
       "error starting listeners: error starting TCP listener: "},
      {"uTP only and its UDP port taken", [&](auto& o) {
         o.listen = listen_on("127.0.0.1", taken_udp_port);
         o.listen->mode = ListenMode::UtpOnly;
       }, "error starting listeners: "},
      {"persistent DHT state in a file's place", [&](auto& o) {
         o.dht = DhtOptions{};
         o.dht->bootstrap_addrs = std::vector<std::string>{"127.0.0.1:9"};
         o.dht->persistence_options->config_filename = dir.path() / "a-file" / "dht.json";
       }, "error initializing persistent DHT: "},
      {"DHT port taken", [&](auto& o) {
         o.dht = DhtOptions{};
         o.dht->bootstrap_addrs = std::vector<std::string>{"127.0.0.1:9"};
         o.dht->persistence_options.reset();
         o.dht->listen_port = taken_udp_port;
       }, "error initializing DHT: "},
      {"store folder is a file", [&](auto& o) { o.persistence = PersistenceOptions{dir.path() / "a-file"}; },
       "error initializing session persistence store: error initializing JsonSessionPersistenceStore: "
       "couldn't create directory \"" + (dir.path() / "a-file").string() + "\" for session storage"},
      {"session.json unreadable", [&](auto& o) { o.persistence = PersistenceOptions{dir.path() / "db-is-dir"}; },
       "error initializing session persistence store: error initializing JsonSessionPersistenceStore: "
       "error opening session file "},
      {"proxy URL that does not parse", [](auto& o) { o.connect = ConnectOptions{.socks_proxy_url = "::nope", .peer_options = {}, .enable_tcp = true}; },
       "error parsing proxy url "},
      {"proxy URL of another scheme, password hidden", [](auto& o) {
         o.connect = ConnectOptions{.socks_proxy_url = "http://u:secret@127.0.0.1:1", .peer_options = {}, .enable_tcp = true};
       }, "error parsing proxy url http://u:***@127.0.0.1:1: proxy URL should have socks5 scheme"},
      {"user agent that is no header value", [](auto& o) { o.user_agent = "quarn\r\nX-Injected: 1"; },
       "error building HTTP(S) client: invalid user agent"},
      {"no way to reach peers", [](auto& o) { o.connect = ConnectOptions{.socks_proxy_url = {}, .peer_options = {}, .enable_tcp = false}; },
       "error creating stream connector: no way to connect to peers, enable TCP, uTP or socks proxy"},
      {"block list missing", [&](auto& o) { o.blocklist_url = "file://" + (dir.path() / "none.p2p").string(); },
       "error reading blocklist from file://" + (dir.path() / "none.p2p").string() + ": "},
      {"allow list missing", [&](auto& o) { o.allowlist_url = "file://" + (dir.path() / "none.p2p").string(); },
       "error reading allowlist from file://" + (dir.path() / "none.p2p").string() + ": "},
  };
  for (const auto& c : cases) {
    auto o = loopback_options();
    c.set(o);
    const auto got = build_failure(rt, dir.path(), o);
    EXPECT_TRUE(starts_with(got, c.prefix)) << c.name << "\n  got: " << got << "\n  want prefix: " << c.prefix;
    EXPECT_EQ(got.find("secret"), std::string::npos) << c.name;
  }
}

TEST(SessionNew, ListenersAndAnnouncePort) {
  hv::test::Runtime rt;
  hv::test::TempDir dir;

  // Loopback: listening, but nothing to announce.
  auto o = loopback_options();
  o.listen = listen_on("127.0.0.1");
  auto s = rt.run(session_new(dir.path(), o));
  ASSERT_TRUE(s->listen_addr);
  EXPECT_NE(s->listen_addr->port(), 0);
  EXPECT_FALSE(s->announce_port);
  EXPECT_TRUE(hv::test::wait_for_listener(s->listen_addr->port()));
  s->cancel.cancel();

  // [::] with the IPv4-only rewrite listens on 0.0.0.0 and announces its port.
  o.listen = listen_on("::");
  o.listen->listen_ipv4_only = true;
  s = rt.run(session_new(dir.path(), o));
  EXPECT_EQ(s->listen_addr->address(), asio::ip::address_v4::any());
  EXPECT_EQ(s->announce_port, s->listen_addr->port());
  s->cancel.cancel();

  // A configured announce port wins.
  o.listen = listen_on("127.0.0.1");
  o.listen->announce_port = 7000;
  s = rt.run(session_new(dir.path(), o));
  EXPECT_EQ(s->announce_port, 7000);
  s->cancel.cancel();

  // TCP and uTP with port 0: uTP takes the port TCP got, and dials.
  {
    hv::test::StderrCapture err;
    o.listen = listen_on("127.0.0.1");
    o.listen->mode = ListenMode::TcpAndUtp;
    s = rt.run(session_new(dir.path(), o));
    err.restore();
    EXPECT_TRUE(hv::test::wait_for_listener(s->listen_addr->port()));
    ASSERT_TRUE(s->connector->utp_socket());
    EXPECT_EQ(s->connector->utp_socket()->local_addr().port(), s->listen_addr->port());
    EXPECT_NE(err.text().find("Listening on UDP 127.0.0.1:" + std::to_string(s->listen_addr->port()) +
                              " for incoming uTP peer connections"),
              std::string::npos)
        << err.text();
    s->cancel.cancel();
  }
  // TCP and uTP, the UDP port taken: one error line, TCP listens, no uTP.
  {
    asio::io_context io;
    asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = udp.local_endpoint().port();
    hv::test::StderrCapture err;
    o.listen = listen_on("127.0.0.1", port);
    o.listen->mode = ListenMode::TcpAndUtp;
    s = rt.run(session_new(dir.path(), o));
    err.restore();
    EXPECT_TRUE(hv::test::wait_for_listener(port));
    EXPECT_FALSE(s->connector->utp_socket());
    EXPECT_EQ(err.count("Error listening on UDP 127.0.0.1:" + std::to_string(port) + ": "), 1u) << err.text();
    s->cancel.cancel();
  }
}

TEST(SessionNew, DefaultsPeerIdsAndStore) {
  hv::test::Runtime rt;
  hv::test::TempDir dir;
  auto o = loopback_options();
  auto a = rt.run(session_new(dir.path(), o));
  auto b = rt.run(session_new(dir.path(), o));
  const auto pa = std::string(a->peer_id.as_view()), pb = std::string(b->peer_id.as_view());
  EXPECT_EQ(pa.substr(0, 8), "-qN9010-");
  EXPECT_EQ(pb.substr(0, 8), "-qN9010-");
  EXPECT_NE(pa.substr(8), pb.substr(8));
  EXPECT_FALSE(a->listen_addr);
  EXPECT_FALSE(a->store);
  EXPECT_FALSE(a->allow_list);
  EXPECT_FALSE(a->dht);
  a->cancel.cancel();
  b->cancel.cancel();

  // A given peer id is kept; a store folder without "session.json" starts empty.
  o.peer_id = Id20::from_bytes(std::string(20, 'p'));
  o.persistence = PersistenceOptions{dir.path() / "store"};
  auto c = rt.run(session_new(dir.path(), o));
  EXPECT_EQ(c->peer_id, *o.peer_id);
  ASSERT_TRUE(c->store);
  EXPECT_TRUE(c->store->list_all().empty());
  c->cancel.cancel();

  // A corrupt "session.json" is kept aside and the session starts empty.
  { std::ofstream(dir.path() / "store" / "session.json") << "{not json"; }
  auto d = rt.run(session_new(dir.path(), o));
  EXPECT_TRUE(d->store->list_all().empty());
  int kept = 0;
  for (auto& e : fs::directory_iterator(dir.path() / "store"))
    if (e.path().filename().string().rfind("session.json.corrupt", 0) == 0) ++kept;
  EXPECT_EQ(kept, 1);
  d->cancel.cancel();
}

// Bound to an interface, the session's HTTP client (tracker announces,
// .torrent downloads) leaves from that interface's IPv4 address, not from
// the one the system would pick.
TEST(SessionNew, HttpClientLeavesFromTheBoundInterface) {
  hv::test::Namespace ns({1}, {2}, "hvhttp", "10.79.0");
  ASSERT_TRUE(ns.ok);
  const std::string in = "ip -n " + ns.ours + " ";
  // A second link of our own: a veth pair, both ends here.
  ASSERT_EQ(hv::test::sh(in + "link add hv9 type veth peer name hv8"), 0);
  ASSERT_EQ(hv::test::sh(in + "addr add 10.80.0.1/24 dev hv9"), 0);
  ASSERT_EQ(hv::test::sh(in + "link set hv9 up"), 0);
  ASSERT_EQ(hv::test::sh(in + "link set hv8 up"), 0);
  std::string seen, sent;
  // A thread of its own in our namespace: the runtime's threads start there too.
  std::thread([&] {
    if (!ns.enter()) return;
    hv::test::Runtime rt;
    hv::test::TempDir dir;
    asio::io_context io;
    asio::ip::tcp::acceptor server(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = server.local_endpoint().port();
    std::thread answer([&] {
      boost::system::error_code ec;
      asio::ip::tcp::socket c(io);
      server.accept(c, ec);
      if (ec) return;
      seen = c.remote_endpoint(ec).address().to_string();
      asio::write(c, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")), ec);
    });
    auto o = loopback_options();
    o.bind_device_name = "hv9";
    try {
      auto s = rt.run(session_new(dir.path(), std::move(o)));
      hv::http::Request req;
      req.url = "http://127.0.0.1:" + std::to_string(port) + "/announce";
      req.timeout = std::chrono::seconds(20);
      hv::http::Result r = s->http->send(req);
      sent = r ? r.response().body : r.error().message;
      s->cancel.cancel();
    } catch (const Error& e) {
      sent = e.chain();
    }
    // An answer thread still waiting (the client never came) is let go.
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io);
    poke.connect(server.local_endpoint(), ec);
    answer.join();
  }).join();
  EXPECT_EQ(sent, "ok");
  EXPECT_EQ(seen, "10.80.0.1");
}
