/*
 * Announces a torrent to its trackers and turns their answers into intervals, counts and peers.
 * Over HTTP one blocking request is built, sent and its bencoded body parsed. Over UDP `announce`
 * makes two exchanges, a connect that yields a connection id and then the announce that carries
 * it. Each exchange files a one-shot sender in `pending_` under its transaction id, and `run`
 * passes the matching datagram to it, so `run` must be active for any UDP answer to arrive. `mu_`
 * guards that map between them.
 */
#include "engine/trackers/trackers.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "engine/async/spawn.h"
#include "engine/bencode/bencode.h"
#include "engine/errors/error.h"
#include "engine/errors/log.h"

namespace hv::engine {
namespace asio = boost::asio;

namespace {
// Opens a connect request, in the place where the announce request carries the connection id.
constexpr std::uint64_t kUdpMagic = 0x41727101980ull;
constexpr std::size_t kMaxAnswerBytes = 2u << 20;

// Encodes raw bytes, such as a binary hash, for a query: 0x1f becomes "%1F". The loop variable is
// unsigned because a negative char would be invalid for `isalnum` and would index outside `hex`.
void pct(std::string& out, std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

// Most significant byte first, as the UDP protocol demands: 258 is written as 00 00 01 02.
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put64(std::vector<std::uint8_t>& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// Reads four bytes unchecked; callers test the length beforehand.
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint64_t get64(const std::uint8_t* p) { return (std::uint64_t(get32(p)) << 32) | get32(p + 4); }

// Appends packed entries of address plus two port bytes. The cap counts what `out` already holds,
// so several calls for one answer share it. Only whole entries are read: 13 bytes of IPv4 data
// give two peers and the last byte is ignored.
void compact_peers(std::string_view s, std::size_t addr_len, std::vector<ip::tcp::endpoint>& out) {
  const std::size_t step = addr_len + 2;
  for (std::size_t i = 0; i + step <= s.size() && out.size() < kMaxTrackerPeers; i += step) {
    auto p = reinterpret_cast<const std::uint8_t*>(s.data() + i);
    ip::address a;
    if (addr_len == 4) {
      a = ip::address_v4(get32(p));
    } else {
      ip::address_v6::bytes_type b;
      std::copy(p, p + 16, b.begin());
      a = ip::address_v6(b);
    }
    // The port is big-endian: bytes 1A E1 give 6881. Entries with port 0 are dropped below, since
    // nothing can be dialled there.
    std::uint16_t port = static_cast<std::uint16_t>((p[addr_len] << 8) | p[addr_len + 1]);
    if (port != 0) out.emplace_back(ip_to_canonical(a), port);
  }
}

std::uint32_t random_u32() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return rng();
}
}  // namespace

std::string http_announce_url(std::string_view base, const AnnounceRequest& req) {
  std::string u(base);
  // A tracker URL may bring its own query, which must survive, so the parameters then continue it
  // with '&'.
  u += base.find('?') == std::string_view::npos ? '?' : '&';
  u += "info_hash=";
  pct(u, req.info_hash.as_view());
  u += "&peer_id=";
  pct(u, req.peer_id.as_view());
  u += "&port=" + std::to_string(req.port);
  u += "&uploaded=" + std::to_string(req.uploaded);
  u += "&downloaded=" + std::to_string(req.downloaded);
  u += "&left=" + std::to_string(req.left);
  u += "&compact=1";
  switch (req.event) {
    case AnnounceEvent::Started: u += "&event=started"; break;
    case AnnounceEvent::Stopped: u += "&event=stopped"; break;
    case AnnounceEvent::Completed: u += "&event=completed"; break;
    // A regular announce carries no event parameter at all.
    case AnnounceEvent::None: break;
  }
  return u;
}

AnnounceResponse parse_http_announce(std::string_view body) {
  bencode::Value v;
  try {
    v = bencode::decode(body);
  } catch (const std::exception& e) {
    throw Error("error decoding tracker response", std::make_shared<Error>(e.what()));
  }
  if (!v.is_dict()) throw Error("tracker response is not a dictionary");
  // Tested before the interval, because a refusal need not carry one and its reason would
  // otherwise be lost.
  if (auto* reason = v.get_string("failure reason")) throw Error("tracker error: " + *reason);
  AnnounceResponse r;
  auto interval = v.get_int("interval");
  // Zero or less is refused, so a caller that waits this long between announces never gets an
  // empty wait.
  if (!interval || *interval <= 0) throw Error("tracker response has no interval");
  r.interval = std::chrono::seconds(*interval);
  // Missing or negative counts leave the field unset, which keeps "unknown" apart from zero.
  if (auto c = v.get_int("complete"); c && *c >= 0) r.seeders = static_cast<std::uint64_t>(*c);
  if (auto c = v.get_int("incomplete"); c && *c >= 0) r.leechers = static_cast<std::uint64_t>(*c);
  // Peers come either as one packed string or as a list of dictionaries. In the list a bad entry
  // is skipped without failing the answer, and so is a host name, as only literal addresses parse.
  if (auto* s = v.get_string("peers")) {
    compact_peers(*s, 4, r.peers);
  } else if (auto* l = v.get_list("peers")) {
    for (const auto& p : *l) {
      if (r.peers.size() >= kMaxTrackerPeers) break;
      auto* ipt = p.get_string("ip");
      auto port = p.get_int("port");
      if (!ipt || !port || *port <= 0 || *port > 65535) continue;
      boost::system::error_code ec;
      auto a = ip::make_address(*ipt, ec);
      if (!ec) r.peers.emplace_back(ip_to_canonical(a), static_cast<std::uint16_t>(*port));
    }
  }
  // IPv6 peers fill what is left of the cap: after 1990 peers from above, at most 10 more are
  // kept.
  if (auto* s6 = v.get_string("peers6")) compact_peers(*s6, 16, r.peers);
  return r;
}

AnnounceResponse http_announce(const hv::http::Client& client, std::string_view url, const AnnounceRequest& req) {
  hv::http::Request hr;
  hr.url = http_announce_url(url, req);
  hr.timeout = std::chrono::seconds(30);
  hr.max_body_bytes = kMaxAnswerBytes;
  hr.keep_connection = false;  // the next announce is many minutes away
  auto res = client.send(hr);
  if (!res) throw Error("error sending announce to " + std::string(url), std::make_shared<Error>(res.error().message));
  if (res.response().status != 200)
    throw Error("tracker " + std::string(url) + " answered status " + std::to_string(res.response().status));
  return parse_http_announce(res.response().body);
}

// The answer holds the action (0) at byte 0, the transaction id at 4 and the connection id at 8.
// The id at 4 is not compared here, as `run` has already matched it.
std::uint64_t parse_udp_connect(std::span<const std::uint8_t> answer) {
  if (answer.size() < 16 || get32(answer.data()) != 0) throw Error("bad udp tracker connect answer");
  return get64(answer.data() + 8);
}

AnnounceResponse parse_udp_announce(std::span<const std::uint8_t> answer, bool v6) {
  // A refusal has action 3 and its text from byte 8. It can be shorter than 20 bytes, so it has to
  // be recognised before the size test below.
  if (answer.size() >= 8 && get32(answer.data()) == 3)
    throw Error("tracker error: " + std::string(answer.begin() + 8, answer.end()));
  if (answer.size() < 20 || get32(answer.data()) != 1) throw Error("bad udp tracker announce answer");
  AnnounceResponse r;
  // An interval of 0 is raised to one second.
  r.interval = std::chrono::seconds(std::max<std::uint32_t>(get32(answer.data() + 8), 1));
  r.leechers = get32(answer.data() + 12);
  r.seeders = get32(answer.data() + 16);
  std::string_view peers(reinterpret_cast<const char*>(answer.data() + 20), answer.size() - 20);
  compact_peers(peers, v6 ? 16 : 4, r.peers);
  return r;
}

std::pair<std::string, std::uint16_t> udp_tracker_host_port(std::string_view url) {
  if (url.substr(0, 6) != "udp://") throw Error("not a udp tracker url: " + std::string(url));
  auto rest = url.substr(6);
  // Cuts path, query and fragment; with none of them `find_first_of` gives npos and the whole rest
  // is kept.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host, port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    // Behind an IPv6 literal a colon must follow the bracket directly, as the colons inside belong
    // to the address. The brackets are left out of the returned host.
    if (close == std::string_view::npos || rest.substr(close + 1, 1) != ":")
      throw Error("bad udp tracker url: " + std::string(url));
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) throw Error("bad udp tracker url: " + std::string(url));
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  unsigned long p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') throw Error("bad udp tracker url: " + std::string(url));
    p = p * 10 + static_cast<unsigned long>(c - '0');
    // Testing after every digit keeps a long run of digits from overflowing: 65536 is refused at
    // its last digit, 655360 before its last is read.
    if (p > 65535) throw Error("bad udp tracker url: " + std::string(url));
  }
  if (host.empty() || port.empty() || p == 0) throw Error("bad udp tracker url: " + std::string(url));
  return {std::string(host), static_cast<std::uint16_t>(p)};
}

