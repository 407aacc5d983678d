/*
 * Picks the IPv4 addresses worth probing on the local networks, and the machine's own address to
 * use toward a given peer. The overloads with an interface list hold the logic; those without one
 * read the system's current list and pass it on. Addresses are compared as host-order integers.
 */
#include "src/cast/lan/lan.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include "base/text/text.h"

namespace hv::cast {
namespace {

bool loopback(std::uint32_t a) { return (a >> 24) == 127; }
bool link_local(std::uint32_t a) { return (a >> 16) == 0xA9FE; }
bool private_range(std::uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
}

// Virtual and VPN adapters: sweeping through them reaches nobody's TV.
bool skipped_name(std::string_view name) {
  static constexpr std::array<std::string_view, 13> prefixes = {
      "wg", "zt", "tun", "tap", "ppp", "utun", "ipsec", "tailscale", "bridge", "vmnet", "vboxnet", "docker", "veth"};
  for (auto p : prefixes)
    if (hv::text::istarts_with(name, p)) return true;
  return false;
}

}  // namespace

std::vector<Ipv4> lan_sweep_addresses(const std::vector<Ipv4>& hints, const std::vector<Ipv4Iface>& ifaces) {
  std::vector<const Ipv4Iface*> kept;
  std::vector<std::uint32_t> own;
  for (const auto& e : ifaces) {
    if (loopback(e.address) || link_local(e.address) || !private_range(e.address) || skipped_name(e.name)) continue;
    kept.push_back(&e);
    own.push_back(e.address);
  }
  auto is_own = [&](std::uint32_t a) { return std::find(own.begin(), own.end(), a) != own.end(); };
  std::vector<Ipv4> out;
  std::unordered_set<std::uint32_t> taken;
  // Hints go in ahead of the subnets, so they are probed first; they need not lie in a local
  // network.
  for (const auto& h : hints) {
    const std::uint32_t a = h.to_uint();
    const unsigned first = a >> 24;
    if (first == 127 || (first >= 224 && first <= 239) || a == 0 || is_own(a)) continue;
    if (taken.insert(a).second) out.push_back(h);
  }
  for (const auto* e : kept) {
    if (e->prefix > 30) continue;
    const int prefix = e->prefix < 22 ? 24 : e->prefix;
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
    const std::uint32_t net = e->address & mask;
    const std::uint32_t broadcast = net | ~mask;
    for (std::uint32_t a = net + 1; a < broadcast; ++a) {
      if (is_own(a)) continue;
      if (taken.insert(a).second) out.push_back(Ipv4(a));
    }
  }
  return out;
}

std::optional<Ipv4> lan_address_toward(const boost::asio::ip::address& peer, const std::vector<Ipv4Iface>& ifaces) {
  std::vector<const Ipv4Iface*> candidates;
  for (const auto& e : ifaces)
    if (!loopback(e.address) && !link_local(e.address)) candidates.push_back(&e);
  if (candidates.empty()) return std::nullopt;
  if (peer.is_v4()) {
    const std::uint32_t p = peer.to_v4().to_uint();
    for (const auto* c : candidates)
      if (c->netmask != 0 && ((c->address ^ p) & c->netmask) == 0) return Ipv4(c->address);
  }
  return Ipv4(candidates.front()->address);
}

std::vector<Ipv4> lan_sweep_addresses(const std::vector<Ipv4>& hints) {
  auto list = hv::ipv4_ifaces::list_ipv4_interfaces();
  // When the interfaces cannot be listed, the hints alone are swept.
  return lan_sweep_addresses(hints, list ? *list : std::vector<Ipv4Iface>{});
}

std::optional<Ipv4> lan_address_toward(const boost::asio::ip::address& peer) {
  auto list = hv::ipv4_ifaces::list_ipv4_interfaces();
  if (!list) return std::nullopt;
  return lan_address_toward(peer, *list);
}

}  // namespace hv::cast
