#pragma once
// Dialling peers: the session's one StreamConnector opens a byte stream to a
// peer directly over TCP or through a SOCKS5 proxy, and says how it was made.
// uTP joins the same connect() later as a second transport racing TCP.
#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/dualstack_sockets/socket.h"
#include "engine/errors/engine_error.h"

namespace hv::engine {

enum class ConnectionKind : std::uint8_t { Tcp, Utp, Socks };
const char* connection_kind_name(ConnectionKind k);  // "tcp", "uTP", "socks"

struct SocksCredentials {
  std::string username;
  std::string password;
};

struct SocksProxyConfig {
  std::string host;  // as the URL serialises it; IPv6 keeps its brackets
  std::optional<SocksCredentials> credentials;
  std::uint16_t port = 0;
};

// Parses "socks5://[user:password@]host:port". User name and password are
// percent-decoded. Throws Error: "invalid proxy URL" (with the parser's
// error as cause), "proxy URL should have socks5 scheme", "missing host",
// "missing port". No error text repeats the credentials.
SocksProxyConfig socks_proxy_config_parse(std::string_view url);
// The URL with any password replaced by "***", for messages and logs; text
// that does not parse is shown as "<invalid url>".
std::string proxy_url_redacted(std::string_view url);

// A connected peer stream with its kind. It is one socket read by one task
// and written by another at the same time, which Asio sockets allow.
class PeerStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  PeerStream(ConnectionKind kind, boost::asio::ip::tcp::socket s) : kind_(kind), socket_(std::move(s)) {}
  PeerStream(PeerStream&&) = default;
  PeerStream& operator=(PeerStream&&) = default;

  ConnectionKind kind() const { return kind_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return socket_.async_read_some(b, std::forward<Token>(t));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return socket_.async_write_some(b, std::forward<Token>(t));
  }

 private:
  ConnectionKind kind_;
  boost::asio::ip::tcp::socket socket_;
};

// Per-kind, per-family statistics.
struct ConnectCounters {
  std::atomic<std::uint64_t> attempts{0}, successes{0}, errors{0};
};

class StreamConnector {
 public:
  // Throws Error "no way to connect to peers, enable TCP, uTP or socks proxy"
  // when nothing could ever connect.
  static std::shared_ptr<StreamConnector> create(std::optional<SocksProxyConfig> proxy,
                                                 std::optional<BindDevice> bind_device, bool tcp_enabled,
                                                 bool ipv6_disabled);

  // Throws EngineError: Anyhow for a refused address, SocksConnect,
  // TcpConnect or ConnectDisabled. Abandoning it closes its sockets.
  boost::asio::awaitable<PeerStream> connect(boost::asio::ip::tcp::endpoint addr) const;

  enum Kind { kSocks = 0, kTcp = 1, kUtp = 2 };
  const ConnectCounters& counters(Kind kind, bool ipv6) const { return counters_[kind][ipv6 ? 1 : 0]; }
  bool has_proxy() const { return proxy_.has_value(); }

 private:
  StreamConnector() = default;
  boost::asio::awaitable<PeerStream> connect_socks(const boost::asio::ip::tcp::endpoint& addr) const;
  boost::asio::awaitable<PeerStream> connect_tcp(const boost::asio::ip::tcp::endpoint& addr) const;
  ConnectCounters& counter(Kind kind, const boost::asio::ip::tcp::endpoint& addr) const {
    return counters_[kind][addr.address().is_v6() ? 1 : 0];
  }

  std::optional<SocksProxyConfig> proxy_;
  std::optional<BindDevice> bind_device_;
  bool tcp_enabled_ = true;
  bool ipv6_disabled_ = false;
  mutable std::array<std::array<ConnectCounters, 2>, 3> counters_;
};

// The SOCKS5 client (RFC 1928 CONNECT to an IP address, RFC 1929 user name
// and password): connects to the proxy and asks it for `target`. Throws
// Error with texts that never contain the credentials.
boost::asio::awaitable<boost::asio::ip::tcp::socket> socks5_connect(const SocksProxyConfig& proxy,
                                                                    boost::asio::ip::tcp::endpoint target);

}  // namespace hv::engine
