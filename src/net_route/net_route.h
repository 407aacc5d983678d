#pragma once
// The adapters the torrent settings offer, VPN and virtual adapters marked,
// the adapter of the direct connection and the one the system routes through.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "src/platform/net_adapters/net_adapters.h"
#include "src/records/torrent.h"

namespace hv::net_route {

struct Adapter {
  std::string name;
  std::vector<hv::net_adapters::IpAddr> addresses;  // usable unicast ones
  std::string addr;                                  // first IPv4, else first
  std::uint32_t metric = 0;
  bool vpn = false;
  bool gateway = false;
};

// Lower-case substrings that mark a VPN by name or driver.
inline constexpr const char* kVpnNames[] = {"tap-windows", "wintun",    "wireguard", "openvpn",     "ovpn",     "vpn",
                                            "tunnel",      "nordlynx",  "anyconnect", "fortinet",   "globalprotect",
                                            "pangp",       "tailscale", "zerotier",  "hamachi",     "radmin"};

// Usable adapters of the links: up, not loopback, with a usable address.
std::vector<Adapter> adapters_of(const std::vector<hv::net_adapters::Link>& links);
std::vector<Adapter> list_net_interfaces();

// The non-VPN gateway adapter with an IPv4 address and the smallest metric
// (the first of equals); nothing when none qualifies.
const Adapter* direct_interface(const std::vector<Adapter>& list);

hv::records::NetRouteReport route_report(const std::vector<Adapter>& list,
                                         const std::optional<hv::net_adapters::IpAddr>& outgoing);
// The net_interfaces command: the route towards 1.1.1.1 (HV_ROUTE_PROBE
// when set) tells which adapter carries outgoing traffic.
hv::records::NetRouteReport net_interfaces();

// auto: nothing (the system's routing); direct: that adapter's name or
// "route_no_direct"; iface: the name when it exists, else "route_missing:" +
// name.
struct RouteError {
  std::string key;
};
std::variant<std::optional<std::string>, RouteError> resolve_route(const hv::records::Route& route,
                                                                   const std::vector<Adapter>& list);

}  // namespace hv::net_route

namespace hv::net_route {

// The first IPv4 address of the adapter named exactly `name`; none when
// there is no such adapter or it has no IPv4 address.
std::optional<std::string> adapter_ipv4(const std::vector<Adapter>& list, const std::string& name);

}  // namespace hv::net_route
