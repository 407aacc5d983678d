#pragma once
// The machine's network links as the kernel describes them (rtnetlink and
// getifaddrs), and the local address the kernel picks for an outgoing UDP
// flow. No policy here: see src/net_route.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hv::net_adapters {

struct IpAddr {
  bool v6 = false;
  std::uint8_t bytes[16] = {};
  std::string text;  // dotted decimal, or RFC 5952
  bool operator==(const IpAddr& o) const { return v6 == o.v6 && text == o.text; }
};

struct Link {
  std::string name;
  std::uint32_t index = 0;
  std::uint16_t type = 0;  // ARPHRD_*
  std::string kind;        // the link driver's kind ("wireguard", "tun", "veth", ...), may be empty
  bool up = false;         // administratively up and operationally up (or unknown)
  bool default_route = false;
  std::uint32_t route_metric = 0;  // lowest metric of its default routes
  std::vector<IpAddr> addresses;   // every address, in the kernel's order
};

// Empty on any failure.
std::vector<Link> list_links();

// The local address of a UDP socket connected to `host`:`port` (nothing is
// sent); nothing when a step fails.
std::optional<IpAddr> outgoing_address(const std::string& host = "1.1.1.1", std::uint16_t port = 53);

}  // namespace hv::net_adapters
