#pragma once
// The service's own "started" announce to a magnet link's HTTP trackers,
// once, before the engine fetches the metadata: the peers they answer with
// seed the engine's listing. Every failure only yields fewer peers.
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::http {
class Client;
}

namespace hv::torrent {

using PeerAddrs = std::vector<boost::asio::ip::tcp::endpoint>;

// "-qN0000-" and 12 lower-case hex digits of the low 48 bits of `random`.
std::string announce_peer_id(std::uint64_t random);
// The tracker URL with the announce query; the tracker's own query last.
std::string announce_url(std::string_view tracker, const std::string& info_hash20, const std::string& peer_id,
                         std::uint16_t port);
// The compact IPv4 peers of a reply; port 0 skipped.
PeerAddrs announce_reply_peers(std::string_view body);
// Addresses in order, each at its first place only.
PeerAddrs collect_peer_addrs(const std::vector<PeerAddrs>& answers);

PeerAddrs announce_to_tracker(const hv::http::Client& client, const std::string& tracker,
                              const std::string& info_hash20, const std::string& peer_id, std::uint16_t port);

// What the announce is told to go through. A proxy or interface that
// cannot be used means no announce at all rather than a direct one.
struct AnnounceRoute {
  std::string proxy;                     // empty: none
  std::optional<std::string> local_ip;   // the bound interface's IPv4
  bool interface_unusable = false;       // an interface was named, no IPv4
};

// The text with the user and password of the proxy URL starred out.
std::string redact_proxy(std::string text, const std::string& proxy);

// The peers without our own listen address: a tracker hands our own
// announce back, and a resolve would dial itself. Ours is `port` on a
// loopback address or on one of `local`.
PeerAddrs drop_own_address(const PeerAddrs& peers, std::uint16_t port,
                           const std::vector<boost::asio::ip::address>& local);

PeerAddrs announce_all_trackers(std::string_view source, std::string_view info_hash_hex, std::uint16_t port,
                                const AnnounceRoute& route);

}  // namespace hv::torrent
