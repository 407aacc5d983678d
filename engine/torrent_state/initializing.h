#pragma once
// The initializing state of a torrent and its initial check: fast resume
// from the stored have-bitfield when a spot check of it passes, else a full
// hash check whose result is stored; then the chunk tracker and the lengths
// of the wanted files.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "engine/bitv/bitv.h"
#include "engine/chunk_tracker/chunk_tracker.h"
#include "engine/meta/metainfo.h"
#include "engine/storage/storage.h"
#include "engine/storage/torrent_shared.h"

namespace hv::engine {

struct TorrentStateInitializing {
  TorrentStateInitializing(std::shared_ptr<ManagedTorrentShared> shared, std::shared_ptr<const TorrentMetadata> meta,
                           std::optional<std::vector<std::size_t>> only_files, std::unique_ptr<TorrentStorage> storage,
                           bool restart_after_error = false)
      : only_files(std::move(only_files)),
        storage(std::move(storage)),
        shared(std::move(shared)),
        metadata(std::move(meta)),
        restart_after_error(restart_after_error) {}

  std::optional<std::vector<std::size_t>> only_files;
  std::unique_ptr<TorrentStorage> storage;
  std::shared_ptr<ManagedTorrentShared> shared;
  std::shared_ptr<const TorrentMetadata> metadata;
  std::atomic<std::uint64_t> check_progress_bytes{0};
  bool restart_after_error = false;
  std::atomic<bool> pause_requested{false};
  std::atomic<bool> check_running{false};
};

// What the check hands to the paused state.
struct InitialCheckResult {
  InitialCheckResult(std::shared_ptr<ManagedTorrentShared> s, std::shared_ptr<const TorrentMetadata> m,
                     std::unique_ptr<TorrentStorage> st, ChunkTracker t, bool fast)
      : shared(std::move(s)), metadata(std::move(m)), storage(std::move(st)), tracker(std::move(t)),
        fast_resumed(fast) {}
  std::shared_ptr<ManagedTorrentShared> shared;
  std::shared_ptr<const TorrentMetadata> metadata;
  std::unique_ptr<TorrentStorage> storage;
  ChunkTracker tracker;
  bool fast_resumed = false;
};

// `bitv_factory` is the session's (null: the session is gone). Throws Error.
boost::asio::awaitable<InitialCheckResult> initial_check(TorrentStateInitializing& state,
                                                         std::shared_ptr<BitVFactory> bitv_factory);

// The spot check of a stored have-bitfield: the first had piece of every
// file and a random sample of the rest must match their hashes.
bool validate_fast_resume(const TorrentMetadata& meta, TorrentStorage& storage, const BitVec& have,
                          std::atomic<std::uint64_t>& progress);

// Hashes the pieces `have` lacks whose data lies on disk under the folder
// and sets those that match; answers how many.
std::size_t claim_pieces_on_disk(const TorrentMetadata& meta, TorrentStorage& storage,
                                 const std::filesystem::path& output_folder, BitVec& have);

}  // namespace hv::engine
