/*
 * Checks the engine's UPnP port forwarding, first on fixed texts and then against a real
 * miniupnpd. The plain tests feed strings and made-up interfaces to the helpers that build the
 * search and mapping requests, read the answers, resolve control URLs and pick the local address.
 * The last test runs the whole forwarder in a network namespace of its own: it lays out the links,
 * starts the daemon, lets the forwarder work for nine seconds, stops both and counts the accepted
 * mappings in the daemon's log. That order matters, since the log is judged once the daemon has
 * ended.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/async/spawn.h"
#include "engine/upnp/upnp.h"
#include "tests/engine_session/netns_child.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace hv::engine;
using namespace hv::engine::upnp;

TEST(Upnp, WireTexts) {
  EXPECT_EQ(ssdp_search_request(),
            "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\nMX: 3\r\n"
            "ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n\r\n");
  // The header name is matched whatever its case: LOCATION here.
  EXPECT_EQ(ssdp_parse_location("HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://10.0.0.1:5000/rootDesc.xml\r\n\r\n"),
            "http://10.0.0.1:5000/rootDesc.xml");
  // A NOTIFY is refused although it carries a Location, because its first line is not a 200
  // response.
  EXPECT_THROW(ssdp_parse_location("NOTIFY * HTTP/1.1\r\nLocation: http://a/\r\n\r\n"), Error);
  EXPECT_THROW(ssdp_parse_location("HTTP/1.1 200 OK\r\nST: x\r\n\r\n"), Error);

  // The body is searched in two pieces, so the description text between them is left open. One
  // port, 4240, has to appear as both the external and the internal port.
  auto body = add_port_mapping_body(kWanIpConnection1, 4240, asio::ip::make_address("10.1.2.3"), std::chrono::seconds(60));
  EXPECT_NE(body.find("<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost>"
                      "</NewRemoteHost><NewExternalPort>4240</NewExternalPort><NewProtocol>TCP</NewProtocol>"
                      "<NewInternalPort>4240</NewInternalPort><NewInternalClient>10.1.2.3</NewInternalClient>"
                      "<NewEnabled>1</NewEnabled><NewPortMappingDescription>"),
            std::string::npos);
  EXPECT_NE(body.find("<NewLeaseDuration>60</NewLeaseDuration></u:AddPortMapping>"), std::string::npos);

  // A null `want` means that resolving must throw. A reference with a leading slash replaces the
  // whole path, while a bare one replaces the last segment: `ctl` against /desc/root.xml gives
  // /desc/ctl. A base without a path still gets a slash before the reference.
  struct {
    const char* base;
    const char* ref;
    const char* want;
  } urls[] = {
      {"http://10.0.0.1:5000/desc/root.xml", "/ctl/IPConn", "http://10.0.0.1:5000/ctl/IPConn"},
      {"http://10.0.0.1:5000/desc/root.xml", "ctl", "http://10.0.0.1:5000/desc/ctl"},
      {"http://10.0.0.1:5000", "ctl", "http://10.0.0.1:5000/ctl"},
      {"http://10.0.0.1/x", "http://10.0.0.1:9/c", "http://10.0.0.1:9/c"},
      {"http://10.0.0.1/x", "ftp://10.0.0.1/c", nullptr},
      {"http://10.0.0.1/x", "", nullptr},
  };
  for (auto& u : urls) {
    if (u.want) {
      EXPECT_EQ(resolve_url(u.base, u.ref), u.want);
    } else {
      EXPECT_THROW(resolve_url(u.base, u.ref), Error) << u.ref;
    }
  }
  // The brackets belong to the URL syntax and must go, or the text would not parse as an IPv6
  // address.
  EXPECT_EQ(url_host("http://[fe80::1]:80/x"), "fe80::1");
}

TEST(Upnp, CollectsOnlyWanIpConnection1DepthFirst) {
  const char* xml = R"(<?xml version="1.0"?><root><device><serviceList>
    <service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType><controlURL>/ppp</controlURL></service>
    </serviceList><deviceList><device><deviceList><device><serviceList>
    <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/deep</controlURL></service>
    <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType><controlURL>/v2</controlURL></service>
    </serviceList></device></deviceList></device><device><serviceList>
    <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>ftp://x/</controlURL></service>
    <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/second</controlURL></service>
    </serviceList></device></deviceList></device></root>)";
  // Of the five services two remain. The PPP service and version 2 have the wrong type, and the
  // ftp control URL is dropped without failing the rest. /deep comes before /second because the
  // first nested device is walked to its end before its sibling.
  auto eps = wan_ip_services_collect(xml, "http://10.0.0.1:80/root.xml");
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].control_url, "http://10.0.0.1:80/deep");
  EXPECT_EQ(eps[1].control_url, "http://10.0.0.1:80/second");
  EXPECT_THROW(wan_ip_services_collect("<root><device>", "http://a/"), Error);
}

TEST(Upnp, LocalIpForGateway) {
  // The number after the name is the interface index, and the one after an address its prefix
  // length. Both eth0 and eth1 hold an fe80::/64 address, so the prefix alone can't tell them
  // apart.
  std::vector<NetInterface> ifs = {
      {"lo", 1, {{asio::ip::make_address("127.0.0.1"), 8}}},
      {"eth0", 2, {{asio::ip::make_address("192.168.5.20"), 24}, {asio::ip::make_address("fe80::2"), 64}}},
      {"eth1", 3, {{asio::ip::make_address("10.9.0.7"), 16}, {asio::ip::make_address("fe80::3"), 64}}},
  };
  EXPECT_EQ(local_ip_for_gateway(asio::ip::make_address("192.168.5.1"), ifs).to_string(), "192.168.5.20");
  EXPECT_EQ(local_ip_for_gateway(asio::ip::make_address("10.9.200.1"), ifs).to_string(), "10.9.0.7");
  auto v6 = asio::ip::make_address_v6("fe80::1");
  // Scope 3 equals the index of eth1 and settles the choice between the two link-local networks.
  v6.scope_id(3);
  EXPECT_EQ(local_ip_for_gateway(v6, ifs).to_string(), "fe80::3");
  try {
    local_ip_for_gateway(asio::ip::make_address("172.16.0.1"), ifs);
    FAIL();
  } catch (const Error& e) {
    // The chain puts the outer context first and the cause after the colon, so the gateway's
    // address stays in the message.
    EXPECT_EQ(e.chain(), "can't determine local IP relative to 172.16.0.1: couldn't find a local ip address");
  }
}

namespace {

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A file that can't be opened gives an empty text.
std::string read_all(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs inside a fresh network namespace: a router with miniupnpd on a veth
// pair, and our forwarder beside it. Returns an empty text on success.
std::string gateway_scenario(const fs::path& dir) {
  // The order counts: a link must exist before it gets an address, and the default route is
  // accepted once ext0 is up with an address in the gateway's subnet.
  const char* setup[] = {
      "ip link set lo up",
      "ip link add ext0 type veth peer name ext1",
      "ip link add int0 type veth peer name int1",
      "ip addr add 192.0.2.1/24 dev ext0",
      "ip addr add 10.77.0.1/24 dev int0",
      "ip link set ext0 up", "ip link set ext1 up", "ip link set int0 up", "ip link set int1 up",
      "ip route add default via 192.0.2.254 dev ext0",
  };
  for (auto* c : setup)
    if (sh(std::string(c) + " 2>/dev/null") != 0) return std::string("setup failed: ") + c;
  std::ofstream(dir / "miniupnpd.conf") << "ext_ifname=ext0\nlistening_ip=int0\nhttp_port=0\nenable_natpmp=no\n"
                                           "enable_upnp=yes\nsecure_mode=yes\nforce_igd_desc_v1=yes\n"

                                           "system_uptime=yes\n"
                                           "uuid=3a4c1c2e-3b5c-4d1e-9f00-000000000001\n"
                                           "allow 1024-65535 10.77.0.0/24 1024-65535\n"
                                           "deny 0-65535 0.0.0.0/0 0-65535\n";
  auto log = dir / "miniupnpd.log";
  pid_t daemon = fork();
  if (daemon == 0) {
    // Both streams share one log. The first open empties it and the second appends, so neither
    // wipes what the other wrote.
    freopen(log.c_str(), "w", stderr);
    freopen(log.c_str(), "a", stdout);
    execl("/usr/sbin/miniupnpd", "miniupnpd", "-f", (dir / "miniupnpd.conf").c_str(), "-P",
          (dir / "miniupnpd.pid").c_str(), "-d", (char*)nullptr);
    // Reached when exec fails. _exit ends the child without running the exit handlers or flushing
    // the stream buffers copied from the parent.
    _exit(127);
  }
  // Gives the daemon time to open its sockets before the first search goes out.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  asio::io_context io;
  CancellationToken token;
  Options opts;
  // The lease is twice the search interval, so a renewal is due before the mapping runs out.
  opts.lease_duration = std::chrono::seconds(4);
  opts.search_interval = std::chrono::seconds(2);
  opts.listen_time = std::chrono::seconds(1);
  asio::co_spawn(io, with_cancel(token, port_forwarder_run({47001}, opts, std::nullopt, hv::http::Client(), token)),
                 asio::detached);
  asio::steady_timer stop(io, std::chrono::seconds(9));
  stop.async_wait([&](auto) { token.cancel(); });
  // Returns early once the cancelled forwarder has finished and no work is left; 20 s is the limit
  // if it doesn't end after the cancel at 9 s.
  io.run_for(std::chrono::seconds(20));

  kill(daemon, SIGTERM);
  int st = 0;
  // Waits up to 50 times 100 ms, about 5 s, for the daemon to end on SIGTERM.
  for (int i = 0; i < 50 && waitpid(daemon, &st, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(daemon, SIGKILL);
  waitpid(daemon, &st, 0);
  std::string text = read_all(log);
  // Every AddPortMapping the daemon parsed and admitted for our port and
  // address. (Its firewall backend cannot install the rule in this sandbox,
  // so it answers 501 after that; the request itself is what is checked.)
  std::regex added(
      "AddPortMapping: ext port 47001 to 10\\.77\\.0\\.1:47001 protocol TCP for: Halvane torrent "
      "leaseduration=4 rhost=\\n[^\\n]*permission rule 0 matched : port mapping accepted");
  // A default-made iterator marks the end, so the distance is the number of matches. The iterators
  // point into `text`, which has to outlive them.
  auto n = std::distance(std::sregex_iterator(text.begin(), text.end(), added), std::sregex_iterator());
  // 9 s at one request every 2 s: the first mapping and at least two renewals.
  if (n < 3) return "expected a mapping and its renewals, daemon log:\n" + text;
  return "OK";
}

}  // namespace

TEST(Upnp, ForwardsAndRenewsOnMiniupnpdInNamespace) {
  if (!fs::exists("/usr/sbin/miniupnpd")) GTEST_SKIP() << "miniupnpd not installed";
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/hv-upnp-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // The folder is made and removed out here, around the namespace run, so the scenario finds it
  // ready and its log is read before it goes.
  const auto out = hv::test::run_in_new_netns([&] { return gateway_scenario(dir); });
  fs::remove_all(dir);
  if (out.rfind("SKIP:", 0) == 0) GTEST_SKIP() << out;
  // Any other text is a failure and is printed in full, with the failed setup command or the
  // daemon's log in it.
  EXPECT_EQ(out, "OK");
}