asio::awaitable<void> UdpTrackerClient::run() {
  // The loop keeps its client (and socket) alive while it waits.
  auto self = shared_from_this();
  // Large enough for any UDP datagram, so none is cut short.
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    std::size_t n = 0;
    std::string failed;
    try {
      n = (co_await sock_.recv_from(buf)).first;
    } catch (const IoError& e) {
      // Only the text is kept here, because `co_await` is not allowed inside a catch handler; the
      // pause follows outside it.
      failed = e.chain();
    }
    if (!failed.empty()) {
      // A socket error is passing; the loop ends only when it is cancelled.
      log::error("trackers", "error receiving from udp trackers: " + failed);
      co_await sleep_for(kReceiveErrorBackoff);
      continue;
    }
    // Shorter datagrams have no transaction id to match.
    if (n < 8) continue;
    std::uint32_t txid = get32(buf.data() + 4);
    std::optional<OneshotSender<std::vector<std::uint8_t>>> tx;
    {
      std::lock_guard lk(mu_);
      auto it = pending_.find(txid);
      // Answers that arrive twice or after their attempt was given up find no entry and are
      // dropped.
      if (it == pending_.end()) continue;
      tx.emplace(std::move(it->second));
      pending_.erase(it);
    }
    // Sent after the lock is released, and as a copy, since the next receive overwrites `buf`.
    tx->send(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
  }
}

