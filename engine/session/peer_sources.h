#pragma once
// Where a torrent's peers come from: its trackers, the DHT, local discovery
// and the peers given with it, merged into one stream of addresses.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/async/channel.h"
#include "engine/meta/id20.h"
#include "engine/trackers/trackers.h"

namespace hv::engine {

struct TorrentSession;

using PeerAddrStream = UnboundedReceiver<boost::asio::ip::tcp::endpoint>;

// Port told to trackers when the session announces none.
inline constexpr std::uint16_t kNoAnnouncePort = 4240;

enum class TrackerTorrentState { Initializing, Live, Paused, None };

struct TrackerStats {
  std::uint64_t uploaded = 0, downloaded = 0, total = 0;
  TrackerTorrentState state = TrackerTorrentState::None;
};
using TrackerStatsProvider = std::function<TrackerStats()>;

// Text of a tracker's bytes; none (with a warning) when they are not UTF-8.
std::optional<std::string> tracker_url_from_bytes(std::string_view bytes);

// Whether an address from a tracker, the DHT or local discovery may be dialled.
bool peer_addr_usable(const boost::asio::ip::tcp::endpoint& a, bool allow_loopback);

struct PeerSourceRequest {
  Id20 info_hash;
  std::vector<std::string> trackers;
  bool announce = true;
  std::optional<std::chrono::seconds> forced_interval;
  std::vector<boost::asio::ip::tcp::endpoint> initial_peers;
  bool is_private = false;
};

// What the sources would be, without starting them (for tests and logs).
struct PeerSourcePlan {
  bool dht = false, lsd = false;
  std::optional<std::uint16_t> dht_lsd_port;
  std::set<std::string> trackers;
  std::uint16_t tracker_port = kNoAnnouncePort;
  bool initial = false;
  bool any() const { return dht || lsd || !trackers.empty() || initial; }
};
PeerSourcePlan session_peer_source_plan(const TorrentSession& s, const PeerSourceRequest& r);

// Starts the sources; none when the torrent has no source at all. Every
// source stops once the stream is dropped or the session is cancelled.
std::optional<PeerAddrStream> session_peer_sources(const std::shared_ptr<TorrentSession>& s, PeerSourceRequest r,
                                                   TrackerStatsProvider stats);

}  // namespace hv::engine
