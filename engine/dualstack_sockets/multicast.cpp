/*
 * Joins multicast groups on the machine's interfaces, sends on each usable one and picks the way
 * back to a sender. Creation checks the group scopes, binds the socket and joins; the interface
 * list it used is kept and drives later sends and reply lookups, so an interface that appears
 * afterwards is not seen until a new socket is created. A send sets the outgoing interface on the
 * shared socket and then sends, so sends must run one after another.
 */
#include "engine/dualstack_sockets/multicast.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <map>
#include <tuple>

#include "engine/errors/log.h"

namespace hv::engine {

namespace {

constexpr std::string_view kTarget = "engine::dualstack_sockets::multicast";

unsigned prefix_of(const sockaddr* mask) {
  if (!mask) return 0;
  unsigned n = 0;
  const unsigned char* p;
  std::size_t len;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    len = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    len = 16;
  } else {
    return 0;
  }
  for (std::size_t i = 0; i < len; ++i) n += static_cast<unsigned>(__builtin_popcount(p[i]));
  return n;
}

bool is_link_local_v6(const ip::address_v6& a) { return a.is_link_local(); }  // fe80::/10
// Tests the top seven bits (fc00::/7). A first byte of 0xFD masked with 0xFE gives 0xFC and
// matches; 0xFE stays 0xFE and does not.
bool is_unique_local_v6(const ip::address_v6& a) { return (a.to_bytes()[0] & 0xFE) == 0xFC; }

// First 16 bits with the four flag bits masked off.
std::uint16_t scope_prefix(const ip::address_v6& a) {
  auto b = a.to_bytes();
  // The scope sits in the low half of the second byte and the flags in the high half, so ff02::1
  // and ff12::1 both give 0xFF02.
  return static_cast<std::uint16_t>(((b[0] << 8) | b[1]) & 0xFF0F);
}

bool same_prefix(const ip::address& a, const ip::address& b, unsigned prefix) {
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) {
    // Prefix 0 is handled apart because it would shift a 32-bit value by 32, which is undefined.
    // Prefix 24 gives (1 << 8) - 1 = 0xFF, inverted to 0xFFFFFF00.
    std::uint32_t mask = prefix == 0 ? 0 : (prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1));
    return (a.to_v4().to_uint() & mask) == (b.to_v4().to_uint() & mask);
  }
  auto x = a.to_v6().to_bytes(), y = b.to_v6().to_bytes();
  // Compares one byte per round, the last one perhaps in part: prefix 20 takes 8, 8 and 4 bits,
  // and the final mask is 0xF0. Scope ids are not part of the bytes and play no role.
  for (unsigned bit = 0; bit < prefix && bit < 128; bit += 8) {
    unsigned take = std::min(8u, prefix - bit);
    unsigned char m = static_cast<unsigned char>(0xFF << (8 - take));
    if ((x[bit / 8] & m) != (y[bit / 8] & m)) return false;
  }
  return true;
}

}  // namespace

// Orders by the same fields that operator== compares. The removal of duplicates before sending
// relies on this, as equal entries must end up side by side after the sort.
bool MulticastOpts::operator<(const MulticastOpts& o) const {
  auto key = [](const MulticastOpts& m) {
    return std::tuple(m.interface_id, m.interface_addr, m.mcast_addr.address(), m.mcast_addr.port());
  };
  return key(*this) < key(o);
}

std::string MulticastOpts::debug() const {
  return "MulticastOpts { interface_id: " + std::to_string(interface_id) +
         ", interface_addr: " + interface_addr.to_string() +
         ", mcast_addr: " + format_socket_addr(mcast_addr.address(), mcast_addr.port()) + " }";
}

