/*
 * Asks the HTTP trackers of a magnet link for peers and merges their answers into one list without
 * duplicates. The entry point decodes the info hash, gathers the tracker addresses and builds a
 * single client for the chosen proxy and local address, then announces in parallel batches. A
 * tracker that fails or answers badly contributes an empty list, so the others still count.
 */
#include "src/torrent/announce/announce.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <future>
#include <random>
#include <set>

#include "engine/meta/magnet.h"
#include "src/collections/lists.h"
#include "base/http/client.h"
#include "src/media/util/stream.h"
#include "base/log/log.h"

namespace hv::torrent {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kMaxReplyBytes = 256 * 1024;
constexpr std::size_t kParallel = 30;

}  // namespace

std::string redact_proxy(std::string text, const std::string& proxy) {
  auto scheme = proxy.find("://");
  auto at = proxy.rfind('@');
  if (scheme == std::string::npos || at == std::string::npos || at < scheme) return text;
  const std::string secret = proxy.substr(scheme + 3, at - scheme - 3);
  if (secret.empty()) return text;
  // The search resumes behind the three asterisks, so a secret that itself consists of asterisks
  // cannot loop forever.
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
    text.replace(pos, secret.size(), "***");
  return text;
}

// The 8-character prefix and 12 hexadecimal digits make the 20 bytes a BitTorrent peer id must
// have; the mask keeps the number to 48 bits, which fits those digits.
std::string announce_peer_id(std::uint64_t random) {
  char buf[13];
  std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(random & 0xFFFFFFFFFFFFull));
  return std::string("-qN0000-") + buf;
}

std::string announce_url(std::string_view tracker, const std::string& info_hash20, const std::string& peer_id,
                         std::uint16_t port) {
  auto q = tracker.find('?');
  std::string url(tracker.substr(0, q));
  url += "?info_hash=" + hv::media::percent_encode_component(info_hash20);
  url += "&peer_id=" + hv::media::percent_encode_component(peer_id);
  url += "&event=started&port=" + std::to_string(port);
  url += "&uploaded=0&downloaded=0&left=1&compact=1&no_peer_id=1&numwant=200";
  if (q != std::string_view::npos) url += "&" + std::string(tracker.substr(q + 1));
  return url;
}

// Looks for the bencoded key directly instead of parsing the whole reply. "5:peers12:" followed by
// 12 bytes gives two peers of 6 bytes each. A peer list in dictionary form has no number there and
// yields nothing.
PeerAddrs announce_reply_peers(std::string_view body) {
  PeerAddrs out;
  auto key = body.find("5:peers");
  if (key == std::string_view::npos) return out;
  auto rest = body.substr(key + 7);
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return out;
  auto num = rest.substr(0, colon);
  // std::from_chars does not accept a leading plus sign.
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (num.empty() || ec != std::errc() || p != num.data() + num.size()) return out;
  auto data = rest.substr(colon + 1);
  // A length that is not a whole number of peers, or is longer than the bytes received, rejects
  // the answer.
  if (n == 0 || n % 6 != 0 || data.size() < n) return out;
  for (const auto& p : hv::collections::parse_compact_peers(
           std::span(reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<std::size_t>(n))))
    out.emplace_back(asio::ip::address_v4(asio::ip::address_v4::bytes_type{p.ip[0], p.ip[1], p.ip[2], p.ip[3]}),
                     p.port);
  return out;
}

// The set only tests membership; the result keeps the order in which peers were first seen.
PeerAddrs collect_peer_addrs(const std::vector<PeerAddrs>& answers) {
  PeerAddrs out;
  std::set<asio::ip::tcp::endpoint> seen;
  for (const auto& a : answers)
    for (const auto& e : a)
      if (seen.insert(e).second) out.push_back(e);
  return out;
}

// A peer is dropped only if both port and address match, so another client on this machine stays.
// Port 0 drops nothing.
PeerAddrs drop_own_address(const PeerAddrs& peers, std::uint16_t port,
                           const std::vector<asio::ip::address>& local) {
  PeerAddrs out;
  for (const auto& p : peers) {
    const auto a = p.address();
    const bool ours = port != 0 && p.port() == port &&
                      (a.is_loopback() || a.is_unspecified() || std::find(local.begin(), local.end(), a) != local.end());
    if (!ours) out.push_back(p);
  }
  return out;
}

