#pragma once
// The multicast-DNS socket: UDP 0.0.0.0:5353 shared with any responder
// already on the machine (avahi-daemon), joined to 224.0.0.251 on every
// IPv4 interface.
#include <cstddef>
#include <string>

namespace hv::mdns_socket {

struct Opened {
  int fd = -1;  // non-blocking; the caller owns it
  std::string error;
};

Opened open_mdns_socket();

// Sends one datagram to 224.0.0.251:5353 out of every IPv4 interface but
// loopback (none: the system's choice); how many went out.
int send_to_group(int fd, const void* data, std::size_t size);

}  // namespace hv::mdns_socket