bool is_private_ipv4(const ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

std::optional<std::vector<NetInterface>> list_net_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<NetInterface> out;
  std::map<std::string, std::size_t> by_name;
  // getifaddrs returns an entry per address, so a name can come up several times; by_name gathers
  // them into one NetInterface. It stores positions rather than pointers because push_back may
  // move the elements.
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    auto [it, fresh] = by_name.try_emplace(i->ifa_name, out.size());
    if (fresh) out.push_back(NetInterface{i->ifa_name, ::if_nametoindex(i->ifa_name), {}});
    auto& nic = out[it->second];
    // The interface is already recorded here, so one without any IP address stays in the result
    // with an empty addrs.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      nic.addrs.push_back({ip::address_v4(ntohl(s->sin_addr.s_addr)), prefix_of(i->ifa_netmask)});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &s->sin6_addr, 16);
      nic.addrs.push_back({ip::address_v6(b, s->sin6_scope_id), prefix_of(i->ifa_netmask)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

MulticastUdpSocket MulticastUdpSocket::create(const boost::asio::any_io_executor& ex,
                                              const ip::udp::endpoint& bind_addr,
                                              const ip::udp::endpoint& ipv4_group,
                                              const ip::udp::endpoint& site_local_v6,
                                              std::optional<ip::udp::endpoint> link_local_v6, const BindOpts& opts) {
  return create_with(ex, bind_addr, ipv4_group, site_local_v6, link_local_v6, opts, list_net_interfaces());
}

MulticastUdpSocket MulticastUdpSocket::create_with(const boost::asio::any_io_executor& ex,
                                                   const ip::udp::endpoint& bind_addr,
                                                   const ip::udp::endpoint& ipv4_group,
                                                   const ip::udp::endpoint& site_local_v6,
                                                   std::optional<ip::udp::endpoint> link_local_v6,
                                                   const BindOpts& opts,
                                                   std::optional<std::vector<NetInterface>> nics) {
  // All checks on the arguments come before the bind, so a wrong scope or an empty interface list
  // fails without opening a socket. A missing link-local group is allowed and only turns that
  // group off.
  if (link_local_v6 &&
      (!link_local_v6->address().is_v6() || scope_prefix(link_local_v6->address().to_v6()) != 0xFF02))
    throw DualstackError(DualstackErrorKind::ProvidedLinkLocalAddrIsntLinkLocal);
  if (!site_local_v6.address().is_v6() || scope_prefix(site_local_v6.address().to_v6()) != 0xFF05)
    throw DualstackError(DualstackErrorKind::ProvidedSiteLocalAddrIsNotSiteLocal);
  if (!nics || nics->empty()) throw DualstackError(DualstackErrorKind::NoNics);

  auto sock = udp_socket_bind_dualstack(ex, bind_addr, opts);
  const auto group4 = ipv4_group.address().to_v4();
  // One successful join is enough. The |= operator does not short-circuit, so later joins still
  // run once this is true; with || they would be skipped.
  bool joined = false;
  // The any address leaves the choice of interface to the system. The loop below then joins on
  // each private IPv4 address as well, and a join that fails there is only logged.
  if (!sock.is_ipv6()) joined |= udp_socket_join_multicast_v4(sock, group4, ip::address_v4::any());
  for (const auto& nic : *nics) {
    for (const auto& a : nic.addrs) {
      if (a.addr.is_v4() && is_private_ipv4(a.addr.to_v4()))
        joined |= udp_socket_join_multicast_v4(sock, group4, a.addr.to_v4());
    }
    if (!sock.is_ipv6()) continue;
    // IPv6 membership goes by interface index, not by address, so the addresses are first reduced
    // to two flags. An interface with three global addresses and one link-local address joins each
    // group once. Here global means any IPv6 address that is not link-local.
    bool global = false, link = false;
    for (const auto& a : nic.addrs) {
      if (!a.addr.is_v6()) continue;
      (is_link_local_v6(a.addr.to_v6()) ? link : global) = true;
    }
    if (global) joined |= udp_socket_join_multicast_v6(sock, site_local_v6.address().to_v6(), nic.index);
    if (link && link_local_v6) joined |= udp_socket_join_multicast_v6(sock, link_local_v6->address().to_v6(), nic.index);
  }
  if (!joined) throw DualstackError(DualstackErrorKind::MulticastJoinFail);
  return MulticastUdpSocket(std::move(sock), ipv4_group, site_local_v6, link_local_v6, std::move(*nics));
}

std::optional<MulticastOpts> MulticastUdpSocket::multicast_opts_for_address(std::uint32_t id,
                                                                            const ip::address& a) const {
  if (a.is_v4() && is_private_ipv4(a.to_v4())) return MulticastOpts{id, a, v4_};
  if (a.is_v6() && sock_.is_ipv6()) {
    auto v6 = a.to_v6();
    if (is_link_local_v6(v6) && link_) return MulticastOpts{id, a, *link_};
    if (is_unique_local_v6(v6)) return MulticastOpts{id, a, site_};
  }
  log::trace(kTarget, "ignoring address", {{"oif_id", std::to_string(id)}, {"addr", a.to_string()}});
  return std::nullopt;
}

boost::asio::awaitable<std::size_t> MulticastUdpSocket::send_multicast_msg(std::span<const std::uint8_t> payload,
                                                                           const MulticastOpts& opts) {
  int fd = sock_.socket().native_handle();
  const bool group_v6 = opts.mcast_addr.address().is_v6();
  if (sock_.is_ipv6() || group_v6) {
    // The interface address and the group must be of one family; this is checked before the socket
    // option is touched.
    if (opts.interface_addr.is_v6() != group_v6)
      throw DualstackError(DualstackErrorKind::SendMulticastMsgProtocolMismatch);
    unsigned idx = opts.interface_id;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx) != 0)
      throw DualstackError::from_errno(DualstackErrorKind::SetMulticastIpv6);
  } else {
    if (!opts.interface_addr.is_v4()) throw DualstackError(DualstackErrorKind::SendMulticastMsgProtocolMismatch);
    in_addr ia{};
    // The IPv4 option names the interface by its address, in network byte order, while the IPv6
    // option above takes the index.
    ia.s_addr = htonl(opts.interface_addr.to_v4().to_uint());
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ia, sizeof ia) != 0)
      throw DualstackError::from_errno(DualstackErrorKind::SetMulticastIpv4);
  }
  // Only an IoError becomes a DualstackError of kind Send. The system_error that send_to throws on
  // cancellation passes through unchanged, so try_send_mcast_everywhere does not catch it and
  // stops instead of going on to the next option.
  try {
    co_return co_await sock_.send_to(payload, opts.mcast_addr);
  } catch (const IoError& e) {
    throw DualstackError(DualstackErrorKind::Send, e.code());
  }
}

