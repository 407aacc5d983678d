#pragma once
// What a torrent reads of its session. The session object owns one of these
// (or is one) and hands torrents a weak link to it, so a torrent never keeps
// a stopped session alive.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/async/blocking.h"
#include "engine/async/cancel.h"
#include "engine/async/semaphore.h"
#include "engine/bitv/bitv.h"
#include "engine/ip_ranges/ip_ranges.h"
#include "engine/live_torrent/banned_peers.h"
#include "engine/limits/limits.h"
#include "engine/meta/id20.h"
#include "engine/mse/mse.h"
#include "engine/peer_connection/peer_connection.h"
#include "engine/session_stats/session_stats.h"
#include "engine/stream_connect/stream_connect.h"

namespace hv::engine {

struct TorrentSessionCore {
  // Where the torrents' tasks run: a multi-threaded runtime is fine, every
  // peer task gets its own strand.
  boost::asio::any_io_executor executor;
  // Root of every torrent task's token; cancelled when the session stops.
  CancellationToken cancel;
  // Limit on concurrent initial checks.
  std::shared_ptr<Semaphore> concurrent_init_semaphore = std::make_shared<Semaphore>(3);
  std::shared_ptr<BitVFactory> bitv_factory = std::make_shared<MemoryBitVFactory>();
  std::shared_ptr<SessionStats> stats = session_stats_new();
  bool ipv4_only = false;
  IpRanges block_list;
  std::optional<IpRanges> allow_list;
  // Session-wide limits; both absent without a limit.
  RateLimits rate_limits;
  Id20 peer_id;
  std::shared_ptr<const StreamConnector> connector;
  mse::MsePolicy mse_policy = mse::MsePolicy::Preferred;
  PeerConnectionSettings peer_opts;
  // Live peers per torrent when its options name none (128 without this).
  std::optional<std::size_t> peer_limit;
  std::shared_ptr<BlockingRunner> runner = std::make_shared<BlockingRunner>();
  // Bytes of received pieces a torrent gathers in memory before hashing and
  // writing them whole; further pieces are written block by block.
  std::uint64_t piece_memory_cap = 128ull << 20;
  // "v" of our extended handshake.
  std::optional<std::string> client_name;
  // Addresses learnt from peers (PEX, listen ports) may be loopback only
  // when this is set (tests on loopback).
  bool allow_loopback_peer_addresses = false;
  // Peers that sent damaged data, shared by every torrent of the session.
  std::shared_ptr<BannedPeers> banned_peers = std::make_shared<BannedPeers>();
  // Monotonic clock of the timing rules (steals); tests replace it.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace hv::engine
