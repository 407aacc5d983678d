#pragma once
// A torrent that exchanges data with peers: its peer table and tasks, the
// chunk tracker and in-flight pieces under one lock, the storage, the file
// streams, speed estimators and rate limiters. Built from a paused torrent
// and taken apart into one again by pause().
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "engine/async/broadcast.h"
#include "engine/async/cancel.h"
#include "engine/async/channel.h"
#include "engine/async/notify.h"
#include "engine/async/oneshot.h"
#include "engine/async/semaphore.h"
#include "engine/limits/limits.h"
#include "engine/live_torrent/paused.h"
#include "engine/live_torrent/peer_table.h"
#include "engine/live_torrent/piece_buffers.h"
#include "engine/live_torrent/session_core.h"
#include "engine/peer_connection/live_peer_handler.h"
#include "engine/session_stats/session_stats.h"

namespace hv::engine {

using Clock = std::chrono::steady_clock;

struct InflightPiece {
  PeerAddr peer;
  Clock::time_point started;
};

// An accepted connection whose handshake matched this torrent: the session's
// incoming path builds it. `read_ahead` holds the bytes that followed the
// handshake.
struct CheckedIncomingConnection {
  PeerAddr addr;
  ConnectionKind kind = ConnectionKind::Tcp;
  wire::Handshake handshake;
  std::unique_ptr<PeerIo> io;
  std::vector<std::uint8_t> read_ahead;
};

struct LiveTorrentCounters {
  std::atomic<std::uint64_t> verified_bytes{0};
  std::atomic<std::uint64_t> received_bytes{0};
  std::atomic<std::uint64_t> uploaded_bytes{0};
  std::atomic<std::uint64_t> verified_pieces{0};
  std::atomic<std::uint64_t> piece_time_total_ms{0};
  std::atomic<std::uint64_t> failed_pieces{0};  // pieces that failed their hash
  std::atomic<std::uint64_t> banned_peers{0};   // peers this torrent banned for them
};

// Requested chunks waiting for the upload limiters, served one peer after
// another so that a peer with many requests does not hold up the others.
class UploadQueues {
 public:
  static constexpr std::size_t kMaxPerPeer = 256;
  struct Job {
    PeerAddr peer;
    UnboundedSender<WriterRequest> writer;
    ChunkInfo chunk;
  };
  // False when the peer already has kMaxPerPeer requests waiting.
  bool push(Job job);
  // Honours a Cancel: answers whether the request was still waiting.
  bool cancel(const PeerAddr& peer, const ChunkInfo& chunk);
  void forget(const PeerAddr& peer);
  std::optional<Job> pop_next();
  Notify::Notified notified() const { return changed_.notified(); }
  std::size_t waiting(const PeerAddr& peer) const;

 private:
  mutable std::mutex mu_;
  std::map<PeerAddr, std::deque<Job>> per_peer_;
  std::optional<PeerAddr> last_served_;
  Notify changed_;
};

// Peer address to be dialled only when loopback is allowed or it is
// routable (not unspecified, multicast, broadcast or port 0).
bool peer_addr_dialable(const PeerAddr& a, bool allow_loopback);

class TorrentStateLive final : public LiveTorrentForPeers, public std::enable_shared_from_this<TorrentStateLive> {
 public:
  static constexpr std::uint32_t kRequestWindow = 128;
  static constexpr std::size_t kPexPerMessage = 50;

  // Throws Error "session is dead, cannot start torrent".
  static std::shared_ptr<TorrentStateLive> create(TorrentStatePaused paused, OneshotSender<ErrorPtr> fatal_tx,
                                                  CancellationToken token);
  ~TorrentStateLive() override;

  // Ends every task and hands back the paused torrent. Throws Error.
  TorrentStatePaused pause();
  // Takes an accepted connection (always succeeds; outcomes are logged).
  void add_incoming_peer(CheckedIncomingConnection c);
  // Throws "chunk tracker empty, torrent was paused" or the tracker's error.
  void update_only_files(const std::set<std::size_t>& files);
  void requeue_not_needed_peers();
  // Adds a discovered address and queues it; false when it was known (or
  // the torrent is not live any more, which is logged).
  bool add_peer_if_not_seen(const PeerAddr& a);
  // Feeds every address of `peers` to the table ("external_peer_adder").
  void spawn_external_peer_adder(UnboundedReceiver<PeerAddr> peers, CancellationToken token);

  // Runs f(const ChunkTracker&) under the live read lock; throws
  // "chunk tracker empty, torrent was paused".
  template <class F>
  auto with_chunk_tracker(F&& f) const {
    std::shared_lock lk(mu_);
    if (!tracker_) throw EngineError::chunk_tracker_empty();
    return f(static_cast<const ChunkTracker&>(*tracker_));
  }
  bool has_chunk_tracker() const {
    std::shared_lock lk(mu_);
    return tracker_.has_value();
  }
  bool is_finished_without_active_streams() const;

