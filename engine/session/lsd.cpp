/*
 * Sends and hears multicast announces that tell peers on the local network which torrents we have.
 * announce() registers a channel for an info hash and, given a port, spawns announce_loop to send
 * our own message; run() parses what arrives and passes each peer to the channels of its hash
 * through deliver(). The subscriber map is shared between announce() and deliver() under mu_. The
 * cookie goes out in our messages so that run() can drop them when multicast brings them back.
 */
#include "engine/session/lsd.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/text/text.h"
#include "engine/async/spawn.h"
#include "engine/errors/error.h"
#include "engine/errors/log.h"

namespace hv::engine {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string lsd_message(std::string_view host, std::uint16_t port, const Id20& info_hash, std::uint32_t cookie) {
  std::string m = "BT-SEARCH * HTTP/1.1\r\nHost: ";
  m += host;
  m += "\r\nPort: " + std::to_string(port);
  m += "\r\nInfohash: " + id20_fmt_hex(info_hash);
  m += "\r\ncookie: " + std::to_string(cookie);
  m += "\r\n\r\n\r\n";
  return m;
}

// Splits the datagram into "key: value" lines. Unknown keys such as Host are ignored, but a line
// without a colon or a bad port or hash rejects the whole message. A repeated Port overwrites the
// earlier one, while repeated Infohash lines add up.
std::optional<LsdAnnounce> lsd_parse(std::string_view d) {
  constexpr std::string_view start = "BT-SEARCH * HTTP/1.1\r\n";
  if (d.size() > 1400 || d.substr(0, start.size()) != start) return std::nullopt;
  d.remove_prefix(start.size());
  LsdAnnounce a;
  bool have_port = false;
  while (!d.empty()) {
    auto eol = d.find('\n');
    // Lines are cut at the line feed, so trimming has to take off the carriage return that
    // precedes it.
    auto line = hv::text::trim(d.substr(0, eol));
    d = eol == std::string_view::npos ? std::string_view() : d.substr(eol + 1);
    if (line.empty()) continue;
    // The first colon splits the line, so a Host value may hold colons of its own.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto key = hv::text::trim(line.substr(0, colon));
    auto value = hv::text::trim(line.substr(colon + 1));
    if (hv::text::iequals(key, "port")) {
      unsigned long p = 0;
      // Five digits at most keep p at or below 99999, so it cannot overflow before the range
      // check. "6881" builds up as 6, 68, 688, 6881; "70000" passes here and fails below.
      if (value.empty() || value.size() > 5) return std::nullopt;
      for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        p = p * 10 + static_cast<unsigned long>(c - '0');
      }
      if (p == 0 || p > 65535) return std::nullopt;
      a.port = static_cast<std::uint16_t>(p);
      have_port = true;
    } else if (hv::text::iequals(key, "infohash")) {
      auto h = Id20::from_hex(value);
      if (!h) return std::nullopt;
      // Hashes past the eighth are still decoded, so a malformed one rejects the message even
      // though it would not be kept.
      if (a.info_hashes.size() < 8) a.info_hashes.push_back(*h);
    } else if (hv::text::iequals(key, "cookie")) {
      a.cookie = std::string(value);
    }
  }
  if (!have_port || a.info_hashes.empty()) return std::nullopt;
  return a;
}

std::shared_ptr<LocalServiceDiscovery> LocalServiceDiscovery::create(const asio::any_io_executor& ex,
                                                                     std::optional<BindDevice> device,
                                                                     CancellationToken token, std::uint32_t cookie,
                                                                     bool allow_loopback) {
  try {
    const auto v4 = asio::ip::make_address(std::string(kLsdGroupV4));
    const auto v6 = asio::ip::make_address(std::string(kLsdGroupV6));
    BindOpts opts;
    opts.device = std::move(device);
    opts.request_dualstack = true;
    opts.reuse_address = true;
    auto sock = MulticastUdpSocket::create(ex, {asio::ip::address_v6::any(), kLsdPort}, {v4, kLsdPort},
                                           {v6, kLsdPort}, std::nullopt, opts);
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<LocalServiceDiscovery>(
        new LocalServiceDiscovery(std::move(sock), std::move(token), cookie, allow_loopback));
  } catch (...) {
    throw Error("error binding LSD socket", current_error());
  }
}

