/*
 * Opens outgoing peer streams over TCP, uTP or a SOCKS5 proxy, and reads the proxy's settings from
 * a URL. connect picks the route: a proxy if there is one, else the single enabled transport, else
 * a race between TCP and uTP. The method for each transport counts the attempt and its outcome and
 * wraps connect failures in its own kind of EngineError, from which the race collects the causes.
 * socks5_connect runs the proxy handshake in strict order on one socket and returns it with the
 * whole reply consumed, ready for peer data.
 */
#include "engine/stream_connect/stream_connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <vector>

#include "base/text/text.h"
#include "engine/async/notify.h"
#include "engine/async/spawn.h"
#include "engine/errors/log.h"

namespace hv::engine {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "stream_connect";

std::string endpoint_text(const tcp::endpoint& e) { return format_socket_addr(e.address(), e.port()); }

// A set code becomes the cause of the error; without one the error carries only the text.
Error socks_error(const std::string& what, const boost::system::error_code& ec = {}) {
  if (ec) return Error(what, std::make_shared<IoError>(std::error_code(ec.value(), std::system_category())));
  return Error(what);
}

template <class Buf>
asio::awaitable<void> socks_write(tcp::socket& s, const Buf& b, const char* step) {
  // as_tuple returns the failure as a value instead of throwing, so the error can name the
  // handshake step. async_write finishes only when the whole buffer is sent or an error occurs.
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
  if (ec) throw socks_error(std::string("error writing ") + step + " to proxy", ec);
}

asio::awaitable<void> socks_read(tcp::socket& s, std::uint8_t* p, std::size_t n, const char* step) {
  // Completes with exactly n bytes or an error, so a proxy that closes early is reported as a
  // failed step, and bytes after the requested ones stay in the socket.
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(p, n), asio::as_tuple(asio::use_awaitable));
  if (ec) throw socks_error(std::string("error reading ") + step + " from proxy", ec);
}

// Code 0 means success and is handled by the caller before this lookup.
const char* socks_reply_text(std::uint8_t rep) {
  switch (rep) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply";
  }
}

}  // namespace

const char* connection_kind_name(ConnectionKind k) {
  switch (k) {
    case ConnectionKind::Tcp: return "tcp";
    case ConnectionKind::Utp: return "uTP";
    case ConnectionKind::Socks: return "socks";
  }
  return "?";
}

SocksProxyConfig socks_proxy_config_parse(std::string_view text) {
  auto r = boost::urls::parse_absolute_uri(text);
  if (!r) throw Error("invalid proxy URL", std::make_shared<Error>(r.error().message()));
  const auto& u = *r;
  const std::string scheme = hv::text::ascii_lower(u.scheme());
  if (scheme != "socks5") throw Error("proxy URL should have socks5 scheme");
  if (!u.has_authority() || u.encoded_host().empty()) throw Error("missing host");
  if (!u.has_port() || u.port().empty()) throw Error("missing port");
  const auto port = u.port_number();
  // port_number gives 0 for a number that does not fit 16 bits. For "70000" the number is 0 but
  // the text is not "0", so the URL is refused; a literal 0 passes.
  if (port == 0 && u.port() != "0") throw Error("missing port");
  SocksProxyConfig c;
  c.host = std::string(u.encoded_host());
  // Only names are lowercased. An IPv6 host keeps its brackets here, as in "[::1]", and
  // socks5_connect strips them.
  if (u.host_type() == boost::urls::host_type::name)
    c.host = hv::text::ascii_lower(c.host);
  c.port = port;
  // A user name without a password gives no credentials, so the handshake offers no login. "bob:@"
  // does give credentials, with an empty password, which socks5_connect refuses.
  if (u.has_password()) c.credentials = SocksCredentials{u.user(), u.password()};
  return c;
}

std::string proxy_url_redacted(std::string_view text) {
  auto r = boost::urls::parse_absolute_uri(text);
  // Text that does not parse is not echoed, since it could still hold a password.
  if (!r) return "<invalid url>";
  // The parse result is a read-only view, so the password is replaced in an owned copy. The user
  // name stays visible.
  boost::urls::url u(*r);
  if (u.has_password()) u.set_password("***");
  return std::string(u.buffer());
}

