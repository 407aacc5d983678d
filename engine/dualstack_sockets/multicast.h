#pragma once
// Multicast on every usable interface of the machine (local service
// discovery): joining the groups, sending on each interface, and finding the
// way back to a sender.
#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/dualstack_sockets/socket.h"

namespace hv::engine {

struct MulticastOpts {
  std::uint32_t interface_id = 0;
  ip::address interface_addr;
  ip::udp::endpoint mcast_addr;

  bool operator==(const MulticastOpts& o) const {
    return interface_id == o.interface_id && interface_addr == o.interface_addr && mcast_addr == o.mcast_addr;
  }
  bool operator<(const MulticastOpts& o) const;
  // MulticastOpts { interface_id: .., interface_addr: .., mcast_addr: .. }
  std::string debug() const;
};

struct InterfaceAddr {
  ip::address addr;
  unsigned prefix_len = 0;
};

struct NetInterface {
  std::string name;
  std::uint32_t index = 0;
  std::vector<InterfaceAddr> addrs;
};

// The machine's interfaces with their addresses; none when unreadable.
std::optional<std::vector<NetInterface>> list_net_interfaces();

// 10/8, 127/8, 172.16/12, 192.168/16.
bool is_private_ipv4(const ip::address_v4& a);

class MulticastUdpSocket {
 public:
  // Throws DualstackError.
  static MulticastUdpSocket create(const boost::asio::any_io_executor& ex, const ip::udp::endpoint& bind_addr,
                                   const ip::udp::endpoint& ipv4_group, const ip::udp::endpoint& site_local_v6,
                                   std::optional<ip::udp::endpoint> link_local_v6, const BindOpts& opts);
  // The same with a given interface list instead of the machine's.
  static MulticastUdpSocket create_with(const boost::asio::any_io_executor& ex, const ip::udp::endpoint& bind_addr,
                                        const ip::udp::endpoint& ipv4_group, const ip::udp::endpoint& site_local_v6,
                                        std::optional<ip::udp::endpoint> link_local_v6, const BindOpts& opts,
                                        std::optional<std::vector<NetInterface>> nics);

  DualstackUdpSocket& socket() { return sock_; }
  const std::vector<NetInterface>& interfaces() const { return nics_; }

  std::optional<MulticastOpts> multicast_opts_for_address(std::uint32_t interface_id, const ip::address& a) const;
  // Throws DualstackError.
  boost::asio::awaitable<std::size_t> send_multicast_msg(std::span<const std::uint8_t> payload,
                                                         const MulticastOpts& opts);
  // Sends payload_for(opts) on every distinct way out; failures are logged.
  boost::asio::awaitable<void> try_send_mcast_everywhere(
      const std::function<std::optional<std::string>(const MulticastOpts&)>& payload_for);
  std::optional<MulticastOpts> find_mcast_opts_for_reply(const ip::udp::endpoint& sender) const;

 private:
  MulticastUdpSocket(DualstackUdpSocket sock, ip::udp::endpoint v4, ip::udp::endpoint site,
                     std::optional<ip::udp::endpoint> link, std::vector<NetInterface> nics)
      : sock_(std::move(sock)), v4_(v4), site_(site), link_(link), nics_(std::move(nics)) {}
  DualstackUdpSocket sock_;
  ip::udp::endpoint v4_;
  ip::udp::endpoint site_;
  std::optional<ip::udp::endpoint> link_;
  std::vector<NetInterface> nics_;
};

}  // namespace hv::engine
