/*
 * Turns the system's network links into a filtered adapter list and answers routing questions from
 * it. adapters_of sets the VPN mark, gateway mark and metric that direct_interface later chooses
 * by. route_report and resolve_route both rely on that choice, so the adapter reported as direct
 * is the one a direct route picks from the same list. net_interfaces takes a fresh list and
 * combines it with the outgoing address; the other lookups work on whatever list the caller holds.
 */
#include "src/net_route/net_route.h"

#include <net/if_arp.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/text/text.h"

namespace hv::net_route {
namespace {

using hv::net_adapters::IpAddr;
using hv::net_adapters::Link;

// Rules out loopback (127.x.x.x), link-local (169.254.x.x) and all-zero IPv4 addresses, and their
// IPv6 counterparts below.
bool usable(const IpAddr& a) {
  if (!a.v6) {
    if (a.bytes[0] == 127) return false;
    if (a.bytes[0] == 169 && a.bytes[1] == 254) return false;
    return !(a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0);
  }
  bool zero = std::all_of(a.bytes, a.bytes + 15, [](std::uint8_t b) { return b == 0; });
  if (zero && (a.bytes[15] == 0 || a.bytes[15] == 1)) return false;  // :: and ::1
  // The prefix is ten bits long, so just the top two bits of the second byte count: fe80 and febf
  // both match, fec0 does not.
  return !(a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80);      // fe80::/10
}

// Point-to-point and tunnel links carry no Ethernet frames: VPN drivers
// (tun, WireGuard, PPP) and the kernel's tunnels.
bool virtual_type(std::uint16_t type) {
  switch (type) {
    case ARPHRD_PPP:
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:  // ARPHRD_IP6GRE
      return true;
    default:
      return false;
  }
}

// The route metric decides and the link index breaks ties: metric 100 on link 3 gives 100003. The
// sum is made in 64 bits and held at the 32-bit maximum, so a huge metric ranks last instead of
// wrapping round to the front.
std::uint32_t saturating_metric(std::uint32_t route_metric, std::uint32_t index) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t m = std::uint64_t(route_metric) * 1000;
  if (m > max) return std::uint32_t(max);
  m += index;
  return m > max ? std::uint32_t(max) : std::uint32_t(m);
}

}  // namespace

std::vector<Adapter> adapters_of(const std::vector<Link>& links) {
  std::vector<Adapter> out;
  for (const Link& l : links) {
    if (!l.up || l.type == ARPHRD_LOOPBACK) continue;
    Adapter a;
    for (const IpAddr& ip : l.addresses)
      if (usable(ip)) a.addresses.push_back(ip);
    // A link left without a usable address is dropped, which also makes front() below valid.
    if (a.addresses.empty()) continue;
    a.name = l.name;
    auto v4 = std::find_if(a.addresses.begin(), a.addresses.end(), [](const IpAddr& ip) { return !ip.v6; });
    a.addr = (v4 != a.addresses.end() ? *v4 : a.addresses.front()).text;
    // Lower-cased because the entries of kVpnNames are, and the search is case-sensitive. Name and
    // kind are searched together, so a match in either marks a VPN.
    const std::string description = hv::text::ascii_lower(l.name + " " + l.kind);
    a.vpn = virtual_type(l.type) ||
            std::any_of(std::begin(kVpnNames), std::end(kVpnNames),
                        [&](const char* n) { return description.find(n) != std::string::npos; });
    // A default route alone is not enough: a tunnel that holds one is no gateway here.
    a.gateway = l.default_route && l.type == ARPHRD_ETHER;
    a.metric = saturating_metric(l.route_metric, l.index);
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<Adapter> list_net_interfaces() { return adapters_of(hv::net_adapters::list_links()); }

// The result points into the list, so it is valid as long as the vector lives unchanged.
const Adapter* direct_interface(const std::vector<Adapter>& list) {
  const Adapter* best = nullptr;
  for (const Adapter& a : list) {
    if (a.vpn || !a.gateway) continue;
    if (std::none_of(a.addresses.begin(), a.addresses.end(), [](const IpAddr& ip) { return !ip.v6; })) continue;
    // The strict comparison keeps the earlier adapter when metrics are equal.
    if (best == nullptr || a.metric < best->metric) best = &a;
  }
  return best;
}

hv::records::NetRouteReport route_report(const std::vector<Adapter>& list, const std::optional<IpAddr>& outgoing) {
  hv::records::NetRouteReport r;
  if (const Adapter* d = direct_interface(list)) r.direct = d->name;
  // Left at its default when no adapter qualifies.
  if (outgoing)
    for (const Adapter& a : list)
      if (std::find(a.addresses.begin(), a.addresses.end(), *outgoing) != a.addresses.end()) {
        // The adapter that owns the outgoing address carries the traffic. The first owner wins,
        // and without one via stays unset.
        r.via = a.name;
        r.via_vpn = a.vpn;
        break;
      }
  // Plain adapters, neither VPN nor gateway, are not listed, though via may still name one of
  // them.
  for (const Adapter& a : list)
    if (a.vpn || a.gateway) r.interfaces.push_back({a.name, a.name, a.addr, a.vpn});
  return r;
}

hv::records::NetRouteReport net_interfaces() {
  // The address whose route is asked for; tests point it at loopback.
  const char* probe = std::getenv("HV_ROUTE_PROBE");
  // An empty variable counts as unset.
  return route_report(list_net_interfaces(), hv::net_adapters::outgoing_address(probe && *probe ? probe : "1.1.1.1"));
}

std::variant<std::optional<std::string>, RouteError> resolve_route(const hv::records::Route& route,
                                                                   const std::vector<Adapter>& list) {
  using K = hv::records::Route::Kind;
  // An empty optional is a success that means no binding to an adapter; failures come back as the
  // RouteError alternative.
  if (route.kind == K::Auto) return std::optional<std::string>{};
  if (route.kind == K::Direct) {
    const Adapter* d = direct_interface(list);
    if (d == nullptr) return RouteError{"route_no_direct"};
    return std::optional<std::string>{d->name};
  }
  // The adapter must be in the list now, so a saved name whose adapter has gone is reported and
  // not quietly replaced by another route.
  for (const Adapter& a : list)
    if (a.name == route.name) return std::optional<std::string>{route.name};
  return RouteError{"route_missing:" + route.name};
}

}  // namespace hv::net_route

namespace hv::net_route {

std::optional<std::string> adapter_ipv4(const std::vector<Adapter>& list, const std::string& name) {
  for (const auto& a : list) {
    if (a.name != name) continue;
    for (const auto& ip : a.addresses)
      if (!ip.v6) return ip.text;
    // The first adapter with the name settles the answer; later ones are not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace hv::net_route
