#pragma once
// Fetching a torrent's info dictionary from peers when only its info hash is
// known: one fetch per peer over an outgoing connection (ut_metadata), and
// the resolver that runs many fetches at once and keeps the first success.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/async/channel.h"
#include "engine/meta/metainfo.h"
#include "engine/peer_connection/peer_connection.h"

namespace hv::engine {

inline constexpr std::uint32_t kMaxMetadataSize = 32u * 1024 * 1024;

// Bytes that the info buffers of all running fetches may hold together. A
// fetch reserves its announced size before allocating; when the budget has
// no room the fetch fails instead of waiting.
class MetadataBudget {
 public:
  explicit MetadataBudget(std::size_t bytes) : limit_(bytes) {}
  // The process-wide budget: 128 MiB.
  static std::shared_ptr<MetadataBudget> shared();
  bool try_reserve(std::size_t n);
  void release(std::size_t n);
  std::size_t in_use() const;

 private:
  mutable std::mutex mu_;
  std::size_t limit_;
  std::size_t used_ = 0;
};

struct MetadataFetchOptions {
  // The whole fetch, dial included.
  Duration total_timeout = std::chrono::seconds(60);
  std::shared_ptr<MetadataBudget> budget;  // null: the shared one
  mse::MsePolicy mse_policy = mse::MsePolicy::Disabled;
};

struct MetainfoFromPeer {
  TorrentMetadata info;  // info.info_bytes holds exactly the bytes received
};

// One attempt at one peer. Throws Error with the texts of the reader
// ("metadata size {} is too big", "info checksum invalid", ...), the
// connection's EngineError, or "timeout fetching metadata".
boost::asio::awaitable<MetainfoFromPeer> read_metainfo_from_peer(boost::asio::ip::tcp::endpoint addr, Id20 peer_id,
                                                                 Id20 info_hash,
                                                                 std::optional<PeerConnectionSettings> settings,
                                                                 std::shared_ptr<const BlockingRunner> runner,
                                                                 std::shared_ptr<const StreamConnector> connector,
                                                                 MetadataFetchOptions opts = {});

struct MetadataResolution {
  enum class Kind { Resolved, Exhausted };
  Kind kind = Kind::Exhausted;
  std::optional<MetainfoFromPeer> info;
  UnboundedReceiver<boost::asio::ip::tcp::endpoint> rest;  // Resolved: the stream, still open
  std::set<boost::asio::ip::tcp::endpoint> seen;
};

inline constexpr std::size_t kMaxConcurrentMetadataFetches = 128;

// Tries every new address of `first` then `addrs`, at most 128 at a time,
// until one peer delivers the info dictionary or the stream has ended and
// every fetch has failed. Dropping it stops every fetch.
boost::asio::awaitable<MetadataResolution> dht_utils_resolve_metadata(
    Id20 peer_id, Id20 info_hash, std::vector<boost::asio::ip::tcp::endpoint> first,
    UnboundedReceiver<boost::asio::ip::tcp::endpoint> addrs, std::optional<PeerConnectionSettings> settings,
    std::shared_ptr<const StreamConnector> connector, MetadataFetchOptions opts = {});

}  // namespace hv::engine
