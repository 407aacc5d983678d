/*
 * Opens, binds and uses the TCP and UDP sockets on Linux. Both bind functions run
 * bind_dualstack_socket, which sets the options, binds and returns a raw descriptor, and then hand
 * that descriptor to an Asio object. A guard owns the descriptor until Asio has taken it, so a
 * failure on the way closes it. On a dual-stack socket IPv4 peers appear as IPv4-mapped IPv6
 * addresses: accept and recv_from turn them into plain IPv4, and target_for turns them back before
 * a send.
 */
#include "engine/dualstack_sockets/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "engine/errors/log.h"

namespace hv::engine {

namespace {

constexpr std::string_view kTarget = "engine::dualstack_sockets::socket";

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes the descriptor when the scope ends, including by an exception. release() hands it on and
// leaves -1 behind, which the destructor ignores.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Fills ss for the family of the address and returns the length that bind expects for it. The
// bytes from to_bytes() are already in network order, so the address is copied as it is and only
// the port is swapped.
socklen_t to_sockaddr(const ip::address& a, std::uint16_t port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    auto b = a.to_v4().to_bytes();
    std::memcpy(&s->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  auto v6 = a.to_v6();
  auto b = v6.to_bytes();
  std::memcpy(&s->sin6_addr, b.data(), 16);
  // A link-local address is ambiguous without its scope id, so it has to survive the conversion in
  // both directions.
  s->sin6_scope_id = v6.scope_id();
  return sizeof(sockaddr_in6);
}

// The reverse of to_sockaddr. For a family other than IPv4 or IPv6 it returns false and leaves a
// and port untouched.
bool from_sockaddr(const sockaddr_storage& ss, ip::address& a, std::uint16_t& port) {
  if (ss.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &s->sin_addr, 4);
    a = ip::address_v4(b);
    port = ntohs(s->sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &s->sin6_addr, 16);
    a = ip::address_v6(b, s->sin6_scope_id);
    port = ntohs(s->sin6_port);
    return true;
  }
  return false;
}

}  // namespace

std::string format_socket_addr(const ip::address& a, std::uint16_t port) {
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
}

ip::address ip_to_canonical(const ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  }
  return a;
}

BindDevice bind_device_new(std::string_view name) {
  // c_str() below ends at the first NUL, so without this check a name with one inside would be
  // looked up as its shorter front part.
  if (name.find('\0') != std::string_view::npos) throw DualstackError(DualstackErrorKind::BindDeviceInvalid);
  std::string n(name);
  // Cleared so that a leftover value from an earlier call is not taken for the cause when the
  // lookup returns 0. An index of 0 is never stored in a BindDevice.
  errno = 0;
  unsigned idx = ::if_nametoindex(n.c_str());
  if (idx == 0) {
    if (errno == 0) throw DualstackError(DualstackErrorKind::BindDeviceInvalid);
    throw DualstackError::from_errno(DualstackErrorKind::BindDeviceInvalidError);
  }
  return BindDevice{n, idx};
}

void bind_device_apply(const BindDevice& device, int fd, bool is_ipv6) {
  std::uint32_t net = htonl(device.index);
  // Set on IPv6 sockets too, but there a failure of this IPv4 option is ignored and only the IPv6
  // option decides. On an IPv4 socket it is the only option, so its failure throws.
  int r = ::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &net, sizeof net);
  if (!is_ipv6) {
    if (r != 0) throw DualstackError::from_errno(DualstackErrorKind::BindDeviceSetDeviceError);
    return;
  }
  // Linux reads both options in network byte order (IPV6_UNICAST_IF too,
  // unlike some other systems): a host-order index names no interface.
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &net, sizeof net) != 0)
    throw DualstackError::from_errno(DualstackErrorKind::BindDeviceSetDeviceError);
}

std::optional<ip::address_v4> local_interface_addrs_list(const BindDevice& device) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<ip::address_v4> out;
  // The search ends through the loop condition rather than a return, so the list is freed whether
  // or not an address was found. A failed listing and a device without a suitable address both
  // give none.
  for (ifaddrs* i = list; i && !out; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (::if_nametoindex(i->ifa_name) != device.index) continue;
    auto* s = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    ip::address_v4 a(ntohl(s->sin_addr.s_addr));
    // 0xA9 is 169 and 0xFE is 254, so the mask compares the first two bytes. Such self-assigned
    // addresses are passed over and the search goes on.
    if ((a.to_uint() & 0xFFFF0000u) == 0xA9FE0000u) continue;  // 169.254.0.0/16
    out = a;
  }
  ::freeifaddrs(list);
  return out;
}

