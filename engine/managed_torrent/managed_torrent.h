#pragma once
// One torrent of the session: a state machine over Initializing (the initial
// check), Paused, Live, Error and None (removed), the control operations
// that move it between them, its statistics and the accessors that file
// streams and the session use. Every state change happens under the
// torrent's write lock and is announced through its state notification.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/async/channel.h"
#include "engine/async/notify.h"
#include "engine/live_torrent/live_torrent.h"
#include "engine/live_torrent/paused.h"
#include "engine/torrent_state/initializing.h"

namespace hv::engine {

// ---- statistics ----

enum class TorrentStatsState : std::uint8_t {
  Initializing = 0,        // paused intent false
  InitializingPaused = 1,  // paused intent true
  Live = 2,
  Paused = 3,
  Error = 4,
};
// "initializing", "live", "paused", "error".
const char* torrent_stats_state_display(TorrentStatsState s);

struct PeerCountsSnapshot {
  std::uint32_t queued = 0, connecting = 0, live = 0, live_tcp = 0, live_utp = 0, live_socks = 0, seen = 0, dead = 0,
                not_needed = 0, steals = 0;
  static PeerCountsSnapshot of(const PeerCounts& c);
};

struct LiveTorrentCountersSnapshot {
  std::uint64_t verified_bytes = 0, received_bytes = 0, uploaded_bytes = 0, verified_pieces = 0,
                piece_time_total_ms = 0, failed_pieces = 0, banned_peers = 0;
  PeerCountsSnapshot peers;
};

struct LiveTorrentStats {
  LiveTorrentCountersSnapshot counters;
  std::optional<std::chrono::duration<double>> average_piece_time;
  double download_speed = 0;  // MiB/s
  double upload_speed = 0;    // MiB/s
  std::optional<std::chrono::milliseconds> time_remaining;
};

struct TorrentStats {
  TorrentStatsState state = TorrentStatsState::Error;
  std::vector<std::uint64_t> file_progress;
  std::optional<std::string> error;
  // What kind of failure stopped the torrent, when the system named one:
  // "disk_full", "folder_gone" or "read_only".
  std::optional<std::string> error_kind;
  std::uint64_t progress_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool finished = false;
  std::optional<LiveTorrentStats> live;
};

// ---- states ----

struct StateInitializing {
  std::shared_ptr<TorrentStateInitializing> init;
};
struct StateLive {
  std::shared_ptr<TorrentStateLive> live;
};
// What was verified when the torrent stopped: a torrent in error still
// reports it, since its data and stored bitfield keep it.
struct ErrorProgress {
  std::uint64_t have_bytes = 0, selected_bytes = 0;
  std::vector<std::uint64_t> file_progress;
};
struct StateError {
  ErrorPtr error;
  std::optional<ErrorProgress> progress;
};
struct StateNone {};
using ManagedTorrentState = std::variant<StateInitializing, TorrentStatePaused, StateLive, StateError, StateNone>;

// "initializing", "paused", "live", "error", "<invalid: none>".
const char* managed_torrent_state_name(const ManagedTorrentState& s);

// A stream of peer addresses handed to a start (trackers, DHT, a test).
using PeerAddrStream = UnboundedReceiver<PeerAddr>;

class ManagedTorrent : public std::enable_shared_from_this<ManagedTorrent> {
 public:
  // A new torrent in Initializing with the given paused intent. Without a
  // storage one is made with the shared description's factory
  // (create_and_init). Throws the storage's error.
  static std::shared_ptr<ManagedTorrent> create(std::shared_ptr<ManagedTorrentShared> shared,
                                                std::shared_ptr<const TorrentMetadata> metadata,
                                                std::unique_ptr<TorrentStorage> storage, bool paused);

