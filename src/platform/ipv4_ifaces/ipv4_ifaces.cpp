/*
 * Copies the IPv4 entries of the getifaddrs list into values of their own, so that the list can be
 * freed before returning. An interface with several IPv4 addresses appears once for each.
 */
#include "src/platform/ipv4_ifaces/ipv4_ifaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bit>

namespace hv::ipv4_ifaces {

std::optional<std::vector<Ipv4Iface>> list_ipv4_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<Ipv4Iface> out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    Ipv4Iface e;
    e.name = p->ifa_name ? p->ifa_name : "";
    e.address = ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr);
    if (p->ifa_netmask) e.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr);
    e.prefix = std::popcount(e.netmask);
    out.push_back(std::move(e));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace hv::ipv4_ifaces