  const LiveTorrentCounters& counters() const { return counters_; }
  PeerTable& peers() { return peers_; }
  const SpeedEstimator& down_speed() const { return down_speed_; }
  const SpeedEstimator& up_speed() const { return up_speed_; }
  const std::shared_ptr<TorrentStreams>& streams() const { return streams_; }
  const std::shared_ptr<TorrentStorage>& storage() const { return files_; }
  const std::shared_ptr<const TorrentMetadata>& metadata() const { return metadata_; }
  const std::shared_ptr<ManagedTorrentShared>& shared() const { return shared_; }
  const CancellationToken& token() const { return token_; }
  std::size_t inflight_pieces() const;
  std::uint64_t live_have_bytes() const { return live_have_bytes_.load(); }

  // LiveTorrentForPeers.
  std::uint64_t torrent_id() const override { return shared_->id; }
  Id20 info_hash() const override { return shared_->info_hash; }
  bool upload_disabled() const override { return shared_->options.disable_upload; }
  bool is_private() const override { return metadata_->is_private; }
  std::uint64_t verified_pieces() const override { return live_have_bytes_.load() ? 1 : 0; }
  const TorrentLengths& lengths() const override { return lengths_; }
  std::uint64_t info_bytes_len() const override { return metadata_->info_bytes.size(); }
  std::optional<std::string> client_id() const override { return client_name_; }
  void set_peer_live(const Addr& a, const wire::Handshake& h, ConnectionKind kind) override;
  void write_bitfield(std::vector<std::uint8_t>& buf, std::size_t max_len) override;
  bool peer_lacks_piece(const Addr& a, std::uint32_t piece) override;
  void on_extended_handshake(const Addr& a, const wire::ExtendedHandshake& h) override;
  void on_download_request(const Addr& a, const wire::Request& r) override;
  void on_cancel(const Addr& a, const wire::Cancel& c) override;
  void on_bitfield(const Addr& a, const std::vector<std::uint8_t>& bits) override;
  void on_have(const Addr& a, std::uint32_t piece) override;
  void on_i_am_choked(const Addr& a) override;
  void on_i_am_unchoked(const Addr& a) override;
  void on_peer_interested(const Addr& a) override;
  void on_metadata_request(const Addr& a, std::uint32_t piece) override;
  void on_pex(const Addr& a, const wire::UtPex& pex) override;
  Removal remove_inflight_request(const Addr& a, const ChunkInfo& c) override;
  // The disk path: writes the chunk, and hashes a completed piece from disk.
  void on_received_piece(const Addr& a, const ChunkInfo& c, const wire::SplitBytes& data) override;
  // Copies the chunk into its piece's buffer; a completed piece is hashed
  // and written on the blocking pool while the reader goes on. A piece past
  // the memory cap is written chunk by chunk on the pool. A failure there
  // ends the peer's connection with it.
  boost::asio::awaitable<void> store_received_chunk(const Addr& a, const ChunkInfo& c,
                                                    const wire::SplitBytes& data) override;
  void read_chunk(const ChunkInfo& c, std::span<std::uint8_t> out) override;
  void add_fetched_bytes(std::uint64_t n) override;
  void add_uploaded_bytes(std::uint64_t n) override;
  std::shared_ptr<const BlockingRunner> runner() const override { return runner_; }

  // Peer-death handling after a connection ended; throws
  // "chunk tracker empty, torrent was paused".
  void on_peer_died(const PeerAddr& a, bool incoming, ErrorPtr error);
  // Released pieces of a peer (under the write lock): back to needed.
  std::size_t release_inflight_pieces_locked(const PeerAddr& a);

  // Chooses and reserves the next piece for a peer; none when there is
  // nothing (or the peer is not live or choked). Throws ChunkTrackerEmpty.
  std::optional<std::uint32_t> acquire_next_piece(const PeerAddr& a, PeerConnState& conn);
  // The piece is reserved for this peer (not released nor taken over).
  bool holds_piece(const PeerAddr& a, std::uint32_t piece) const;
  bool is_banned(const PeerAddr& a) const { return banned_ && banned_->is_banned(a); }

 private:
  explicit TorrentStateLive(std::shared_ptr<PeerCounts> session_counts) : peers_(std::move(session_counts)) {}