std::shared_ptr<StreamConnector> StreamConnector::create(std::optional<SocksProxyConfig> proxy,
                                                         std::optional<BindDevice> bind_device,
                                                         std::shared_ptr<utp::Socket> utp_socket, bool tcp_enabled,
                                                         bool ipv6_disabled,
                                                         std::chrono::milliseconds utp_head_start) {
  // A null uTP socket means uTP is off. A proxy alone is enough, because connect then uses neither
  // of the other two.
  if (!proxy && !tcp_enabled && !utp_socket) throw Error("no way to connect to peers, enable TCP, uTP or socks proxy");
  std::shared_ptr<StreamConnector> c(new StreamConnector());
  c->proxy_ = std::move(proxy);
  c->bind_device_ = std::move(bind_device);
  c->utp_ = std::move(utp_socket);
  c->tcp_enabled_ = tcp_enabled;
  c->ipv6_disabled_ = ipv6_disabled;
  c->utp_head_start_ = utp_head_start;
  return c;
}

asio::awaitable<PeerStream> StreamConnector::connect(tcp::endpoint addr) const {
  // Both address checks come before the choice of route, so they apply to proxied peers too and a
  // refused address is not counted as an attempt.
  if (addr.port() == 0) throw EngineError::anyhow(std::make_shared<Error>("invalid peer address (port 0): " + endpoint_text(addr)));
  if (addr.address().is_v6() && ipv6_disabled_)
    throw EngineError::anyhow(std::make_shared<Error>("ipv6 disabled, skipping connection to " + endpoint_text(addr)));
  // With a proxy set, peers are never contacted directly, even when TCP or uTP is enabled.
  if (proxy_) co_return co_await connect_socks(addr);
  if (!utp_) {
    if (!tcp_enabled_) throw EngineError::connect_disabled();
    co_return co_await connect_tcp(addr);
  }
  if (!tcp_enabled_) co_return co_await connect_utp(addr);
  // The race's cancellations must be serialised with its branches.
  co_return co_await on_strand(connect_direct(addr));
}

asio::awaitable<PeerStream> StreamConnector::connect_utp(const tcp::endpoint& addr) const {
  auto& c = counter(kUtp, addr);
  ++c.attempts;
  // The optional lets the stream be created inside the try block and used after it.
  std::optional<utp::Stream> s;
  try {
    s.emplace(co_await utp_->connect(asio::ip::udp::endpoint(addr.address(), addr.port())));
  } catch (const boost::system::system_error& e) {
    ++c.errors;
    throw EngineError::utp_connect(std::make_shared<IoError>(std::error_code(e.code().value(), std::system_category())));
  }
  ++c.successes;
  log::debug(kTarget, "connected over uTP", {{"addr", endpoint_text(addr)}});
  co_return PeerStream(std::move(*s));
}

