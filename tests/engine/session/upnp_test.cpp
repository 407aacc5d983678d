/*
 * Checks the gateway port mapping code from its texts up to a running daemon. The first cases feed
 * fixed strings and interface lists to the functions that build requests, read answers, resolve
 * URLs and pick a local address. Two scenarios then run in fresh network namespaces, one with a
 * scripted device that answers searches and one with miniupnpd as router. Each scenario returns
 * its outcome as a string, which the calling test compares; a string starting with SKIP: skips the
 * test instead of failing it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <regex>
#include <thread>

#include "engine/async/spawn.h"
#include "engine/upnp/upnp.h"
#include "tests/engine/session/netns_child.h"
#include "tests/engine/session/router_ns.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace hv::engine;
using namespace hv::engine::upnp;

namespace {

// A search for every gateway device, answers held back at most 1 s.
Options gateway_search() {
  Options o;
  o.search_target = std::string(kInternetGatewayDevice1);
  o.max_answer_delay = 1;
  return o;
}

}  // namespace

TEST(Upnp, WireTexts) {
  EXPECT_EQ(ssdp_search_request(),
            "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\nMX: 3\r\n"
            "ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n\r\n");
  EXPECT_EQ(ssdp_search_request(gateway_search()),
            "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\nMX: 1\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
  // Header names match in either case, and blanks around the value are cut off, as the next check
  // shows with two spaces before the URL and one after it.
  EXPECT_EQ(ssdp_parse_location("HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://10.0.0.1:5000/rootDesc.xml\r\n\r\n"),
            "http://10.0.0.1:5000/rootDesc.xml");
  EXPECT_EQ(ssdp_parse_location("HTTP/1.1 200 OK\r\nlocation:  http://a/d.xml \r\n\r\n"), "http://a/d.xml");
  // A NOTIFY is an announcement and not an answer, so it is refused although it has a Location. An
  // answer without a Location is refused as well.
  EXPECT_THROW(ssdp_parse_location("NOTIFY * HTTP/1.1\r\nLocation: http://a/\r\n\r\n"), Error);
  EXPECT_THROW(ssdp_parse_location("HTTP/1.1 200 OK\r\nST: x\r\n\r\n"), Error);

  // The one port given is used on both sides, 4240 outside and 4240 inside, and the lease is
  // written in whole seconds.
  auto body = add_port_mapping_body(kWanIpConnection1, 4240, asio::ip::make_address("10.1.2.3"), std::chrono::seconds(60));
  EXPECT_NE(body.find("<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost>"
                      "</NewRemoteHost><NewExternalPort>4240</NewExternalPort><NewProtocol>TCP</NewProtocol>"
                      "<NewInternalPort>4240</NewInternalPort><NewInternalClient>10.1.2.3</NewInternalClient>"
                      "<NewEnabled>1</NewEnabled><NewPortMappingDescription>"),
            std::string::npos);
  EXPECT_NE(body.find("<NewLeaseDuration>60</NewLeaseDuration></u:AddPortMapping>"), std::string::npos);

  // A null `want` means the reference must be refused. A relative reference replaces what follows
  // the last slash of the base path, so "ctl" against /desc/root.xml gives /desc/ctl, and against
  // a base without a path gives /ctl. A reference starting with two slashes keeps only the scheme.
  // An ftp URL and an empty reference are errors.
  struct {
    const char* base;
    const char* ref;
    const char* want;
  } urls[] = {
      {"http://10.0.0.1:5000/desc/root.xml", "/ctl/IPConn", "http://10.0.0.1:5000/ctl/IPConn"},
      {"http://10.0.0.1:5000/desc/root.xml", "ctl", "http://10.0.0.1:5000/desc/ctl"},
      {"http://10.0.0.1:5000", "ctl", "http://10.0.0.1:5000/ctl"},
      {"http://10.0.0.1:5000/desc/root.xml", "//h/x", "http://h/x"},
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
  // The brackets belong to the URL syntax, so the host comes back without them, ready to be parsed
  // as an address.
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
  // Of the five services, the PPP one and version 2 have another type, and the ftp control URL
  // cannot be resolved. That bad entry is dropped alone: "/second", which follows it in the same
  // list, is still collected.
  auto eps = wan_ip_services_collect(xml, "http://10.0.0.1:80/root.xml");
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].control_url, "http://10.0.0.1:80/deep");
  EXPECT_EQ(eps[1].control_url, "http://10.0.0.1:80/second");
  // A description that is cut off is an error, not an empty list.
  EXPECT_THROW(wan_ip_services_collect("<root><device>", "http://a/"), Error);
  // The order is that of the document and not of the types asked for: the PPP service sits on the
  // root device and so comes first, although its type is named second.
  auto both = services_collect(xml, "http://10.0.0.1:80/root.xml", {kWanIpConnection1, kWanPppConnection1});
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(both[0].control_url, "http://10.0.0.1:80/ppp");
  EXPECT_EQ(both[0].service_type, kWanPppConnection1);
  EXPECT_EQ(both[1].control_url, "http://10.0.0.1:80/deep");
  EXPECT_EQ(both[2].control_url, "http://10.0.0.1:80/second");
}

TEST(Upnp, LocalIpForGateway) {
  // Each interface has a name, an index and its addresses with their prefix lengths. Both eth
  // interfaces carry an address in the same fe80::/64 network.
  std::vector<NetInterface> ifs = {
      {"lo", 1, {{asio::ip::make_address("127.0.0.1"), 8}}},
      {"eth0", 2, {{asio::ip::make_address("192.168.5.20"), 24}, {asio::ip::make_address("fe80::2"), 64}}},
      {"eth1", 3, {{asio::ip::make_address("10.9.0.7"), 16}, {asio::ip::make_address("fe80::3"), 64}}},
  };
  EXPECT_EQ(local_ip_for_gateway(asio::ip::make_address("192.168.5.1"), ifs).to_string(), "192.168.5.20");
  EXPECT_EQ(local_ip_for_gateway(asio::ip::make_address("10.9.200.1"), ifs).to_string(), "10.9.0.7");
  // The link-local prefix fits eth0 and eth1 alike, so the scope id has to decide: 3 is the index
  // of eth1.
  auto v6 = asio::ip::make_address_v6("fe80::1");
  v6.scope_id(3);
  EXPECT_EQ(local_ip_for_gateway(v6, ifs).to_string(), "fe80::3");
  try {
    // No listed network contains this gateway, and the error must name the address that was asked
    // for.
    local_ip_for_gateway(asio::ip::make_address("172.16.0.1"), ifs);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "can't determine local IP relative to 172.16.0.1: couldn't find a local ip address");
  }
}

namespace {

// Answers every search it hears with each of `answers`, to the asker.
asio::awaitable<void> answer_searches(asio::ip::udp::socket& sock, const std::vector<std::string>& answers,
                                      std::string& heard) {
  // The loop has no exit of its own. Closing the socket makes the pending receive throw, which
  // ends the coroutine; it was started detached, so that exception goes nowhere.
  std::array<char, 2048> buf;
  asio::ip::udp::endpoint from;
  for (;;) {
    auto n = co_await sock.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    // Each search replaces the text before it, so what remains is the last request heard.
    heard.assign(buf.data(), n);
    for (const auto& a : answers) sock.send_to(asio::buffer(a), from);
  }
}

// Inside a fresh network namespace: a LAN on a veth pair and a device on it
// that answers searches, some answers naming another host than the sender.
// The locations the search keeps, then the search request it heard.
std::string search_scenario() {
  // Both ends of the veth pair have to be up, or the link has no carrier. A command that fails
  // returns text without the SKIP: prefix, so the test fails instead of being skipped.
  for (const char* c : {"ip link set lo up", "ip link add int0 type veth peer name int1",
                        "ip addr add 10.78.0.1/24 dev int0", "ip link set int0 up", "ip link set int1 up"})
    if (std::system((std::string(c) + " 2>/dev/null").c_str()) != 0) return std::string("setup failed: ") + c;
  asio::io_context io;
  asio::ip::udp::socket device(io, asio::ip::udp::v4());
  device.set_option(asio::ip::udp::socket::reuse_address(true));
  device.bind({asio::ip::address_v4::any(), 1900});
  // The interface is named by its address because a fresh namespace has no default route from
  // which the kernel could choose one for the group.
  device.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("239.255.255.250"),
                                                    asio::ip::make_address_v4("10.78.0.1")));
  // The first answer names another host, the second puts user info before the right one, and the
  // third is no search answer. The fourth is kept, the fifth repeats it and must not use up a
  // place, the sixth takes the second place, and the seventh comes after the limit of two is
  // reached.
  const std::vector<std::string> answers = {
      "HTTP/1.1 200 OK\r\nLOCATION: http://10.78.0.99:5000/elsewhere.xml\r\n\r\n",
      "HTTP/1.1 200 OK\r\nLOCATION: http://x@10.78.0.1:5000/userinfo.xml\r\n\r\n",
      "NOTIFY * HTTP/1.1\r\nLOCATION: http://10.78.0.1:5000/notify.xml\r\n\r\n",
      "HTTP/1.1 200 OK\r\nLOCATION: http://10.78.0.1:5000/rootDesc.xml\r\n\r\n",
      "HTTP/1.1 200 OK\r\nLOCATION: http://10.78.0.1:5000/rootDesc.xml\r\n\r\n",
      "HTTP/1.1 200 OK\r\nLOCATION: http://10.78.0.1:5001/second.xml\r\n\r\n",
      "HTTP/1.1 200 OK\r\nLOCATION: http://10.78.0.1:5002/over_the_limit.xml\r\n\r\n",
  };
  std::string heard;
  asio::co_spawn(io, answer_searches(device, answers, heard), asio::detached);

  Options opts = gateway_search();
  opts.listen_time = std::chrono::seconds(1);
  opts.max_gateways = 2;
  const std::optional<BindDevice> any_device;
  std::string out;
  // The search decides when the run ends: closing the device stops the answering coroutine, and
  // with no work left the context returns before its 10 s are over.
  asio::co_spawn(io, ssdp_search(opts, any_device), [&](std::exception_ptr e, std::vector<std::string> found) {
    if (e) out = "the search failed\n";
    for (const auto& l : found) out += l + "\n";
    boost::system::error_code ec;
    device.close(ec);
  });
  io.run_for(std::chrono::seconds(10));
  return out + heard;
}

}  // namespace

TEST(Upnp, SearchKeepsOnlyAnswersThatNameTheirSender) {
  const auto out = hv::test::run_in_new_netns(search_scenario);
  if (out.rfind("SKIP:", 0) == 0) GTEST_SKIP() << out;
  // The locations come in order of arrival. The heard text must equal the request built from
  // gateway_search() alone, since listen time and gateway limit are local settings that are not
  // sent.
  EXPECT_EQ(out, "http://10.78.0.1:5000/rootDesc.xml\nhttp://10.78.0.1:5001/second.xml\n" +
                     ssdp_search_request(gateway_search()));
}

namespace {

// Runs inside a fresh network namespace: a router with miniupnpd, and our
// forwarder beside it on the router's LAN. Returns "OK" on success.
std::string gateway_scenario(const fs::path& dir) {
  // The helpers report trouble as text and success as an empty string; their text is handed on
  // unchanged, so a SKIP: from them reaches the test.
  if (auto err = hv::test::router_network_up(dir); !err.empty()) return err;
  hv::test::Miniupnpd router;
  if (auto err = router.start(dir); !err.empty()) return err;

  // Watches the router's firewall while the forwarder runs.
  bool redirected = false;
  // The wait blocks, so it has its own thread while this one drives the forwarder. It must look
  // during the run, because a mapping lasts only 4 s without renewal. The plain bool is read after
  // join(), which makes the thread's write visible.
  std::thread watch([&] {
    redirected = hv::test::Miniupnpd::wait_for_redirect(47001, hv::test::kRouterLanAddress, std::chrono::seconds(8));
  });
  asio::io_context io;
  CancellationToken token;
  Options opts;
  // The lease is twice the search interval, so a renewal is due before the mapping made by the
  // round before it runs out.
  opts.lease_duration = std::chrono::seconds(4);
  opts.search_interval = std::chrono::seconds(2);
  opts.listen_time = std::chrono::seconds(1);
  asio::co_spawn(io, with_cancel(token, port_forwarder_run({47001}, opts, std::nullopt, hv::http::Client(), token)),
                 asio::detached);
  asio::steady_timer stop(io, std::chrono::seconds(9));
  // Cancelling after 9 s is the normal end; the 20 s of run_for below only bound a forwarder that
  // does not stop.
  stop.async_wait([&](auto) { token.cancel(); });
  io.run_for(std::chrono::seconds(20));
  watch.join();
  const std::string rules = hv::test::Miniupnpd::redirects();
  router.stop();
  const std::string text = router.log();

  if (!redirected) return "no redirect of port 47001 in the router's firewall:\n" + rules + "\ndaemon log:\n" + text;
  // Every AddPortMapping the daemon admitted for our port and address.
  std::regex added(
      "AddPortMapping: ext port 47001 to 10\\.77\\.0\\.1:47001 protocol TCP for: Halvane torrent "
      "leaseduration=4 rhost=\\n[^\\n]*permission rule 0 matched : port mapping accepted");
  // A match spans two lines of the daemon's log, the request and then the permission rule that let
  // it in, so a request the daemon turned down is not counted.
  auto n = std::distance(std::sregex_iterator(text.begin(), text.end(), added), std::sregex_iterator());
  // 9 s at one request every 2 s: the first mapping and at least two renewals.
  if (n < 3) return "expected a mapping and its renewals, daemon log:\n" + text;
  // Enough accepted mappings do not excuse an error answer: a single one anywhere in the log fails
  // the scenario.
  if (text.find("Returning UPnPError") != std::string::npos) return "the daemon refused a request:\n" + text;
  return "OK";
}

}  // namespace

TEST(Upnp, ForwardsAndRenewsOnMiniupnpdInNamespace) {
  // mkdtemp writes the final name over the X characters, so the template must be a writable array
  // and not a string literal.
  char tmpl[] = "/tmp/hv-upnp-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  const auto out = hv::test::run_in_new_netns([&] { return gateway_scenario(dir); });
  fs::remove_all(dir);
  if (out.rfind("SKIP:", 0) == 0) GTEST_SKIP() << out;
  EXPECT_EQ(out, "OK");
}