  std::shared_ptr<TorrentSessionCore> session() const { return shared_->session.lock(); }
  std::string task_name(const std::string& what) const;
  std::string peer_task_name(const PeerAddr& a, const std::string& what) const;
  void spawn(const std::string& name, boost::asio::awaitable<void> task, bool strand = false);
  PeerConnection connection_for(const PeerAddr& a, std::shared_ptr<PeerConnectionHandler> h) const;
  void queue_peer(const PeerAddr& a);
  std::shared_ptr<PeerConnState> conn_of(const PeerAddr& a);
  void on_piece_completed(std::uint32_t piece);
  // A piece whose last chunk was just marked.
  struct CompletedPiece {
    std::uint32_t piece = 0;
    Clock::duration elapsed{};
    std::shared_ptr<PieceAssembly> assembly;  // null or without bytes: on disk
  };
  // Where a received chunk goes: nowhere (not ours any more), into memory
  // or to disk; `memory` asks for a buffer when the piece has none yet.
  std::optional<std::shared_ptr<PieceAssembly>> chunk_target(const Addr& a, std::uint32_t piece, bool memory);
  // Marks a chunk stored in `stored_in`; the piece when this completed it.
  std::optional<CompletedPiece> mark_stored_chunk(const Addr& a, const ChunkInfo& c, const wire::SplitBytes& data,
                                                  PieceAssembly& stored_in);
  // A piece failed its hash: its senders are blamed and the banned ones
  // disconnected; answers whether `a` (whose job found it) is banned.
  bool on_bad_piece(const Addr& a, std::uint32_t piece, std::set<PeerAddr> senders);
  // Hashes a completed piece (from memory, then writing it, or from disk)
  // and marks it verified; throws for a bad one. Blocking.
  void finish_piece(const Addr& a, const CompletedPiece& done);
  void drop_assembly_locked(std::uint32_t piece) { assembly_.erase(piece); }
  std::optional<std::pair<std::uint32_t, PeerAddr>> try_steal_locked(const PeerAddr& a, const BitVec& bitfield,
                                                                      std::optional<Clock::duration> avg, double f);
  void reserve_locked(std::uint32_t piece, const PeerAddr& a);
  void on_piece_stolen(const PeerAddr& from, const PeerAddr& to, std::uint32_t piece);
  void fatal(ErrorPtr e);

  friend struct LiveTasks;

  boost::asio::any_io_executor ex_;
  std::vector<std::unique_ptr<std::shared_mutex>> piece_locks_;
  // Verified pieces are written one at a time: the kernel takes the file's
  // lock for each write anyway, and a thread waiting there spins on a core.
  std::mutex piece_write_mu_;
  PeerTable peers_{nullptr};
  std::shared_ptr<ManagedTorrentShared> shared_;
  std::shared_ptr<const TorrentMetadata> metadata_;
  std::shared_ptr<const std::vector<std::uint8_t>> info_bytes_;
  std::shared_ptr<TorrentStorage> files_;
  std::shared_ptr<Semaphore> peer_slots_;
  UnboundedSender<PeerAddr> peer_queue_;
  CancellationToken token_;
  std::shared_ptr<SessionStats> session_stats_;
  std::shared_ptr<TorrentStreams> streams_;
  std::unique_ptr<BroadcastSender<std::uint32_t>> have_broadcast_;
  UploadQueues uploads_;
  std::shared_ptr<BlockingRunner> runner_;
  std::shared_ptr<BannedPeers> banned_;
  std::optional<std::string> client_name_;
  bool allow_loopback_ = false;
  std::function<Clock::time_point()> now_;

  mutable std::shared_mutex mu_;  // the live record below
  std::optional<OneshotSender<ErrorPtr>> fatal_tx_;
  std::vector<std::size_t> file_order_;
  std::optional<ChunkTracker> tracker_;
  std::map<std::uint32_t, InflightPiece> inflight_;
  std::map<std::uint32_t, std::shared_ptr<PieceAssembly>> assembly_;  // pieces with chunks stored
  std::shared_ptr<PieceBuffers> piece_buffers_;
  std::uint64_t unflushed_have_bytes_ = 0;

  LiveTorrentCounters counters_;
  std::atomic<std::uint64_t> live_have_bytes_{0};
  TorrentLengths lengths_;
  Notify finished_notify_;
  Notify new_pieces_;
  SpeedEstimator down_speed_{5};
  SpeedEstimator up_speed_{5};
  RateLimits limits_;
  // Under mu_: pieces whose last chunk arrived and that are being hashed and
  // written, neither in flight nor had, not to be asked for again meanwhile.
  std::set<std::uint32_t> verifying_;
};

// The file indices sorted by path, component by component.
std::vector<std::size_t> file_order_by_path(const std::vector<TorrentFile>& files);

}  // namespace hv::engine
