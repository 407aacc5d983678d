#pragma once
// The machine's IPv4 interface addresses with their netmasks, in the order
// getifaddrs gives them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hv::ipv4_ifaces {

struct Ipv4Iface {
  std::string name;
  std::uint32_t address = 0;  // host byte order
  std::uint32_t netmask = 0;  // host byte order
  int prefix = 0;
};

// None when the list cannot be read.
std::optional<std::vector<Ipv4Iface>> list_ipv4_interfaces();

}  // namespace hv::ipv4_ifaces