  // Initializing: launches the initial check (unless one runs), which ends
  // Paused, then Live unless start_paused. Paused: goes Live unless
  // start_paused. Error: a fresh storage and a new check. Throws Error
  // ("session is dead, cannot start torrent", "torrent is already live",
  // "bug: torrent is in empty state", a storage error).
  void start(std::optional<PeerAddrStream> peers, bool start_paused);
  // Throws "torrent is already paused", "can't pause torrent in error state",
  // "bug: torrent is in empty state" or the live state's error.
  void pause();
  // Throws "torrent is not resolved", "only_files contains invalid value N",
  // "can't update initializing torrent" or the chunk tracker's error.
  void update_only_files(const std::set<std::size_t>& files);
  // Resolves once the torrent is Paused or Live; throws the stored error
  // (Error) or "bug: torrent state is None".
  boost::asio::awaitable<void> wait_until_initialized();
  bool is_paused() const;
  std::optional<std::string> name() const;
  // Throws "torrent is not resolved" without metadata.
  bool is_private() const;
  // Runs f(const ChunkTracker&) on the Paused or Live tracker, under the
  // read locks. Throws "no chunk tracker, torrent neither paused nor live"
  // or "error getting chunks".
  template <class F>
  auto with_chunk_tracker(F&& f) const;
  // The storage and description of a file in the Paused or Live state,
  // looked up under the read lock; disk work on it runs after the lock is
  // released. Throws "with_storage_and_file: invalid state: <name>" or
  // "invalid file".
  std::pair<std::shared_ptr<TorrentStorage>, TorrentFile> storage_and_file(std::size_t file) const;
  template <class F>
  auto with_storage_and_file(std::size_t file, F&& f) const {
    auto [storage, desc] = storage_and_file(file);
    return f(*storage, file, desc);
  }
  // Throws "streams: invalid state <name>".
  std::shared_ptr<TorrentStreams> streams() const;
  // False when the file is complete; otherwise re-dials peers dropped as
  // not needed (when live) and answers true.
  bool reconnect_peers_for_file(std::size_t file);
  // Moves the torrent to Error with `error`; never fails.
  void stop_with_error(ErrorPtr error);
  TorrentStats stats() const;

  // The session's removal: the state is moved out for good (None) and every
  // open stream is woken so that no read waits on a torrent that is gone.
  // Answers the storage when the torrent had one open.
  std::shared_ptr<TorrentStorage> take_for_delete();
  // The live state, or null.
  std::shared_ptr<TorrentStateLive> live() const;
  std::optional<std::vector<std::size_t>> only_files() const;
  std::string state_name() const;

  const std::shared_ptr<ManagedTorrentShared>& shared() const { return shared_; }
  std::shared_ptr<const TorrentMetadata> metadata() const { return std::atomic_load(&metadata_); }
  std::size_t id() const { return shared_->id; }
  const Id20& info_hash() const { return shared_->info_hash; }
  const Notify& state_change_notify() const { return state_change_notify_; }

 private:
  ManagedTorrent() = default;
  struct Locked {
    bool paused = false;
    ManagedTorrentState state = StateNone{};
    std::optional<std::vector<std::size_t>> only_files;
    // The peers of the newest start while the check runs: the torrent goes
    // live with them when the check ends.
    std::optional<PeerAddrStream> check_peers;
  };
  // Under the write lock: Paused to Live.
  void go_live_locked(Locked& l, std::optional<PeerAddrStream> peers, const CancellationToken& token);
  void launch_init_locked(Locked& l, const std::shared_ptr<TorrentStateInitializing>& init,
                          std::optional<PeerAddrStream> peers, const CancellationToken& token);
  static boost::asio::awaitable<void> initialize_and_start(std::shared_ptr<ManagedTorrent> t,
                                                           std::shared_ptr<TorrentStateInitializing> init,
                                                           CancellationToken token);
  static boost::asio::awaitable<void> fatal_errors_receiver(std::weak_ptr<ManagedTorrent> weak,
                                                            OneshotReceiver<ErrorPtr> rx);
  std::string task_name(const std::string& what) const { return "[" + std::to_string(shared_->id) + "]" + what; }

  std::shared_ptr<ManagedTorrentShared> shared_;
  std::shared_ptr<const TorrentMetadata> metadata_;
  Notify state_change_notify_;
  mutable std::shared_mutex mu_;
  Locked locked_;
};

template <class F>
auto ManagedTorrent::with_chunk_tracker(F&& f) const {
  std::shared_lock lk(mu_);
  if (auto* p = std::get_if<TorrentStatePaused>(&locked_.state)) return f(static_cast<const ChunkTracker&>(p->chunk_tracker));
  if (auto* l = std::get_if<StateLive>(&locked_.state)) {
    try {
      return l->live->with_chunk_tracker(f);
    } catch (...) {
      throw Error("error getting chunks", current_error());
    }
  }
  throw Error("no chunk tracker, torrent neither paused nor live");
}

// Decodes a torrent name: a byte-order mark selects UTF-8, UTF-16LE or
// UTF-16BE; otherwise the bytes must be UTF-8. None for bad or empty text.
std::optional<std::string> decode_torrent_name(const std::string& bytes);

}  // namespace hv::engine