PeerAddrs announce_to_tracker(const hv::http::Client& client, const std::string& tracker,
                              const std::string& info_hash20, const std::string& peer_id, std::uint16_t port) {
  // Log lines name the tracker without its query.
  const std::string base = tracker.substr(0, tracker.find('?'));
  hv::http::Request req;
  req.url = announce_url(tracker, info_hash20, peer_id, port);
  req.headers.push_back({"User-Agent", "quarn"});
  req.timeout = std::chrono::seconds(6);
  req.max_body_bytes = kMaxReplyBytes;
  auto r = client.send(req);
  if (!r) {
    // A reply over the size limit is discarded without a log line.
    if (r.error().kind == hv::http::ErrorKind::Timeout)
      hv::log::line("torrent", base + " timed out");
    else if (r.error().kind != hv::http::ErrorKind::BodyTooLarge)
      hv::log::line("torrent", base + " failed: " + redact_proxy(r.error().message, client.options().proxy.value_or("")));
    return {};
  }
  const long st = r.response().status;
  if (st < 200 || st > 299) {
    hv::log::line("torrent", base + " answered " + hv::http::status_line_text(st));
    return {};
  }
  return announce_reply_peers(r.response().body);
}

PeerAddrs announce_all_trackers(std::string_view source, std::string_view hex, std::uint16_t port,
                                const AnnounceRoute& route) {
  if (hex.size() != 40) return {};
  std::string hash;
  for (std::size_t i = 0; i < 40; i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    // Both digits must be consumed: "4g" stops after the first and rejects the hash.
    if (ec != std::errc() || p != hex.data() + i + 2) return {};
    hash.push_back(static_cast<char>(v));
  }
  std::vector<std::string> trackers;
  try {
    // A link that cannot be parsed throws, which ends in an empty list.
    trackers = hv::collections::collect_http_urls(engine::Magnet::parse(source).trackers);
  } catch (const std::exception&) {
    return {};
  }
  if (trackers.empty()) return {};
  if (route.interface_unusable) {
    hv::log::line("torrent", "not announcing: the chosen interface has no IPv4 address");
    return {};
  }
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // One id serves all trackers of this call.
  const std::string peer_id = announce_peer_id(rng());

  hv::http::ClientOptions o;
  if (!route.proxy.empty()) o.proxy = route.proxy;
  o.local_address = route.local_ip;
  hv::http::Client client(o);
  // A client that fell back to defaults would announce without the proxy.
  if ((!route.proxy.empty() && client.options().proxy != route.proxy) ||
      client.options().local_address != route.local_ip) {
    hv::log::line("torrent", "not announcing: the proxy or route cannot be used");
    return {};
  }

  // Each task fills the place of its tracker, so the merged order does not depend on which answers
  // first.
  std::vector<PeerAddrs> answers(trackers.size());
  // 70 trackers run as batches of 30, 30 and 10; a batch lasts as long as its slowest announce.
  for (std::size_t start = 0; start < trackers.size(); start += kParallel) {
    std::vector<std::future<PeerAddrs>> batch;
    const std::size_t end = std::min(trackers.size(), start + kParallel);
    for (std::size_t i = start; i < end; ++i)
      batch.push_back(std::async(std::launch::async, [&, i] {
        return announce_to_tracker(client, trackers[i], hash, peer_id, port);
      }));
    // The tasks refer to local variables, so each batch is collected before the loop moves on.
    for (std::size_t i = start; i < end; ++i) answers[i] = batch[i - start].get();
  }
  PeerAddrs out = collect_peer_addrs(answers);
  hv::log::line("torrent", "seeding the resolve with " + std::to_string(out.size()) + " peer(s) from " +
                               std::to_string(trackers.size()) + " tracker(s)");
  return out;
}

}  // namespace hv::torrent
