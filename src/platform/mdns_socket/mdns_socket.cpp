/*
 * Opens the multicast-DNS socket and sends datagrams through it. open_mdns_socket binds the port,
 * then joins the group once per interface address; send_to_group takes that descriptor and
 * switches its outgoing interface before each copy. Each call reads the interface list afresh, so
 * sending follows later network changes, while the memberships remain those made at opening.
 */
#include "src/platform/mdns_socket/mdns_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hv::mdns_socket {

Opened open_mdns_socket() {
  Opened out;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.error = std::strerror(errno);
    return out;
  }
  // The error text is built before the close, which could overwrite errno. `out.fd` is set only at
  // the very end, so a failure leaves it at -1.
  auto fail = [&](const char* what) {
    out.error = std::string(what) + ": " + std::strerror(errno);
    ::close(fd);
    return out;
  };
  int one = 1;
  // Both options must be set before bind, or a port already in use would refuse it.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("SO_REUSEADDR");
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return fail("SO_REUSEPORT");
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_port = htons(5353);
  bind_to.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) return fail("bind 5353");
  unsigned char ttl = 255, loop = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);

  int joined = 0;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      ip_mreq m{};
      m.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
      m.imr_interface = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
      // A refused join is just not counted, for example a second address on an interface that has
      // already joined.
      if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) ++joined;
    }
    ::freeifaddrs(list);
  }
  // With no join made, the system picks the interface; only a failure here is fatal.
  if (joined == 0) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return fail("join 224.0.0.251");
  }
  out.fd = fd;
  return out;
}

int send_to_group(int fd, const void* data, std::size_t size) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  to.sin_addr.s_addr = inet_addr("224.0.0.251");
  int sent = 0;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
      if ((ntohl(a.s_addr) >> 24) == 127) continue;
      if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) continue;
      if (::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) ++sent;
    }
    ::freeifaddrs(list);
  }
  // If no copy went out, one last try uses whatever outgoing interface the socket has; a result of
  // 0 means that failed too.
  if (sent == 0 && ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) ++sent;
  return sent;
}

}  // namespace hv::mdns_socket
