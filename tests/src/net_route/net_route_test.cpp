// Adapter rules on link tables the test writes, and the whole report inside
// a network namespace the test makes: a veth link with the default gateway
// and a tun link (a VPN's device) that carries the preferred default route.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if_arp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/json/codec.h"
#include "src/net_route/net_route.h"

using namespace hv::net_route;
using hv::net_adapters::IpAddr;
using hv::net_adapters::Link;

namespace {

// Fills the address bytes and the text together, since the rules look at the bytes and the report
// prints the text.
IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddr ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  ip.text = std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
  return ip;
}
// Sets just the bytes the tests need: the leading two, which tell fe80 from 2001, and the last.
// The text is taken from the caller, not formatted from the bytes.
IpAddr v6(std::uint8_t first, std::uint8_t second, std::uint8_t last, std::string text) {
  IpAddr ip;
  ip.v6 = true;
  ip.bytes[0] = first;
  ip.bytes[1] = second;
  ip.bytes[15] = last;
  ip.text = std::move(text);
  return ip;
}
// Links start out up and without a default route; a test that wants a link down clears the flag
// afterwards.
Link link(std::string name, std::uint32_t index, std::uint16_t type, std::vector<IpAddr> addrs, bool route = false,
          std::uint32_t metric = 0, std::string kind = "") {
  Link l;
  l.name = std::move(name);
  l.index = index;
  l.type = type;
  l.kind = std::move(kind);
  l.up = true;
  l.default_route = route;
  l.route_metric = metric;
  l.addresses = std::move(addrs);
  return l;
}

}  // namespace

// Three of the eight links are dropped: the loopback, eth2 with nothing but link-local addresses,
// and down0. The rest keep their order, and the indexes into the list below depend on that.
TEST(NetRoute, AdapterRules) {
  std::vector<Link> links = {
      link("lo", 1, ARPHRD_LOOPBACK, {v4(127, 0, 0, 1)}),
      link("wlan0", 2, ARPHRD_ETHER, {v6(0x20, 0x01, 5, "2001::5"), v4(192, 168, 1, 5)}, true, 600),
      link("wg0", 3, ARPHRD_NONE, {v4(10, 2, 0, 2)}, true, 50, "wireguard"),
      link("eth1", 4, ARPHRD_ETHER, {v4(10, 0, 0, 9)}),  // no gateway
      link("eth2", 5, ARPHRD_ETHER, {v4(169, 254, 3, 4), v6(0xFE, 0x80, 1, "fe80::1")}, true),
      link("tailscale0", 6, ARPHRD_ETHER, {v4(100, 64, 0, 1)}),
      link("down0", 7, ARPHRD_ETHER, {v4(10, 1, 1, 1)}, true),
      link("v6only", 8, ARPHRD_ETHER, {v6(0x20, 0x01, 9, "2001::9")}, true, 1),
  };
  // Position 6 is down0. Apart from this flag it would qualify as a gateway.
  links[6].up = false;
  std::vector<Adapter> list = adapters_of(links);
  std::vector<std::string> names;
  for (const Adapter& a : list) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"wlan0", "wg0", "eth1", "tailscale0", "v6only"}));
  EXPECT_EQ(list[0].addr, "192.168.1.5");  // the first IPv4 address
  EXPECT_FALSE(list[0].vpn);
  EXPECT_TRUE(list[0].gateway);
  // The metric is the route's metric times 1000 plus the link index: 600*1000+2. The index thus
  // separates links whose routes have equal metrics.
  EXPECT_EQ(list[0].metric, 600002u);
  EXPECT_TRUE(list[1].vpn);
  EXPECT_FALSE(list[1].gateway);  // not an Ethernet link
  EXPECT_FALSE(list[2].gateway);
  EXPECT_TRUE(list[3].vpn);  // by name
  EXPECT_EQ(list[4].addr, "2001::9");

  // The IPv6-only gateway has the smallest metric but no IPv4 address.
  ASSERT_NE(direct_interface(list), nullptr);
  // By metric alone v6only would win with 1*1000+8=1008 against 600002.
  EXPECT_EQ(direct_interface(list)->name, "wlan0");

  auto report = route_report(list, v4(10, 2, 0, 2));
  auto json = hv::json::to_json(report);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"interfaces":[{"name":"wlan0","label":"wlan0","addr":"192.168.1.5","vpn":false},)"
                   R"({"name":"wg0","label":"wg0","addr":"10.2.0.2","vpn":true},)"
                   R"({"name":"tailscale0","label":"tailscale0","addr":"100.64.0.1","vpn":true},)"
                   R"({"name":"v6only","label":"v6only","addr":"2001::9","vpn":false}],)"
                   R"("direct":"wlan0","via":"wg0","via_vpn":true})");
  // No adapter holds this address, so the route is left unknown instead of falling back to the
  // direct one.
  auto unknown = route_report(list, v4(8, 8, 8, 8));
  EXPECT_EQ(unknown.via, std::nullopt);
  EXPECT_FALSE(unknown.via_vpn);

  // Equal metrics: the first listed wins.
  std::vector<Link> twins = {link("a", 1, ARPHRD_ETHER, {v4(10, 0, 0, 1)}, true, 5),
                             link("b", 1, ARPHRD_ETHER, {v4(10, 0, 1, 1)}, true, 5)};
  // Both twins share index 1 as well, so their metrics are equal at 5001 and only the order
  // decides.
  EXPECT_EQ(direct_interface(adapters_of(twins))->name, "a");
  EXPECT_EQ(adapters_of({link("x", 7, ARPHRD_ETHER, {v4(10, 0, 0, 1)}, true, 4294967)})[0].metric, 4294967007u);
  // 4294968*1000+7 no longer fits 32 bits and is held at the maximum instead of wrapping to a
  // tiny, preferred value. The line before is the largest route metric that still fits.
  EXPECT_EQ(adapters_of({link("x", 7, ARPHRD_ETHER, {v4(10, 0, 0, 1)}, true, 4294968)})[0].metric, 4294967295u);

  using hv::records::Route;
  using R = std::optional<std::string>;
  // The result is either an interface name or an error. An empty name means no particular
  // interface, which is what Auto gives. A named interface need only be among the adapters: eth1
  // resolves although the report does not offer it.
  EXPECT_EQ(std::get<R>(resolve_route(Route{Route::Kind::Auto, ""}, list)), std::nullopt);
  EXPECT_EQ(std::get<R>(resolve_route(Route{Route::Kind::Direct, ""}, list)), "wlan0");
  EXPECT_EQ(std::get<R>(resolve_route(Route{Route::Kind::Iface, "eth1"}, list)), "eth1");
  EXPECT_EQ(std::get<RouteError>(resolve_route(Route{Route::Kind::Iface, "eth9"}, list)).key, "route_missing:eth9");
  EXPECT_EQ(std::get<RouteError>(resolve_route(Route{Route::Kind::Direct, ""}, std::vector<Adapter>{})).key,
            "route_no_direct");
}

