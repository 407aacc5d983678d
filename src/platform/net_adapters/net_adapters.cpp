/*
 * Asks the kernel for links, routes and addresses and joins the answers into one list of Link
 * records. list_links must dump the links first, because the route pass finds its link through the
 * index map built there and the address pass matches on the names collected there. Both dumps go
 * through one helper that hands raw netlink messages to a callback. outgoing_address stands apart
 * and learns the local address from a connected UDP socket.
 */
#include "src/platform/net_adapters/net_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>

namespace hv::net_adapters {
namespace {

// The caller must pass an AF_INET or AF_INET6 address, since whatever is not AF_INET is read as
// IPv6. An IPv4 address fills the first 4 bytes and leaves the other 12 zero.
IpAddr ip_of(const sockaddr* sa) {
  IpAddr a;
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.bytes, &in->sin_addr, 4);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.v6 = true;
    std::memcpy(a.bytes, &in6->sin6_addr, 16);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  }
  a.text = text;
  return a;
}

// One rtnetlink dump; `each` sees every message of the answer.
template <class F>
bool dump(int type, unsigned char family, F each) {
  // Close-on-exec keeps the socket out of programs that this process starts.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  struct {
    nlmsghdr h;
    rtgenmsg g;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = static_cast<unsigned short>(type);
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.g.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = ::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof req;
  std::vector<char> buf(1 << 16);
  bool done = false;
  // The answer can span several datagrams, so reading goes on until NLMSG_DONE; a lost or failed
  // read would otherwise look like a short but complete list.
  while (ok && !done) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    std::size_t len = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ok = false;
        break;
      }
      // The message lies in buf, which the next recv overwrites, so the callback must copy what it
      // keeps. It also runs before the outcome of the dump is known, so results are complete only
      // if dump returns true.
      each(h);
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::vector<Link> list_links() {
  std::vector<Link> links;
  // Maps the kernel's interface index to a position in links. Positions stay valid while the
  // vector grows, where pointers would not.
  std::map<std::uint32_t, std::size_t> by_index;
  bool ok = dump(RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    Link l;
    l.index = static_cast<std::uint32_t>(ifi->ifi_index);
    l.type = ifi->ifi_type;
    // A link that sends no operational state is judged by its IFF_UP flag alone.
    unsigned char oper = IF_OPER_UNKNOWN;
    int alen = static_cast<int>(IFLA_PAYLOAD(h));
    for (rtattr* a = IFLA_RTA(ifi); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
      if (a->rta_type == IFLA_IFNAME) {
        // strnlen keeps the terminator out of the name and stays inside the attribute if there is
        // none.
        l.name.assign(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
      } else if (a->rta_type == IFLA_OPERSTATE && RTA_PAYLOAD(a) >= 1) {
        oper = *static_cast<const unsigned char*>(RTA_DATA(a));
      } else if (a->rta_type == IFLA_LINKINFO) {
        // The kind is nested: IFLA_LINKINFO holds its own run of attributes, walked with its own
        // remaining length.
        int ilen = static_cast<int>(RTA_PAYLOAD(a));
        for (rtattr* i = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(i, ilen); i = RTA_NEXT(i, ilen))
          if (i->rta_type == IFLA_INFO_KIND)
            l.kind.assign(static_cast<const char*>(RTA_DATA(i)), strnlen(static_cast<const char*>(RTA_DATA(i)), RTA_PAYLOAD(i)));
      }
    }
    l.up = (ifi->ifi_flags & IFF_UP) != 0 && (oper == IF_OPER_UP || oper == IF_OPER_UNKNOWN);
    // Taken before push_back, so size() is the position the new link is about to get.
    by_index[l.index] = links.size();
    links.push_back(std::move(l));
  });
  if (!ok) return {};

  for (unsigned char family : {AF_INET, AF_INET6}) {
    dump(RTM_GETROUTE, family, [&](nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE) return;
      auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
      // A destination length of 0 is a default route. The unicast test drops entries such as
      // unreachable or blackhole routes, which lead nowhere.
      if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
      std::optional<std::uint32_t> oif;
      std::uint32_t metric = 0;
      int alen = static_cast<int>(RTM_PAYLOAD(h));
      for (rtattr* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) oif = *static_cast<const std::uint32_t*>(RTA_DATA(a));
        if (a->rta_type == RTA_PRIORITY && RTA_PAYLOAD(a) >= 4) metric = *static_cast<const std::uint32_t*>(RTA_DATA(a));
      }
      if (!oif) return;
      auto it = by_index.find(*oif);
      if (it == by_index.end()) return;
      Link& l = links[it->second];
      // Must run before default_route is set: the first route stores its metric outright, because
      // a minimum against the initial 0 would stay 0. Metrics 600 and then 100 leave 100, with
      // IPv4 and IPv6 routes sharing the one field.
      l.route_metric = l.default_route ? std::min(l.route_metric, metric) : metric;
      l.default_route = true;
    });
  }

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs also lists interfaces without an address and link-layer entries; both are skipped
    // here, which meets the precondition of ip_of.
    if (a->ifa_addr == nullptr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
    for (Link& l : links)
      if (l.name == a->ifa_name) l.addresses.push_back(ip_of(a->ifa_addr));
  }
  ::freeifaddrs(list);
  return links;
}

std::optional<IpAddr> outgoing_address(const std::string& host, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // inet_pton takes only a dotted IPv4 literal, so a host name gives nothing and no lookup is
  // made.
  if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<IpAddr> out;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  socklen_t len = sizeof local;
  // The order matters: binding to the wildcard address leaves the choice open, connect makes the
  // kernel pick a route and source address, and getsockname then reads that choice back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
    out = ip_of(reinterpret_cast<sockaddr*>(&local));
  ::close(fd);
  return out;
}

}  // namespace hv::net_adapters
