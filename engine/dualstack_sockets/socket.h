#pragma once
// Listening and datagram sockets of the engine. A socket bound to [::] with
// request_dualstack serves IPv4 and IPv6 at once; every peer address that
// leaves this layer is canonical (IPv4-mapped IPv6 becomes plain IPv4).
#include <chrono>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/dualstack_sockets/error.h"

namespace hv::engine {

namespace ip = boost::asio::ip;

// A network interface chosen by name.
struct BindDevice {
  std::string name;
  std::uint32_t index = 0;  // never 0
};

// Throws DualstackError (BindDeviceInvalid, BindDeviceInvalidError).
BindDevice bind_device_new(std::string_view name);
// Pins an open socket to the device. Throws BindDeviceSetDeviceError.
void bind_device_apply(const BindDevice& device, int fd, bool is_ipv6);
// The device's first IPv4 address outside 169.254.0.0/16.
std::optional<ip::address_v4> local_interface_addrs_list(const BindDevice& device);

struct BindOpts {
  std::optional<BindDevice> device;
  bool request_dualstack = false;
  bool reuse_address = false;  // UDP only; TCP listeners always reuse
};

ip::address ip_to_canonical(const ip::address& a);
inline ip::tcp::endpoint socket_addr_to_canonical(const ip::tcp::endpoint& e) {
  return {ip_to_canonical(e.address()), e.port()};
}
inline ip::udp::endpoint socket_addr_to_canonical(const ip::udp::endpoint& e) {
  return {ip_to_canonical(e.address()), e.port()};
}

struct BoundSocket {
  int fd = -1;  // non-blocking, owned by the caller
  ip::address local_ip;
  std::uint16_t local_port = 0;
  bool dualstack = false;
};

// The shared core of both binds. Throws DualstackError; closes the socket
// on every failure.
BoundSocket bind_dualstack_socket(const ip::address& addr, std::uint16_t port, const BindOpts& opts, bool udp);

class DualstackTcpListener {
 public:
  DualstackTcpListener(ip::tcp::acceptor acceptor, ip::tcp::endpoint local, bool dualstack)
      : acceptor_(std::move(acceptor)), local_(local), dualstack_(dualstack) {}
  const ip::tcp::endpoint& local_addr() const { return local_; }
  bool is_dualstack() const { return dualstack_; }
  // The next connection and its canonical remote address. Throws IoError.
  boost::asio::awaitable<std::pair<ip::tcp::socket, ip::tcp::endpoint>> accept();
  ip::tcp::acceptor& acceptor() { return acceptor_; }

 private:
  ip::tcp::acceptor acceptor_;
  ip::tcp::endpoint local_;
  bool dualstack_;
};

// How long a receive loop waits after a socket error before it reads again,
// so that an error that repeats does not spin.
inline constexpr std::chrono::milliseconds kReceiveErrorBackoff{200};

class DualstackUdpSocket {
 public:
  DualstackUdpSocket(ip::udp::socket socket, ip::udp::endpoint local, bool dualstack)
      : socket_(std::move(socket)), local_(local), dualstack_(dualstack) {}
  const ip::udp::endpoint& local_addr() const { return local_; }
  bool is_ipv6() const { return local_.address().is_v6(); }
  bool is_dualstack() const { return dualstack_; }

  // Byte count and the canonical sender. Throws IoError, or
  // boost::system::system_error(operation_aborted) when cancelled.
  boost::asio::awaitable<std::pair<std::size_t, ip::udp::endpoint>> recv_from(std::span<std::uint8_t> buf);
  // Sends, waiting while the socket would block. Throws IoError.
  boost::asio::awaitable<std::size_t> send_to(std::span<const std::uint8_t> payload, const ip::udp::endpoint& target);
  // Readiness-polled form: one non-blocking attempt; none when it would block.
  std::optional<std::size_t> try_send_to(std::span<const std::uint8_t> payload, const ip::udp::endpoint& target);
  // The address a datagram for `target` actually goes to from this socket.
  ip::udp::endpoint target_for(const ip::udp::endpoint& target) const;
  ip::udp::socket& socket() { return socket_; }

 private:
  ip::udp::socket socket_;
  ip::udp::endpoint local_;
  bool dualstack_;
};

DualstackTcpListener tcp_listener_bind_dualstack(const boost::asio::any_io_executor& ex,
                                                 const ip::tcp::endpoint& addr, const BindOpts& opts);
DualstackUdpSocket udp_socket_bind_dualstack(const boost::asio::any_io_executor& ex,
                                             const ip::udp::endpoint& addr, const BindOpts& opts);

bool udp_socket_join_multicast_v4(DualstackUdpSocket& sock, const ip::address_v4& group,
                                  const ip::address_v4& interface_addr);
bool udp_socket_join_multicast_v6(DualstackUdpSocket& sock, const ip::address_v6& group,
                                  std::uint32_t interface_index);

// Text of an address with its port, "[v6]:port" for IPv6.
std::string format_socket_addr(const ip::address& a, std::uint16_t port);

}  // namespace hv::engine