// The namespace is made in a forked child, so the test process keeps its own network. The child
// sends one text back through a pipe: the report, or a line starting with SKIP or FAIL.
TEST(NetRoute, ReportInsideANetworkNamespace) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    // Does not return. It leaves with _exit, so the child runs none of the exit handlers inherited
    // from the test process.
    auto say = [&](const std::string& s) {
      (void)!::write(out[1], s.data(), s.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNET) != 0) say("SKIP no network namespace: " + std::string(std::strerror(errno)));
    // The descriptor stays open until the child ends, because a tun device that is not persistent
    // disappears with it.
    int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "tun9");
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (tun < 0 || ::ioctl(tun, TUNSETIFF, &ifr) != 0) say("SKIP no tun device");
    // The commands are chained, so the first failure stops the setup. The tun route has metric 50
    // against 200 on v0, so the kernel prefers the tunnel for outgoing traffic.
    const char* setup =
        "ip link set lo up && ip link add v0 type veth peer name v1 && "
        "ip addr add 10.9.0.2/24 dev v0 && ip addr add 10.9.0.1/24 dev v1 && "
        "ip link set v0 up && ip link set v1 up && "
        "ip link add v2 type veth peer name v3 && ip addr add 169.254.7.7/16 dev v2 && "
        "ip link set v2 up && ip link set v3 up && "
        "ip route add default via 10.9.0.1 dev v0 metric 200 && "
        "ip addr add 10.8.0.2/24 dev tun9 && ip link set tun9 up && "
        "ip route add default dev tun9 metric 50";
    if (std::system(setup) != 0) say("SKIP cannot build the links (no veth?)");
    auto report = hv::json::to_json(net_interfaces());
    say(report ? *report : "FAIL " + report.error());
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  // The loop ends at end of file, which comes only once each write end is closed; this is why the
  // parent closes its own copy first.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A machine without the needed rights or devices skips the test and shows the child's reason.
  if (got.rfind("SKIP", 0) == 0) GTEST_SKIP() << got;
  // The veth link without a gateway (v1) and the link-local one (v2) are not
  // offered; the direct link is the veth one, traffic goes through the tun.
  EXPECT_EQ(got, R"({"interfaces":[{"name":"tun9","label":"tun9","addr":"10.8.0.2","vpn":true},)"
                 R"({"name":"v0","label":"v0","addr":"10.9.0.2","vpn":false}],)"
                 R"("direct":"v0","via":"tun9","via_vpn":true})");
}
