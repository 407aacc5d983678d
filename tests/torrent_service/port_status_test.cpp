// The port-mapping check against miniupnpd as the router, inside a network
// namespace of the test's own, and the parts of its dialogue.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "src/torrent/service/service.h"
#include "src/torrent/service/status.h"
#include "src/upnp/port_check.h"
#include "tests/engine_session/netns_child.h"
#include "tests/engine_session/session_harness.h"

namespace fs = std::filesystem;
using namespace hv::upnp;

// These string helpers run without a network: picking services out of a device description,
// reading a search reply's header, resolving control URLs and building the SOAP query.
TEST(PortCheckParts, XmlHeadersAndUrls) {
  // The prefix on the first service must not hide it from a search for the plain name, and the
  // spaces around urn:x must be trimmed. The second service has no controlURL, so its lookup has
  // to give nullopt and not the first one's /c1.
  const char* xml = "<root><s:service><s:serviceType> urn:x </s:serviceType><controlURL>/c1</controlURL></s:service>"
                    "<service><serviceType>urn:y</serviceType></service></root>";
  auto blocks = xml_element_blocks(xml, "service");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(xml_element_text(blocks[0], "serviceType"), "urn:x");
  EXPECT_EQ(xml_element_text(blocks[0], "controlURL"), "/c1");
  EXPECT_EQ(xml_element_text(blocks[1], "serviceType"), "urn:y");
  EXPECT_EQ(xml_element_text(blocks[1], "controlURL"), std::nullopt);
  // The header name matches whatever its case, and the spaces around the value are dropped.
  EXPECT_EQ(ssdp_header_value("HTTP/1.1 200 OK\r\nlocation:  http://a/d.xml \r\n\r\n", "LOCATION"), "http://a/d.xml");
  EXPECT_EQ(ssdp_header_value("HTTP/1.1 200 OK\r\n\r\n", "LOCATION"), std::nullopt);
  // A leading slash replaces the whole path, a bare name replaces only the part after the last
  // slash, and // keeps just the scheme.
  EXPECT_EQ(upnp_resolve_url("http://10.0.0.1:5000/desc/root.xml", "/ctl"), "http://10.0.0.1:5000/ctl");
  EXPECT_EQ(upnp_resolve_url("http://10.0.0.1:5000/desc/root.xml", "ctl"), "http://10.0.0.1:5000/desc/ctl");
  EXPECT_EQ(upnp_resolve_url("http://10.0.0.1:5000/desc/root.xml", "//h/x"), "http://h/x");
  EXPECT_EQ(upnp_resolve_url("http://10.0.0.1:5000/desc/root.xml", "https://h/x"), "https://h/x");
  EXPECT_EQ(soap_port_query_body("urn:schemas-upnp-org:service:WANIPConnection:1", 4242),
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetSpecificPortMappingEntry "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
            "<NewExternalPort>4242</NewExternalPort><NewProtocol>TCP</NewProtocol></u:GetSpecificPortMappingEntry>"
            "</s:Body></s:Envelope>");
}

TEST(PortCheck, OffAndNoSessionAskNobody) {
  // No runtime threads: the namespace test below forks this process.
  boost::asio::io_context io;
  // Nothing runs this io_context, so both checks below must answer without waiting for a handler.
  auto service = std::make_shared<hv::torrent::TorrentService>(io.get_executor(), hv::torrent::ServiceSettings{});
  // With false the answer is "off" even though there is no session either, so the setting is
  // looked at before the session.
  auto off = hv::torrent::torrent_port_status(*service, false);
  EXPECT_EQ(off.state, "off");
  EXPECT_EQ(off.port, 0);
  auto none = hv::torrent::torrent_port_status(*service, true);
  EXPECT_EQ(none.state, "no_session");
  EXPECT_EQ(none.port, 0);
  EXPECT_EQ(none.detail, std::nullopt);
}

