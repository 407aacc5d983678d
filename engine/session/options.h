#pragma once
// What a session is built from. Defaults are those of a session that
// listens nowhere, stores nothing and finds peers over its DHT.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/async/cancel.h"
#include "engine/meta/id20.h"
#include "engine/mse/mse.h"
#include "engine/peer_connection/peer_connection.h"
#include "engine/utp/socket.h"

namespace hv::engine {

class StorageFactory;

enum class ListenMode { TcpOnly, UtpOnly, TcpAndUtp };

struct ListenerOptions {
  boost::asio::ip::tcp::endpoint listen_addr{boost::asio::ip::address_v6::any(), 0};
  ListenMode mode = ListenMode::TcpOnly;
  bool listen_ipv4_only = false;
  // Settings of the uTP socket; its cancellation token is always the
  // session's own.
  std::optional<utp::SocketOptions> utp_socket_options;
  std::optional<std::uint16_t> announce_port;
  bool enable_upnp_port_forwarding = false;
  // Accepted connections whose check may run at once, per listener.
  std::uint64_t max_pending_incoming = 256;
};

struct DhtPersistenceOptions {
  std::optional<std::filesystem::path> config_filename;
  std::optional<std::chrono::steady_clock::duration> dump_interval;
};

struct DhtOptions {
  std::optional<std::vector<std::string>> bootstrap_addrs;
  std::optional<DhtPersistenceOptions> persistence_options = DhtPersistenceOptions{};
  std::optional<std::uint16_t> listen_port;
  // Loopback nodes and peers are kept (tests inside loopback only).
  bool allow_loopback = false;
};

struct ConnectOptions {
  std::optional<std::string> socks_proxy_url;
  std::optional<PeerConnectionSettings> peer_options;
  bool enable_tcp = true;
};

// The JSON session store in `folder`; absent folder: the default one.
struct PersistenceOptions {
  std::optional<std::filesystem::path> folder;
};

struct TorrentSessionOptions {
  std::optional<std::size_t> peer_limit;
  std::optional<std::size_t> concurrent_init_limit;  // 3 when absent
  std::optional<std::size_t> blocking_concurrency;   // 8 when absent; 0 counts as 1
  std::optional<ListenerOptions> listen;
  std::optional<std::string> bind_device_name;
  std::optional<std::string> blocklist_url;
  std::optional<std::string> allowlist_url;
  std::optional<std::string> user_agent;
  std::optional<DhtOptions> dht = DhtOptions{};
  std::optional<PersistenceOptions> persistence;
  std::optional<ConnectOptions> connect;
  std::set<std::string> extra_trackers;
  std::shared_ptr<StorageFactory> default_storage_factory;
  std::optional<CancellationToken> cancellation_token;
  std::uint32_t rate_limit_upload = 0;    // bytes per second, 0: none
  std::uint32_t rate_limit_download = 0;
  bool disable_trackers = false;
  bool fastresume = false;
  std::optional<Id20> peer_id;
  bool disable_upload = false;
  bool disable_local_service_discovery = false;
  bool ipv4_only = false;
  mse::MsePolicy encryption = mse::MsePolicy::Disabled;
  // Peer addresses on loopback are accepted from trackers, local discovery
  // and peers (tests that run every party on 127.0.0.1).
  bool allow_loopback_peers = false;
};

inline constexpr std::string_view kDefaultUserAgent = "quarn 9.0.1";

}  // namespace hv::engine