// Sends the peer to each channel registered for the hash. A channel that no longer accepts is
// erased here, so a dropped receiver's entry stays until the next announce for its hash.
void LocalServiceDiscovery::deliver(const Id20& info_hash, const tcp::endpoint& peer) {
  std::lock_guard lk(mu_);
  auto [b, e] = subscribers_.equal_range(info_hash);
  for (auto it = b; it != e;) {
    if (!it->second.send(peer)) {
      it = subscribers_.erase(it);
    } else {
      ++it;
    }
  }
}

asio::awaitable<void> LocalServiceDiscovery::run() {
  // Keeps the object alive while the coroutine is suspended.
  auto self = shared_from_this();
  // Larger than the 1400 bytes lsd_parse accepts, so an overlong datagram is seen as too long and
  // not cut down to a size that passes.
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    std::size_t n = 0;
    asio::ip::udp::endpoint from;
    std::string failed;
    try {
      std::tie(n, from) = co_await sock_.socket().recv_from(buf);
    } catch (const IoError& e) {
      failed = e.chain();
    }
    if (!failed.empty()) {
      // A socket error (an ICMP answer to a send, a full buffer) is passing;
      // only the session's end stops the loop.
      log::error("lsd", "error receiving LSD message: " + failed);
      if (!co_await with_cancel(token_, sleep_for(kReceiveErrorBackoff))) co_return;
      continue;
    }
    auto msg = lsd_parse({reinterpret_cast<const char*>(buf.data()), n});
    if (!msg) {
      log::debug("lsd", "error parsing LSD message", {{"addr", format_socket_addr(from.address(), from.port())}});
      continue;
    }
    // Compared as text, because the cookie of another client need not be a number. A message
    // without a cookie is accepted.
    if (msg->cookie && *msg->cookie == std::to_string(cookie_)) continue;  // our own announce
    const auto addr = from.address();
    if (addr.is_unspecified() || addr.is_multicast() || (addr.is_loopback() && !allow_loopback_)) continue;
    // The address comes from the datagram and the port from its text: the source port belongs to
    // the discovery socket, not to the peer's listener.
    const tcp::endpoint peer(addr, msg->port);
    for (const auto& h : msg->info_hashes) deliver(h, peer);
  }
}

asio::awaitable<void> LocalServiceDiscovery::announce_loop(Id20 info_hash, std::uint16_t port,
                                                           UnboundedSender<tcp::endpoint> tx) {
  auto self = shared_from_this();
  const std::uint32_t cookie = cookie_;
  // Called with the options of each send because the Host line names the group being addressed. It
  // refers to info_hash in this coroutine's frame, which outlives every call.
  const std::function<std::optional<std::string>(const MulticastOpts&)> payload =
      [&info_hash, port, cookie](const MulticastOpts& o) -> std::optional<std::string> {
    return lsd_message(format_socket_addr(o.mcast_addr.address(), o.mcast_addr.port()), port, info_hash, cookie);
  };
  while (!tx.is_closed() && !token_.is_cancelled()) {
    co_await sock_.try_send_mcast_everywhere(payload);
    // Waits in short steps so a dropped stream ends its announces soon.
    for (auto waited = std::chrono::seconds(0); waited < kLsdAnnounceInterval && !tx.is_closed();
         waited += std::chrono::seconds(5)) {
      if (!co_await with_cancel(token_, sleep_for(std::chrono::seconds(5)))) co_return;
    }
  }
}

UnboundedReceiver<tcp::endpoint> LocalServiceDiscovery::announce(const Id20& info_hash,
                                                                 std::optional<std::uint16_t> port) {
  auto [tx, rx] = unbounded_channel<tcp::endpoint>();
  {
    // Registered before the first announce is sent, so an answer that comes quickly already finds
    // its channel.
    std::lock_guard lk(mu_);
    subscribers_.emplace(info_hash, tx);
  }
  // Without a port the stream only listens; the copy of the sender in the map is then the one that
  // feeds it.
  if (port) asio::co_spawn(sock_.socket().socket().get_executor(), announce_loop(info_hash, *port, std::move(tx)), asio::detached);
  // A structured binding is not moved implicitly on return, so the move has to be spelled out.
  return std::move(rx);
}

}  // namespace hv::engine