// The order matters: IPV6_V6ONLY, SO_REUSEADDR and the device are set before bind, as the first
// two affect whether and how the bind succeeds. The guard gives up the descriptor only in the last
// step, so each throw before it closes the socket.
BoundSocket bind_dualstack_socket(const ip::address& addr, std::uint16_t port, const BindOpts& opts, bool udp) {
  const bool v6 = addr.is_v6();
  FdGuard fd{::socket(v6 ? AF_INET6 : AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC,
                      udp ? IPPROTO_UDP : IPPROTO_TCP)};
  if (fd.fd < 0) throw DualstackError::from_errno(DualstackErrorKind::SocketNew);
  const std::string addr_text = format_socket_addr(addr, port);

  bool dualstack = false;
  if (v6 && addr.to_v6().is_unspecified()) {
    // Set explicitly in both cases, because the default for new sockets is a system setting. A
    // specific address such as ::1 skips this block and is reported as not dual-stack, whatever
    // was requested.
    int only_v6 = opts.request_dualstack ? 0 : 1;
    log::trace(kTarget, "setting only_v6", {{"addr", addr_text}, {"only_v6", only_v6 ? "true" : "false"}});
    if (::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof only_v6) != 0)
      throw DualstackError::only_v6(only_v6 != 0, last_error());
    dualstack = opts.request_dualstack;
  } else if (opts.request_dualstack) {
    log::debug(kTarget, "ignored dualstack request as it only applies to [::] address", {{"addr", addr_text}});
  }

  // For TCP this lets a listener bind its port again while old connections are still in TIME_WAIT.
  // For UDP on Linux it lets several sockets share a port, so it is left to the caller.
  if (!udp || opts.reuse_address) {
    int one = 1;
    if (::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      throw DualstackError::from_errno(DualstackErrorKind::ReuseAddress);
  }
  if (opts.device) bind_device_apply(*opts.device, fd.fd, v6);

  sockaddr_storage ss;
  socklen_t len = to_sockaddr(addr, port, ss);
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved before logging, since the log call may change errno.
    auto err = last_error();
    log::trace(kTarget, "error binding: " + err.message(), {{"addr", addr_text}});
    throw DualstackError(DualstackErrorKind::Bind, err);
  }

  // Asks the system for the real address: with port 0 the kernel picks a free port, and only this
  // call reveals it.
  sockaddr_storage local;
  socklen_t local_len = sizeof local;
  if (::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
    throw DualstackError::from_errno(DualstackErrorKind::LocalAddr);
  BoundSocket out;
  if (!from_sockaddr(local, out.local_ip, out.local_port)) throw DualstackError(DualstackErrorKind::AsSocket);
  if (out.local_ip.is_v6() != v6) {
    log::debug(kTarget, "mismatch between local_addr() and requested bind_addr",
               {{"local_addr", format_socket_addr(out.local_ip, out.local_port)}, {"bind_addr", addr_text}});
    throw DualstackError(DualstackErrorKind::LocalBindAddrMismatch);
  }
  // Adds O_NONBLOCK to the flags already set instead of replacing them.
  int flags = ::fcntl(fd.fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags | O_NONBLOCK) != 0)
    throw DualstackError::from_errno(DualstackErrorKind::SetNonblocking);
  out.dualstack = dualstack;
  out.fd = fd.release();
  return out;
}

DualstackTcpListener tcp_listener_bind_dualstack(const boost::asio::any_io_executor& ex,
                                                 const ip::tcp::endpoint& addr, const BindOpts& opts) {
  auto b = bind_dualstack_socket(addr.address(), addr.port(), opts, false);
  // Takes over the descriptor that bind_dualstack_socket returned, so a failing listen or assign
  // below closes it.
  FdGuard fd{b.fd};
  // Built from the address the system reported, not the requested one, so local_addr() shows the
  // actual port.
  ip::tcp::endpoint local(b.local_ip, b.local_port);
  log::debug(kTarget, "listening on TCP",
             {{"addr", format_socket_addr(b.local_ip, b.local_port)},
              {"requested_addr", format_socket_addr(addr.address(), addr.port())},
              {"dualstack", b.dualstack ? "true" : "false"}});
  if (::listen(fd.fd, 1024) != 0) throw DualstackError::from_errno(DualstackErrorKind::Listen);
  ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(local.protocol(), fd.fd, ec);
  if (ec) throw DualstackError(DualstackErrorKind::RuntimeFromStd, ec);
  // After a successful assign the acceptor owns the descriptor. Without the release the guard
  // would close it too, under the acceptor's feet.
  fd.release();
  return DualstackTcpListener(std::move(acceptor), local, b.dualstack);
}

DualstackUdpSocket udp_socket_bind_dualstack(const boost::asio::any_io_executor& ex,
                                             const ip::udp::endpoint& addr, const BindOpts& opts) {
  // Same path as the TCP listener but without listen: a UDP socket can receive as soon as it is
  // bound.
  auto b = bind_dualstack_socket(addr.address(), addr.port(), opts, true);
  FdGuard fd{b.fd};
  ip::udp::endpoint local(b.local_ip, b.local_port);
  log::debug(kTarget, "listening on UDP",
             {{"addr", format_socket_addr(b.local_ip, b.local_port)},
              {"requested_addr", format_socket_addr(addr.address(), addr.port())},
              {"dualstack", b.dualstack ? "true" : "false"}});
  ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(local.protocol(), fd.fd, ec);
  if (ec) throw DualstackError(DualstackErrorKind::RuntimeFromStd, ec);
  // The Asio socket owns the descriptor from here on; the guard must let go only after assign has
  // succeeded.
  fd.release();
  return DualstackUdpSocket(std::move(sock), local, b.dualstack);
}