namespace {

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// In a fresh namespace: a router (miniupnpd on int0) and a session of the
// service that forwards its port. The answers of the check, one per line.
std::string router_scenario(const fs::path& dir, bool with_router) {
  // The order matters: a link must exist before it takes an address, and ext0 must be up before
  // the default route can go through it.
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
  pid_t daemon = -1;
  if (with_router) {
    // The temporary stream closes at the end of this statement, so the whole configuration is on
    // disk before the daemon starts.
    std::ofstream(dir / "miniupnpd.conf") << "ext_ifname=ext0\nlistening_ip=int0\nhttp_port=0\nenable_natpmp=no\n"
                                             "enable_upnp=yes\nsecure_mode=yes\nforce_igd_desc_v1=yes\n"
                                             "system_uptime=yes\nuuid=3a4c1c2e-3b5c-4d1e-9f00-000000000002\n"
                                             "allow 1024-65535 10.77.0.0/24 1024-65535\n"
                                             "deny 0-65535 0.0.0.0/0 0-65535\n";
    // Forked before the Runtime below exists, so that its threads are not running at the fork.
    daemon = fork();
    if (daemon == 0) {
      auto log = dir / "miniupnpd.log";
      freopen(log.c_str(), "w", stderr);
      freopen(log.c_str(), "a", stdout);
      execl("/usr/sbin/miniupnpd", "miniupnpd", "-f", (dir / "miniupnpd.conf").c_str(), "-P",
            (dir / "miniupnpd.pid").c_str(), "-d", (char*)nullptr);
      // Reached only when execl fails. _exit skips the exit handlers and stream buffers copied
      // from the parent.
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  // The inner scope destroys the service and its runtime before the router is stopped.
  std::string out;
  {
    hv::test::Runtime rt;
    hv::torrent::ServiceSettings settings;
    settings.loopback_only = true;
    auto service = std::make_shared<hv::torrent::TorrentService>(rt.io().get_executor(), settings);
    hv::records::SessionPrefs prefs;
    prefs.port_forward = true;
    auto started = hv::torrent::ensure_torrent_session(*service, dir / "root", prefs);
    if (auto* e = std::get_if<std::string>(&started)) return "no session: " + *e;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto st = hv::torrent::torrent_port_status(*service, true);
    // State, port and detail on one line, so a port of 42801 without detail reads "unmapped 42801
    // null".
    out = st.state + " " + std::to_string(st.port) + " " + st.detail.value_or("null");
    hv::torrent::stop_torrent_session(*service);
  }
  // Without a router daemon is still -1, and kill(-1) would signal every process it may reach.
  if (daemon > 0) {
    kill(daemon, SIGTERM);
    int status = 0;
    // waitpid gives 0 while the daemon still runs, so this allows it up to 5 seconds (50 times 100
    // ms) to end.
    for (int i = 0; i < 50 && waitpid(daemon, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(daemon, SIGKILL);
    waitpid(daemon, &status, 0);
  }
  return out;
}

}  // namespace

TEST(PortCheck, MiniupnpdAsTheRouterInANamespace) {
  if (!fs::exists("/usr/sbin/miniupnpd")) GTEST_SKIP() << "miniupnpd not installed";
  // mkdtemp writes the final name into its argument, hence an array and not a literal.
  char tmpl[] = "/tmp/hv-portcheck-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  const auto out = hv::test::run_in_new_netns([&] { return router_scenario(dir, true); });
  std::stringstream log;
  // The scenario's answer comes back as a string, but the daemon's output only through this file.
  log << std::ifstream(dir / "miniupnpd.log").rdbuf();
  if (out.rfind("SKIP:", 0) == 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << out;
  }
  // The router's firewall backend cannot install rules in this sandbox, so
  // it holds no mapping for the session's port and says so (714).
  EXPECT_NE(log.str().find("GetSpecificPortMappingEntry"), std::string::npos) << log.str();
  // Only the start of the port is compared, so any port from 42800 to 42899 passes.
  EXPECT_EQ(out.rfind("unmapped 428", 0), 0u) << out << "\n" << log.str();
  EXPECT_EQ(out.substr(out.size() - 5), " null") << out;

  // No router at all: nobody answers the search.
  const auto alone = hv::test::run_in_new_netns([&] { return router_scenario(dir, false); });
  EXPECT_EQ(alone.rfind("no_router 428", 0), 0u) << alone;
  fs::remove_all(dir);
}