asio::awaitable<std::vector<std::uint8_t>> UdpTrackerClient::exchange(const ip::udp::endpoint& tracker,
                                                                      std::vector<std::uint8_t> packet,
                                                                      std::uint32_t txid,
                                                                      std::chrono::milliseconds timeout, int attempts) {
  // Every attempt resends the same packet under the same id with a new channel. From 5 seconds
  // three attempts wait 5, 10 and 20, 35 in total, and `announce` can spend that twice.
  for (int i = 0; i < attempts; ++i, timeout *= 2) {
    auto [tx, rx] = oneshot_channel<std::vector<std::uint8_t>>();
    {
      std::lock_guard lk(mu_);
      // Registered before sending; otherwise a quick answer could reach `run` before its entry
      // exists and be thrown away.
      pending_.insert_or_assign(txid, std::move(tx));
    }
    co_await sock_.send_to(packet, tracker);
    auto got = co_await with_timeout(timeout, rx.wait());
    if (got && *got) co_return std::move(**got);
    // Taken only after the last `co_await` of the round, so the mutex is never held across a
    // suspension.
    std::lock_guard lk(mu_);
    pending_.erase(txid);
  }
  throw Error("timed out waiting for udp tracker " + format_socket_addr(tracker.address(), tracker.port()));
}

asio::awaitable<AnnounceResponse> UdpTrackerClient::announce(ip::udp::endpoint tracker, AnnounceRequest req,
                                                             std::chrono::milliseconds first_timeout, int attempts) {
  auto self = shared_from_this();
  std::uint32_t txid = random_u32();
  std::vector<std::uint8_t> c;
  put64(c, kUdpMagic);
  put32(c, 0);
  put32(c, txid);
  auto answer = co_await exchange(tracker, c, txid, first_timeout, attempts);
  std::uint64_t conn = parse_udp_connect(answer);

  // A new id keeps a late copy of the connect answer from being taken for the announce answer.
  txid = random_u32();
  // The field order is fixed by the protocol, with downloaded and left ahead of uploaded. The
  // packet comes to 98 bytes: 16 of header, 40 of hash and peer id, 24 of totals, 16 of event,
  // address, key and peer count, 2 of port.
  std::vector<std::uint8_t> a;
  put64(a, conn);
  put32(a, 1);
  put32(a, txid);
  a.insert(a.end(), req.info_hash.bytes.begin(), req.info_hash.bytes.end());
  a.insert(a.end(), req.peer_id.bytes.begin(), req.peer_id.bytes.end());
  put64(a, req.downloaded);
  put64(a, req.left);
  put64(a, req.uploaded);
  // The enum's values go out as they are, so they must keep the protocol's numbers.
  put32(a, static_cast<std::uint32_t>(req.event));
  put32(a, 0);  // our address: the one the datagram came from
  put32(a, req.key);
  put32(a, 0xffffffffu);  // as many peers as the tracker likes
  a.push_back(static_cast<std::uint8_t>(req.port >> 8));
  a.push_back(static_cast<std::uint8_t>(req.port));
  answer = co_await exchange(tracker, a, txid, first_timeout, attempts);
  // The tracker's canonical address decides between 6-byte and 18-byte peer entries, because an
  // IPv4 tracker may be addressed in IPv6 form on a dual-stack socket.
  co_return parse_udp_announce(answer, ip_to_canonical(tracker.address()).is_v6());
}

asio::awaitable<AnnounceResponse> UdpTrackerClient::announce_url(std::string url, AnnounceRequest req) {
  auto [host, port] = udp_tracker_host_port(url);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
  if (results.empty()) throw Error("no address for udp tracker " + host);
  ip::udp::endpoint target = results.begin()->endpoint();
  // An IPv6 socket cannot send to a plain IPv4 endpoint, so the target is first put into the form
  // the socket takes.
  if (target.address().is_v4() && sock_.is_ipv6()) target = sock_.target_for(target);
  co_return co_await announce(target, req);
}

}  // namespace hv::engine