boost::asio::awaitable<std::pair<ip::tcp::socket, ip::tcp::endpoint>> DualstackTcpListener::accept() {
  for (;;) {
    ip::tcp::endpoint peer;
    auto [ec, sock] = co_await acceptor_.async_accept(
        peer, boost::asio::as_tuple(boost::asio::use_awaitable));
    // These two mean that no connection was ready after all, so the wait starts again with a fresh
    // peer. Other errors go to the caller, who decides whether to call accept again.
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) continue;
    if (ec) throw IoError(ec);
    co_return std::pair{std::move(sock), socket_addr_to_canonical(peer)};
  }
}

ip::udp::endpoint DualstackUdpSocket::target_for(const ip::udp::endpoint& target) const {
  if (is_ipv6() && dualstack_ && target.address().is_v4())
    return {ip::make_address_v6(ip::v4_mapped, target.address().to_v4()), target.port()};
  return target;
}

// The memory behind buf must stay valid until the await ends. One call reads one datagram: what
// does not fit into buf is lost, and a count of 0 is an empty datagram, not the end of a stream.
boost::asio::awaitable<std::pair<std::size_t, ip::udp::endpoint>> DualstackUdpSocket::recv_from(
    std::span<std::uint8_t> buf) {
  ip::udp::endpoint from;
  auto [ec, n] = co_await socket_.async_receive_from(boost::asio::buffer(buf.data(), buf.size()), from,
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
  // A cancelled read is not a socket fault: report it as Asio does.
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) throw IoError(ec);
  co_return std::pair{n, socket_addr_to_canonical(from)};
}

boost::asio::awaitable<std::size_t> DualstackUdpSocket::send_to(std::span<const std::uint8_t> payload,
                                                                const ip::udp::endpoint& target) {
  auto [ec, n] = co_await socket_.async_send_to(boost::asio::buffer(payload.data(), payload.size()),
                                                target_for(target),
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
  // Kept apart from IoError as in recv_from, so that callers can tell a cancelled send from a
  // failed one.
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) throw IoError(ec);
  co_return n;
}

std::optional<std::size_t> DualstackUdpSocket::try_send_to(std::span<const std::uint8_t> payload,
                                                           const ip::udp::endpoint& target) {
  auto to = target_for(target);
  // Goes past Asio straight to the descriptor. MSG_DONTWAIT makes this single call non-blocking
  // whatever the state of the socket.
  ssize_t n = ::sendto(socket_.native_handle(), payload.data(), payload.size(), MSG_DONTWAIT, to.data(),
                       static_cast<socklen_t>(to.size()));
  if (n < 0) {
    // A full send buffer is not an error: none tells the caller to wait and try again. It differs
    // from 0, which is the result of sending an empty payload.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    throw IoError::from_errno(errno);
  }
  return static_cast<std::size_t>(n);
}

bool udp_socket_join_multicast_v4(DualstackUdpSocket& sock, const ip::address_v4& group,
                                  const ip::address_v4& interface_addr) {
  log::trace(kTarget, "joining multicast v4 group",
             {{"multiaddr", group.to_string()}, {"interface", interface_addr.to_string()}});
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group.to_uint());
  m.imr_interface.s_addr = htonl(interface_addr.to_uint());
  if (::setsockopt(sock.socket().native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    log::debug(kTarget, "error joining multicast v4 group: " + last_error().message(),
               {{"multiaddr", group.to_string()}, {"interface", interface_addr.to_string()}});
    return false;
  }
  return true;
}

bool udp_socket_join_multicast_v6(DualstackUdpSocket& sock, const ip::address_v6& group,
                                  std::uint32_t interface_index) {
  log::trace(kTarget, "joining multicast v6 group",
             {{"multiaddr", group.to_string()}, {"interface", std::to_string(interface_index)}});
  ipv6_mreq m{};
  auto b = group.to_bytes();
  // The group bytes are already in network order and are copied as they are. The interface index
  // below stays in host order, unlike the one in bind_device_apply.
  std::memcpy(&m.ipv6mr_multiaddr, b.data(), 16);
  m.ipv6mr_interface = interface_index;
  if (::setsockopt(sock.socket().native_handle(), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    log::debug(kTarget, "error joining multicast v6 group: " + last_error().message(),
               {{"multiaddr", group.to_string()}, {"interface", std::to_string(interface_index)}});
    return false;
  }
  return true;
}

}  // namespace hv::engine
