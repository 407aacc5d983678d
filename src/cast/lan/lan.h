#pragma once
// The machine's own addresses toward devices on the local network: which
// address a device can reach, and which addresses a unicast sweep probes.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <optional>
#include <vector>

#include "src/platform/ipv4_ifaces/ipv4_ifaces.h"

namespace hv::cast {

using hv::ipv4_ifaces::Ipv4Iface;
using Ipv4 = boost::asio::ip::address_v4;

// Over a given interface list (pure, for tests).
std::vector<Ipv4> lan_sweep_addresses(const std::vector<Ipv4>& hints, const std::vector<Ipv4Iface>& ifaces);
std::optional<Ipv4> lan_address_toward(const boost::asio::ip::address& peer, const std::vector<Ipv4Iface>& ifaces);

// Over the machine's interfaces, read afresh.
std::vector<Ipv4> lan_sweep_addresses(const std::vector<Ipv4>& hints);
std::optional<Ipv4> lan_address_toward(const boost::asio::ip::address& peer);

}  // namespace hv::cast