boost::asio::awaitable<void> MulticastUdpSocket::try_send_mcast_everywhere(
    const std::function<std::optional<std::string>(const MulticastOpts&)>& payload_for) {
  std::vector<MulticastOpts> all;
  for (const auto& nic : nics_)
    for (const auto& a : nic.addrs)
      if (auto o = multicast_opts_for_address(nic.index, a.addr)) all.push_back(*o);
  // std::unique removes only neighbouring duplicates, hence the sort first.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  // Setting the outgoing interface and sending are one step per option, so
  // the sends share the socket one after another rather than interleaved.
  for (const auto& o : all) {
    // Called once per option, so the payload can differ by interface; returning none skips that
    // option. The function is held by reference across the suspensions and must outlive this
    // coroutine.
    auto payload = payload_for(o);
    if (!payload) continue;
    // Only a view: payload has to stay alive until the send completes, which it does as a local of
    // this loop round.
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload->data()), payload->size());
    try {
      auto n = co_await send_multicast_msg(bytes, o);
      log::trace(kTarget, "sent", {{"opts", o.debug()}, {"size", std::to_string(n)}, {"payload", *payload}});
    } catch (const Error& e) {
      log::debug(kTarget, std::string("error sending: ") + e.chain(), {{"opts", o.debug()}, {"payload", *payload}});
    }
  }
}

std::optional<MulticastOpts> MulticastUdpSocket::find_mcast_opts_for_reply(const ip::udp::endpoint& sender) const {
  const auto addr = ip_to_canonical(sender.address());
  for (const auto& nic : nics_) {
    for (const auto& a : nic.addrs) {
      if (addr.is_v4()) {
        if (a.addr.is_v4() && same_prefix(a.addr, addr, a.prefix_len)) return MulticastOpts{nic.index, a.addr, v4_};
      } else {
        auto v6 = addr.to_v6();
        // Every link shares fe80::/10, so a prefix cannot tell the links apart; the sender's scope
        // id, which is the index of the receiving interface, decides instead.
        if (is_link_local_v6(v6)) {
          if (link_ && nic.index == v6.scope_id() && a.addr.is_v6()) return MulticastOpts{nic.index, a.addr, *link_};
        } else if (is_unique_local_v6(v6) && a.addr.is_v6() && same_prefix(a.addr, addr, a.prefix_len)) {
          return MulticastOpts{nic.index, a.addr, site_};
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace hv::engine
