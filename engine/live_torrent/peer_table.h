#pragma once
// The live peer table: one entry per known peer address with its state,
// reconnect backoff and counters, the torrent's and the session's peer
// counts kept in step with every state change, and the set of live peers
// we reached ourselves (what PEX announces).
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/async/cancel.h"
#include "engine/async/channel.h"
#include "engine/async/notify.h"
#include "engine/async/semaphore.h"
#include "engine/bitv/bitvec.h"
#include "engine/meta/id20.h"
#include "engine/meta/lengths.h"
#include "engine/peer_connection/live_peer_handler.h"
#include "engine/session_stats/session_stats.h"
#include "engine/stream_connect/stream_connect.h"

namespace hv::engine {

using PeerAddr = boost::asio::ip::tcp::endpoint;

// Entries beyond this many are refused unless a dead or unneeded one can go.
inline constexpr std::size_t kMaxPeerTableEntries = 2000;

// A peer's counters; they outlive its connections.
struct PeerCounters : LivePeerCounters {
  std::atomic<std::uint64_t> verified_bytes{0};
  std::atomic<std::uint64_t> verified_pieces{0};
  std::atomic<std::uint64_t> piece_time_total_ms{0};
  std::atomic<std::uint64_t> pieces_stolen_by{0};    // pieces this peer took over
  std::atomic<std::uint64_t> pieces_stolen_from{0};  // pieces taken from this peer
  std::atomic<std::uint64_t> incoming_connections{0};
  std::atomic<std::uint64_t> outgoing_attempts{0};
  std::atomic<std::uint64_t> errors{0};
};

// Reconnect waits of one peer: 10 s, then 6 times the previous delay up to
// 3600 s, each plus up to as much again of random jitter, until the waits
// would exceed a day in total.
class ReconnectBackoff {
 public:
  static constexpr float kFirst = 10.0f, kFactor = 6.0f, kMax = 3600.0f;
  static constexpr double kBudget = 86400.0;
  ReconnectBackoff() : rng_(std::random_device{}()) {}
  explicit ReconnectBackoff(std::uint64_t seed) : rng_(seed) {}
  // The next wait, none once the schedule is exhausted.
  std::optional<std::chrono::duration<double>> next();
  // The same with the jitter draw given (r in [0, 1)).
  std::optional<std::chrono::duration<double>> next_with(double r);

 private:
  std::mt19937_64 rng_;
  float base_ = 0;  // 0 before the first wait
  double total_ = 0;
};

// Ordering of chunk requests in a peer's in-flight set.
struct ChunkOrder {
  bool operator()(const ChunkInfo& a, const ChunkInfo& b) const {
    return a.piece_index != b.piece_index ? a.piece_index < b.piece_index : a.chunk_index < b.chunk_index;
  }
};

// State of one running connection, shared by its callbacks and requester.
struct PeerConnState {
  explicit PeerConnState(bool incoming) : incoming(incoming) {}
  const bool incoming;
  std::mutex mu;  // guards the two fields below
  std::uint32_t request_window = 128;
  bool i_am_choked = true;
  Notify bitfield_notify;
  Notify request_slots_changed;
  // The connection's writer queue, and a token that ends its side tasks
  // (the PEX sender) with it.
  UnboundedSender<WriterRequest> tx;
  CancellationToken token;
  // Received chunks being written; the reader waits only when this many
  // are outstanding.
  Semaphore write_slots{64};
};

struct LivePeerState {
  Id20 peer_id;
  std::optional<std::string> client_name;
  bool peer_interested = false;
  BitVec bitfield;
  std::set<ChunkInfo, ChunkOrder> inflight_requests;
  std::uint32_t late_cancelled_request_tolerance = 0;
  UnboundedSender<WriterRequest> tx;
  ConnectionKind connection_kind = ConnectionKind::Tcp;
};

struct PeerQueued {};
struct PeerConnecting {
  UnboundedSender<WriterRequest> tx;
};
struct PeerDead {};
struct PeerNotNeeded {};
using PeerState = std::variant<PeerQueued, PeerConnecting, LivePeerState, PeerDead, PeerNotNeeded>;

// "Queued", "Connecting", "Live", "Dead", "NotNeeded".
const char* peer_state_name(const PeerState& s);

struct PeerEntry {
  ReconnectBackoff backoff;
  std::shared_ptr<PeerCounters> counters = std::make_shared<PeerCounters>();
  PeerState state;
  PeerAddr addr;
  std::optional<PeerAddr> outgoing_addr;
  // The running connection's state, while there is one.
  std::shared_ptr<PeerConnState> conn;

