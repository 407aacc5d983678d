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
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "engine/async/blocking.h"
#include "engine/async/cancel.h"
#include "engine/async/notify.h"
#include "engine/async/oneshot.h"
#include "engine/async/semaphore.h"
#include "engine/bitv/bitv.h"
#include "engine/dht/dht.h"
#include "engine/dualstack_sockets/socket.h"
#include "engine/ip_ranges/ip_ranges.h"
#include "engine/limits/limits.h"
#include "engine/meta/metainfo.h"
#include "engine/mse/limiter.h"
#include "engine/session/lsd.h"
#include "engine/session/options.h"
#include "engine/session_persistence/json_store.h"
#include "engine/session_stats/session_stats.h"
#include "engine/stream_connect/stream_connect.h"
#include "engine/trackers/trackers.h"
#include "engine/live_torrent/session_core.h"
#include "base/http/client.h"

namespace hv::engine {

class ManagedTorrent;

// What a torrent was added with that its later starts need again.
struct TorrentStartInputs {
  std::vector<boost::asio::ip::tcp::endpoint> initial_peers;
  std::optional<std::chrono::seconds> forced_interval;
};

// Peer id "-qN9010-" and 12 random bytes.
Id20 generate_peer_id();

// The session's named tasks still running; stopping waits for them.
struct SessionTasks {
  std::atomic<int> running{0};
  Notify done;
};

// The session is the core its torrents read (through a weak link) and the
// services only the session itself uses.
struct TorrentSession : TorrentSessionCore, std::enable_shared_from_this<TorrentSession> {
  std::filesystem::path default_output_folder;
  bool disable_trackers = false;
  bool disable_upload = false;
  std::set<std::string> extra_trackers;
  std::shared_ptr<StorageFactory> default_storage_factory;

  // The torrent table; the add holds the write lock for its duplicate test
  // and insert, lookups and listings the read lock.
  mutable std::shared_mutex torrents_mu;
  std::map<TorrentId, std::shared_ptr<ManagedTorrent>> torrents;
  std::map<TorrentId, TorrentStartInputs> start_inputs;
  std::atomic<TorrentId> next_id{0};

  // Magnets whose info an add is fetching now, with the adds of the same
  // hash that wait for it: a peer may drop a second connection from our
  // peer id, so a second fetch of its own could get nothing.
  std::mutex resolves_mu;
  std::map<Id20, std::vector<OneshotSender<std::shared_ptr<const TorrentMetadata>>>> resolves;

  std::shared_ptr<SessionPersistenceStore> store;

  std::optional<dht::Dht> dht;
  std::shared_ptr<UdpTrackerClient> udp_tracker;
  std::shared_ptr<LocalServiceDiscovery> lsd;
  std::shared_ptr<hv::http::Client> http;
  std::optional<BindDevice> bind_device;
  std::optional<boost::asio::ip::tcp::endpoint> listen_addr;
  std::optional<std::uint16_t> announce_port;
  std::uint32_t upload_rate = 0, download_rate = 0;
  std::shared_ptr<SessionTasks> tasks = std::make_shared<SessionTasks>();
  // Handshakes of accepted connections running at once.
  mse::IncomingHandshakeLimiter incoming_handshakes;
};

// Spawns a named task of the session under its token, counted in `tasks`.
void session_spawn(TorrentSession& s, std::string name, boost::asio::awaitable<void> task);

// Builds the session in its fixed order; throws Error with the failing
// step's context outermost. Nothing runs until awaited.
boost::asio::awaitable<std::shared_ptr<TorrentSession>> session_new(std::filesystem::path default_output_folder,
                                                                    TorrentSessionOptions options);

// The store's folder when none is given: "session/data" in the data folder.
std::optional<std::filesystem::path> default_session_store_folder();

}  // namespace hv::engine
