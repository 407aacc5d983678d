/*
 * Opens the listeners in a fixed order, TCP first and uTP second, because the UDP bind reuses the
 * address and port that TCP really got. The result then settles which port is announced.
 */
#include "engine/session/listeners.h"

#include "engine/errors/error.h"
#include "engine/errors/log.h"

namespace hv::engine {

// A configured port wins even on a loopback address. Otherwise 127.x.x.x and ::1 give none, since
// no other host could reach them, and any other address gives its bound port.
std::optional<std::uint16_t> announce_port_for(const ip::tcp::endpoint& bound, std::optional<std::uint16_t> configured) {
  if (configured) return configured;
  const auto a = bound.address();
  if (a.is_v4() && a.to_v4().to_bytes()[0] == 127) return std::nullopt;
  if (a.is_v6() && a.to_v6() == ip::address_v6::loopback()) return std::nullopt;
  return bound.port();
}

ListenResult listen_start(const boost::asio::any_io_executor& ex, const ListenerOptions& opts,
                          const std::optional<BindDevice>& device, const CancellationToken& token) {
  ListenResult r;
  ip::tcp::endpoint addr = opts.listen_addr;
  // Only the IPv6 wildcard is swapped for the IPv4 one; a specific IPv6 address is kept even with
  // listen_ipv4_only.
  if (opts.listen_ipv4_only && addr.address().is_v6() && addr.address().is_unspecified())
    addr = {ip::address_v4::any(), addr.port()};
  r.bound_addr = addr;

  if (opts.mode != ListenMode::UtpOnly) {
    BindOpts bo;
    bo.device = device;
    bo.request_dualstack = !opts.listen_ipv4_only;
    try {
      r.tcp.emplace(tcp_listener_bind_dualstack(ex, addr, bo));
    } catch (...) {
      throw Error("error starting TCP listener", current_error());
    }
    // With port 0 the system picks one, so the real port has to be read back before the UDP bind
    // below uses it.
    r.bound_addr = r.tcp->local_addr();
    log::info("session", "Listening on TCP " + format_socket_addr(r.bound_addr.address(), r.bound_addr.port()) +
                             " for incoming peer connections");
  }

  if (opts.mode != ListenMode::TcpOnly) {
    const ip::udp::endpoint uaddr(r.bound_addr.address(), r.bound_addr.port());
    try {
      BindOpts bo;
      bo.device = device;
      bo.request_dualstack = true;
      auto sock = udp_socket_bind_dualstack(ex, uaddr, bo);
      utp::SocketOptions so = opts.utp_socket_options.value_or(utp::SocketOptions{});
      so.cancellation_token = token.child_token();
      // Read before the socket is moved into the uTP layer. bound_addr changes only once that
      // layer exists, so a failure leaves the TCP address in place.
      const auto local = sock.local_addr();
      r.utp = utp::Socket::create(std::move(sock), std::move(so));
      r.bound_addr = {local.address(), local.port()};
      log::info("session", "Listening on UDP " + format_socket_addr(local.address(), local.port()) +
                               " for incoming uTP peer connections");
    } catch (...) {
      auto err = current_error();
      // Without TCP there is nothing left to listen on, so the error goes to the caller. With TCP
      // up it is logged and r.utp stays null.
      if (!r.tcp) throw;
      log::error("session", "Error listening on UDP " + format_socket_addr(uaddr.address(), uaddr.port()) + ": " +
                                err->chain());
    }
  }

  r.announce_port = announce_port_for(r.bound_addr, opts.announce_port);
  r.upnp = opts.enable_upnp_port_forwarding;
  return r;
}

}  // namespace hv::engine
