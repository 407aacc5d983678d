// The port-mapping check against miniupnpd as the router, inside a network
// namespace of the test's own, and the parts of its dialogue.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "src/torrent/service/service.h"
#include "src/torrent/service/status.h"
#include "src/upnp/port_check.h"
#include "tests/engine/session/netns_child.h"
#include "tests/engine/session/router_ns.h"
#include "tests/engine/session/session_harness.h"

namespace fs = std::filesystem;
using namespace hv::upnp;

TEST(PortCheckParts, XmlTextsAndQueryBody) {
  const char* fault =
      "<s:Envelope><s:Body><s:Fault><detail><UPnPError><u:errorCode> 714 </u:errorCode>"
      "<errorDescription>NoSuchEntryInArray</errorDescription><NewInternalPort/></UPnPError></detail></s:Fault>"
      "</s:Body></s:Envelope>";
  EXPECT_EQ(xml_element_text(fault, "errorCode"), "714");
  EXPECT_EQ(xml_element_text(fault, "errorDescription"), "NoSuchEntryInArray");
  EXPECT_EQ(xml_element_text(fault, "NewInternalPort"), "");
  EXPECT_EQ(xml_element_text(fault, "NewInternalClient"), std::nullopt);
  EXPECT_EQ(soap_port_query_body("urn:schemas-upnp-org:service:WANIPConnection:1", 4242),
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetSpecificPortMappingEntry "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
            "<NewExternalPort>4242</NewExternalPort><NewProtocol>TCP</NewProtocol></u:GetSpecificPortMappingEntry>"
            "</s:Body></s:Envelope>");
  EXPECT_EQ(gateway_search_request(),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
}

TEST(PortCheck, OffAndNoSessionAskNobody) {
  // No runtime threads: the namespace test below forks this process.
  boost::asio::io_context io;
  auto service = std::make_shared<hv::torrent::TorrentService>(io.get_executor(), hv::torrent::ServiceSettings{});
  auto off = hv::torrent::torrent_port_status(*service, false);
  EXPECT_EQ(off.state, "off");
  EXPECT_EQ(off.port, 0);
  auto none = hv::torrent::torrent_port_status(*service, true);
  EXPECT_EQ(none.state, "no_session");
  EXPECT_EQ(none.port, 0);
  EXPECT_EQ(none.detail, std::nullopt);
}

namespace {

enum class Router { none, allows, denies };

// In a fresh namespace: a router (miniupnpd on int0) and a session of the
// service beside it. With forwarding on, the check runs once the engine's
// forwarder has had its answer from the router: the redirect in the
// router's firewall, or the refusal in its log. The answer of the check as
// "state port detail".
std::string router_scenario(const fs::path& dir, Router router, bool forward) {
  if (auto err = hv::test::router_network_up(dir); !err.empty()) return err;
  hv::test::Miniupnpd daemon;
  if (router != Router::none) {
    const char* rules = router == Router::allows
                            ? "allow 1024-65535 10.77.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n"
                            : "deny 0-65535 0.0.0.0/0 0-65535\n";
    if (auto err = daemon.start(dir, rules); !err.empty()) return err;
  }
  hv::test::Runtime rt;
  hv::torrent::ServiceSettings settings;
  settings.loopback_only = true;
  auto service = std::make_shared<hv::torrent::TorrentService>(rt.io().get_executor(), settings);
  hv::records::SessionPrefs prefs;
  prefs.port_forward = forward;
  auto started = hv::torrent::ensure_torrent_session(*service, dir / "root", prefs);
  if (auto* e = std::get_if<std::string>(&started)) return "no session: " + *e;
  const auto& session = std::get<hv::torrent::SessionStart>(started).session;
  if (!session->listen_addr) return "the session does not listen";
  const std::uint16_t port = session->listen_addr->port();
  const std::string asked = "AddPortMapping: ext port " + std::to_string(port) + " to ";
  const auto limit = std::chrono::seconds(60);

  std::string failure;
  if (forward && router == Router::allows &&
      !hv::test::Miniupnpd::wait_for_redirect(port, hv::test::kRouterLanAddress, limit)) {
    failure = "the session's port was never redirected:\n" + hv::test::Miniupnpd::redirects();
  }
  if (forward && router == Router::denies) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (daemon.log().find("Returning UPnPError 606") == std::string::npos && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string log = daemon.log();
    if (log.find(asked) == std::string::npos || log.find("Returning UPnPError 606") == std::string::npos)
      failure = "the router never refused the session's mapping";
  }
  std::string out = failure;
  if (failure.empty()) {
    auto st = hv::torrent::torrent_port_status(*service, true);
    out = st.state + " " + std::to_string(st.port) + " " + st.detail.value_or("null");
    // What the check must have found.
    const std::string p = std::to_string(port);
    std::string want = "unmapped " + p + " null";
    if (router == Router::none) want = "no_router " + p + " null";
    if (router == Router::allows && forward) want = "mapped " + p + " " + hv::test::kRouterLanAddress + ":" + p;
    if (out != want) out = "answer \"" + out + "\", expected \"" + want + "\"";
    else out = "OK";
  }
  hv::torrent::stop_torrent_session(*service);
  if (router != Router::none && !forward && daemon.log().find("AddPortMapping") != std::string::npos)
    out += "; a session without port forwarding asked for a mapping";
  if (router != Router::none && out != "OK") out += "\nrouter log:\n" + daemon.log();
  return out;
}

}  // namespace

TEST(PortCheck, MiniupnpdAsTheRouterInANamespace) {
  struct Case {
    const char* name;
    Router router;
    bool forward;
  } cases[] = {
      {"mapped by the session", Router::allows, true},
      {"port forwarding off", Router::allows, false},
      {"router refuses the mapping", Router::denies, true},
      {"no router", Router::none, true},
  };
  for (const auto& c : cases) {
    char tmpl[] = "/tmp/hv-portcheck-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    const auto out = hv::test::run_in_new_netns([&] { return router_scenario(dir, c.router, c.forward); });
    fs::remove_all(dir);
    if (out.rfind("SKIP:", 0) == 0) GTEST_SKIP() << out;
    EXPECT_EQ(out, "OK") << c.name;
  }
}
