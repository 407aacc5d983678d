#pragma once
// The engine's session: its listeners, peer-finding services, address
// lists, store and torrents. Made by session_new; everything else reaches
// it through the shared handle.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "engine/async/blocking.h"
#include "engine/async/cancel.h"
#include "engine/async/semaphore.h"
#include "engine/bitv/bitv.h"
#include "engine/dht/dht.h"
#include "engine/dualstack_sockets/socket.h"
#include "engine/ip_ranges/ip_ranges.h"
#include "engine/limits/limits.h"
#include "engine/session/lsd.h"
#include "engine/session/options.h"
#include "engine/session_persistence/json_store.h"
#include "engine/session_stats/session_stats.h"
#include "engine/stream_connect/stream_connect.h"
#include "engine/trackers/trackers.h"
#include "src/http/client.h"

namespace hv::engine {

class ManagedTorrent;

// Peer id "-qN9010-" and 12 random bytes.
Id20 generate_peer_id();

struct TorrentSession : std::enable_shared_from_this<TorrentSession> {
  boost::asio::any_io_executor executor;
  std::filesystem::path default_output_folder;
  Id20 peer_id;
  CancellationToken cancel;
  std::optional<std::size_t> peer_limit;
  bool disable_trackers = false;
  bool disable_upload = false;
  bool ipv4_only = false;
  bool allow_loopback_peers = false;
  mse::MsePolicy encryption = mse::MsePolicy::Disabled;
  std::set<std::string> extra_trackers;
  std::shared_ptr<StorageFactory> default_storage_factory;

  mutable std::shared_mutex torrents_mu;
  std::map<TorrentId, std::shared_ptr<ManagedTorrent>> torrents;
  std::atomic<TorrentId> next_id{0};

  std::shared_ptr<SessionPersistenceStore> store;
  std::shared_ptr<BitVFactory> bitv_factory;
  IpRanges block_list;
  std::optional<IpRanges> allow_list;

  std::optional<dht::Dht> dht;
  std::shared_ptr<UdpTrackerClient> udp_tracker;
  std::shared_ptr<LocalServiceDiscovery> lsd;
  std::shared_ptr<hv::http::Client> http;
  std::shared_ptr<StreamConnector> connector;
  std::optional<BindDevice> bind_device;
  std::optional<boost::asio::ip::tcp::endpoint> listen_addr;
  std::optional<std::uint16_t> announce_port;

  PeerConnectionSettings peer_options;
  std::shared_ptr<Semaphore> init_semaphore;
  std::shared_ptr<BlockingRunner> runner;
  RateLimits rate_limits;
  std::uint32_t upload_rate = 0, download_rate = 0;
  std::shared_ptr<SessionStats> stats;
};

// Builds the session in its fixed order; throws Error with the failing
// step's context outermost. Nothing runs until awaited.
boost::asio::awaitable<std::shared_ptr<TorrentSession>> session_new(std::filesystem::path default_output_folder,
                                                                    TorrentSessionOptions options);

// The store's folder when none is given: "session/data" in the data folder.
std::optional<std::filesystem::path> default_session_store_folder();

}  // namespace hv::engine
