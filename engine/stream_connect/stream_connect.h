#pragma once
// Dialling peers: the session's one StreamConnector opens a byte stream to a
// peer through a SOCKS5 proxy, or directly over TCP and uTP raced against
// each other, and says how it was made.
#include <array>
#include <atomic>
#include <chrono>
#include <boost/asio/async_result.hpp>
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
#include "engine/utp/socket.h"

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

// A connected peer stream with its kind: a TCP socket (direct or through
// the proxy) or a uTP stream. One task reads it while another writes it, as
// both transports allow; everything above reads and writes it alike.
class PeerStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  PeerStream() = default;
  PeerStream(ConnectionKind kind, boost::asio::ip::tcp::socket s) : kind_(kind), socket_(std::move(s)) {}
  explicit PeerStream(utp::Stream s) : kind_(ConnectionKind::Utp), utp_(std::move(s)) {}
  PeerStream(PeerStream&&) = default;
  PeerStream& operator=(PeerStream&&) = default;

  ConnectionKind kind() const { return kind_; }
  executor_type get_executor() { return utp_.is_open() ? utp_.get_executor() : socket_->get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          if (utp_.is_open())
            utp_.async_read_some(bufs, std::move(handler));
          else
            socket_->async_read_some(bufs, std::move(handler));
        },
        t, b);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          if (utp_.is_open())
            utp_.async_write_some(bufs, std::move(handler));
          else
            socket_->async_write_some(bufs, std::move(handler));
        },
        t, b);
  }

 private:
  ConnectionKind kind_ = ConnectionKind::Tcp;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  utp::Stream utp_;
};

// Per-kind, per-family statistics.
struct ConnectCounters {
  std::atomic<std::uint64_t> attempts{0}, successes{0}, errors{0};
};

class StreamConnector {
 public:
  // How long uTP waits for TCP before it starts too.
  static constexpr std::chrono::milliseconds kUtpHeadStart{1000};

  // Throws Error "no way to connect to peers, enable TCP, uTP or socks proxy"
  // when nothing could ever connect. Tests may lengthen the head start to
  // tell a uTP start on TCP's failure from one on the head start's end.
  static std::shared_ptr<StreamConnector> create(std::optional<SocksProxyConfig> proxy,
                                                 std::optional<BindDevice> bind_device,
                                                 std::shared_ptr<utp::Socket> utp_socket, bool tcp_enabled,
                                                 bool ipv6_disabled,
                                                 std::chrono::milliseconds utp_head_start = kUtpHeadStart);
  // Without uTP.
  static std::shared_ptr<StreamConnector> create(std::optional<SocksProxyConfig> proxy,
                                                 std::optional<BindDevice> bind_device, bool tcp_enabled,
                                                 bool ipv6_disabled) {
    return create(std::move(proxy), std::move(bind_device), nullptr, tcp_enabled, ipv6_disabled);
  }

  // Throws EngineError: Anyhow for a refused address, SocksConnect,
  // TcpConnect, UtpConnect, Connect (both failed) or ConnectDisabled.
  // Without a proxy TCP starts at once and uTP after TCP's head start (or as
  // soon as TCP failed); the first stream wins. Abandoning it closes its
  // sockets.
  boost::asio::awaitable<PeerStream> connect(boost::asio::ip::tcp::endpoint addr) const;

  enum Kind { kSocks = 0, kTcp = 1, kUtp = 2 };
  const ConnectCounters& counters(Kind kind, bool ipv6) const { return counters_[kind][ipv6 ? 1 : 0]; }
  bool has_proxy() const { return proxy_.has_value(); }
  const std::shared_ptr<utp::Socket>& utp_socket() const { return utp_; }

 private:
  StreamConnector() = default;
  boost::asio::awaitable<PeerStream> connect_socks(const boost::asio::ip::tcp::endpoint& addr) const;
  boost::asio::awaitable<PeerStream> connect_tcp(const boost::asio::ip::tcp::endpoint& addr) const;
  boost::asio::awaitable<PeerStream> connect_utp(const boost::asio::ip::tcp::endpoint& addr) const;
  boost::asio::awaitable<PeerStream> connect_direct(const boost::asio::ip::tcp::endpoint& addr) const;
  ConnectCounters& counter(Kind kind, const boost::asio::ip::tcp::endpoint& addr) const {
    return counters_[kind][addr.address().is_v6() ? 1 : 0];
  }

  std::optional<SocksProxyConfig> proxy_;
  std::optional<BindDevice> bind_device_;
  std::shared_ptr<utp::Socket> utp_;
  bool tcp_enabled_ = true;
  bool ipv6_disabled_ = false;
  std::chrono::milliseconds utp_head_start_ = kUtpHeadStart;
  mutable std::array<std::array<ConnectCounters, 2>, 3> counters_;
};

// The SOCKS5 client (RFC 1928 CONNECT to an IP address, RFC 1929 user name
// and password): connects to the proxy and asks it for `target`. Throws
// Error with texts that never contain the credentials.
boost::asio::awaitable<boost::asio::ip::tcp::socket> socks5_connect(const SocksProxyConfig& proxy,
                                                                    boost::asio::ip::tcp::endpoint target);

}  // namespace hv::engine