// TCP and uTP raced in this task: TCP at once, uTP after TCP's head start or
// as soon as TCP failed; the first stream wins and the other is abandoned.
asio::awaitable<PeerStream> StreamConnector::connect_direct(const tcp::endpoint& addr) const {
  // Holds the cause of each branch's failure and TCP's failure signal. The branches run on one
  // strand, so the plain pointers need no lock.
  struct Slots {
    ErrorPtr tcp, utp;
    Notify tcp_failed;
  };
  auto slots = std::make_shared<Slots>();
  // Made before either branch starts, so the waiter already exists if TCP fails at once.
  auto tcp_failed = slots->tcp_failed.notified();
  auto tcp_branch = [this, addr, slots]() -> asio::awaitable<PeerStream> {
    try {
      co_return co_await connect_tcp(addr);
    } catch (const EngineError& e) {
      // Keeps the underlying cause where there is one, so the combined error does not nest each
      // transport's wrapper. The rethrow below is still needed: the group must see this branch as
      // failed.
      slots->tcp = e.cause() ? e.cause() : e.clone();
      slots->tcp_failed.notify_waiters();
      throw;
    }
  };
  auto utp_branch = [this, addr, slots, tcp_failed]() -> asio::awaitable<PeerStream> {
    // The result is ignored because both outcomes mean it is uTP's turn. With a head start of 500
    // ms and TCP refused after 20 ms, uTP starts at about 20 ms; if TCP is still connecting, it
    // starts at 500 ms.
    co_await with_timeout(utp_head_start_, tcp_failed.wait());
    try {
      co_return co_await connect_utp(addr);
    } catch (const EngineError& e) {
      slots->utp = e.cause() ? e.cause() : e.clone();
      throw;
    }
  };
  auto ex = co_await asio::this_coro::executor;
  // A branch that ends without an exception cancels the other; a failed one lets the other go on.
  // The group completes only after both have ended, so the branch closures, which are locals here,
  // outlive their coroutines.
  auto [order, tcp_ep, tcp_stream, utp_ep, utp_stream] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, tcp_branch(), asio::deferred),
                                                       asio::co_spawn(ex, utp_branch(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  (void)order;
  // If both connected before the cancellation took effect, TCP is kept and the uTP stream is
  // dropped with the results.
  if (!tcp_ep) co_return std::move(tcp_stream);
  if (!utp_ep) co_return std::move(utp_stream);
  // Both slots are filled only when both branches failed with an EngineError. If only TCP's is
  // filled, uTP's exception is the unusual one and is rethrown below; otherwise TCP's is.
  if (slots->tcp && slots->utp) throw EngineError::connect(slots->tcp, slots->utp);
  // Anything else that ended a branch (not a connect failure) goes on as it was.
  std::rethrow_exception(slots->tcp ? utp_ep : tcp_ep);
}

asio::awaitable<PeerStream> StreamConnector::connect_socks(const tcp::endpoint& addr) const {
  // The counter is chosen by the peer's address, not the proxy's.
  auto& c = counter(kSocks, addr);
  ++c.attempts;
  std::optional<tcp::socket> s;
  try {
    s.emplace(co_await socks5_connect(*proxy_, addr));
  } catch (const Error& e) {
    ++c.errors;
    // Resolving, reaching the proxy and a refused handshake all arrive here as Error and become
    // one kind, with the detail kept as a copy.
    throw EngineError::socks_connect(e.clone());
  }
  ++c.successes;
  log::debug(kTarget, "connected through SOCKS5", {{"addr", endpoint_text(addr)}});
  co_return PeerStream(ConnectionKind::Socks, std::move(*s));
}

asio::awaitable<PeerStream> StreamConnector::connect_tcp(const tcp::endpoint& addr) const {
  auto& c = counter(kTcp, addr);
  ++c.attempts;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  try {
    boost::system::error_code ec;
    // Opened by hand, because the device binding needs a native handle and must be in place before
    // the connect starts.
    s.open(addr.protocol(), ec);
    if (ec) throw DualstackError(DualstackErrorKind::SocketNew, std::error_code(ec.value(), std::system_category()));
    if (bind_device_) bind_device_apply(*bind_device_, s.native_handle(), addr.address().is_v6());
    auto [cec] = co_await s.async_connect(addr, asio::as_tuple(asio::use_awaitable));
    // Abandoned (the other transport won, or the caller gave up): only the
    // attempt is counted.
    if (cec == asio::error::operation_aborted) throw boost::system::system_error(cec);
    // Only a DualstackError is counted as an error below. An aborted connect passes that handler
    // and the race's EngineError handler as well, so it neither fills TCP's slot nor signals uTP
    // to start. Attempts can therefore exceed successes plus errors.
    if (cec) throw DualstackError(DualstackErrorKind::Connect, std::error_code(cec.value(), std::system_category()));
  } catch (const DualstackError& e) {
    ++c.errors;
    throw EngineError::tcp_connect(e.clone());
  }
  ++c.successes;
  log::debug(kTarget, "connected over TCP", {{"addr", endpoint_text(addr)}});
  co_return PeerStream(ConnectionKind::Tcp, std::move(s));
}

// The proxy settings are held by reference across suspensions, so the caller must keep them alive
// until this finishes; the target is copied.
asio::awaitable<tcp::socket> socks5_connect(const SocksProxyConfig& proxy, tcp::endpoint target) {
  auto ex = co_await asio::this_coro::executor;
  std::string host = proxy.host;
  // The resolver takes a bare address: "[::1]" has 5 characters, and the middle 3 give "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(proxy.port),
                                                         asio::as_tuple(asio::use_awaitable));
  if (rec) throw socks_error("error resolving proxy host " + proxy.host, rec);
  if (results.empty()) throw Error("proxy host " + proxy.host + " resolved to no address");
  tcp::socket s(ex);
  // Tries the resolved addresses in turn and leaves the socket connected to the first that
  // answers.
  auto [cec, ep] = co_await asio::async_connect(s, results, asio::as_tuple(asio::use_awaitable));
  if (cec) throw socks_error("error connecting to proxy", cec);

  const bool auth = proxy.credentials.has_value();
  if (auth) {
    const auto& cr = *proxy.credentials;
    // Each length is sent as a single byte, so longer values cannot be expressed. The check runs
    // before anything is sent to the proxy.
    if (cr.username.empty() || cr.username.size() > 255 || cr.password.empty() || cr.password.size() > 255)
      throw Error("proxy user name and password must each be 1 to 255 bytes");
    // Version 5, then two methods on offer: 0 for no login and 2 for user name and password. The
    // proxy may pick either, so having credentials does not mean they are sent.
    co_await socks_write(s, std::array<std::uint8_t, 4>{5, 2, 0, 2}, "greeting");
  } else {
    co_await socks_write(s, std::array<std::uint8_t, 3>{5, 1, 0}, "greeting");
  }
  std::array<std::uint8_t, 2> choice{};
  co_await socks_read(s, choice.data(), 2, "method choice");
  if (choice[0] != 5) throw Error("proxy is not a SOCKS5 server");
  // Method 2 counts only if it was offered. Method 0 skips both branches and goes straight to the
  // connect request.
  if (choice[1] == 2 && auth) {
    const auto& cr = *proxy.credentials;
    // The login message has its own version, 1, and a length before each value: "bob" with "pw"
    // becomes 1, 3, b, o, b, 2, p, w.
    std::vector<std::uint8_t> m{1, static_cast<std::uint8_t>(cr.username.size())};
    m.insert(m.end(), cr.username.begin(), cr.username.end());
    m.push_back(static_cast<std::uint8_t>(cr.password.size()));
    m.insert(m.end(), cr.password.begin(), cr.password.end());
    co_await socks_write(s, m, "authentication");
    std::array<std::uint8_t, 2> st{};
    co_await socks_read(s, st.data(), 2, "authentication status");
    if (st[1] != 0) throw Error("proxy refused the user name and password");
  } else if (choice[1] != 0) {
    throw Error(choice[1] == 0xff ? "proxy accepts none of the offered authentication methods"
                                  : "proxy chose an authentication method that was not offered");
  }

  // Version 5, command 1 for connect, and a reserved zero. The target is already an IP address, so
  // only address types 1 (IPv4) and 4 (IPv6) are sent.
  std::vector<std::uint8_t> req{5, 1, 0};
  if (target.address().is_v4()) {
    req.push_back(1);
    auto b = target.address().to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    req.push_back(4);
    auto b = target.address().to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  }
  // The port goes high byte first: 6881 is sent as 26, 225, since 26 * 256 + 225 = 6881.
  req.push_back(static_cast<std::uint8_t>(target.port() >> 8));
  req.push_back(static_cast<std::uint8_t>(target.port() & 0xff));
  co_await socks_write(s, req, "connect request");
  std::array<std::uint8_t, 4> head{};
  // Only the fixed part is read at first, because its fourth byte, the address type, decides how
  // long the rest is.
  co_await socks_read(s, head.data(), 4, "connect reply");
  if (head[0] != 5) throw Error("proxy sent an invalid connect reply");
  if (head[1] != 0) throw Error(std::string("proxy could not connect: ") + socks_reply_text(head[1]));
  // Counts the bytes left in the reply: an address plus a two-byte port. They are not used but
  // must be consumed, or the peer stream would begin with them. A name has a length byte first, so
  // a 9-byte name leaves 11.
  std::size_t rest = 0;
  if (head[3] == 1) {
    rest = 4 + 2;
  } else if (head[3] == 4) {
    rest = 16 + 2;
  } else if (head[3] == 3) {
    std::uint8_t n = 0;
    co_await socks_read(s, &n, 1, "connect reply");
    rest = std::size_t(n) + 2;
  } else {
    throw Error("proxy sent an invalid address type");
  }
  // Large enough for the longest reply: a 255-byte name and the port take 257 bytes.
  std::array<std::uint8_t, 258> skip{};
  co_await socks_read(s, skip.data(), rest, "connect reply");
  co_return s;
}

}  // namespace hv::engine