  LivePeerState* live() { return std::get_if<LivePeerState>(&state); }
};

struct PeerAddrHash {
  std::size_t operator()(const PeerAddr& a) const;
};

// Equal addresses: family, address, port, and for IPv6 scope id.
inline bool same_addr(const PeerAddr& a, const PeerAddr& b) { return a == b; }

class PeerTable {
 public:
  explicit PeerTable(std::shared_ptr<PeerCounts> session_counts) : session_(std::move(session_counts)) {}

  // Runs f(PeerEntry*) under the entry's lock; null when there is none.
  template <class F>
  auto with(const PeerAddr& a, F&& f) {
    Shard& s = shard(a);
    std::lock_guard lk(s.mu);
    auto it = s.map.find(a);
    return f(it == s.map.end() ? nullptr : &it->second);
  }
  // Runs f(PeerEntry*, inserter) under the entry's lock; inserter(entry,
  // session_seen) adds a new entry for the address (counting its first
  // state, the torrent's `seen` and, when asked, the session's) and answers
  // it, or null when the table is full.
  template <class F>
  auto with_or_insert(const PeerAddr& a, F&& f) {
    Shard& s = shard(a);
    std::unique_lock lk(s.mu);
    auto it = s.map.find(a);
    PeerEntry* found = it == s.map.end() ? nullptr : &it->second;
    auto insert = [&](PeerEntry e, bool session_seen) -> PeerEntry* {
      if (!make_room(s)) return nullptr;
      count(e.state, +1);
      bump_seen(session_seen);
      ++size_;
      return &s.map.emplace(a, std::move(e)).first->second;
    };
    return f(found, insert);
  }
  // Visits every entry, one shard lock at a time.
  void for_each(const std::function<void(PeerEntry&)>& f);

  // A new Queued entry for a discovered address; none when known (or the
  // table is full).
  std::optional<PeerAddr> add_if_not_seen(const PeerAddr& a);
  // The only way an entry's state changes; answers the old state.
  PeerState set_state(PeerEntry& e, PeerState s);
  // Removes the entry; its state's counters go down, `seen` stays.
  std::optional<PeerEntry> drop(const PeerAddr& a);

  PeerCounts& counters() { return counters_; }
  const std::shared_ptr<PeerCounts>& session_counters() const { return session_; }
  std::vector<PeerAddr> live_outgoing(std::size_t max, const std::set<PeerAddr>& skip) const;
  bool is_live_outgoing(const PeerAddr& a) const;
  std::size_t size() const { return size_.load(); }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::mutex mu;
    std::unordered_map<PeerAddr, PeerEntry, PeerAddrHash> map;
  };
  Shard& shard(const PeerAddr& a) { return shards_[PeerAddrHash{}(a) % kShards]; }
  // Under the shard's lock: a dead or unneeded entry of this shard leaves
  // when the table is full.
  bool make_room(Shard& s);
  void count(const PeerState& st, int delta);
  void bump_seen(bool session_too);

  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> size_{0};
  PeerCounts counters_;
  std::shared_ptr<PeerCounts> session_;
  mutable std::shared_mutex outgoing_mu_;
  std::set<PeerAddr> live_outgoing_peers_;
};

}  // namespace hv::engine
