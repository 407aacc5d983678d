#pragma once
// A torrent that knows its pieces and exchanges nothing with peers.
#include <memory>

#include "engine/chunk_tracker/chunk_tracker.h"
#include "engine/live_torrent/streams.h"
#include "engine/meta/metainfo.h"
#include "engine/storage/storage.h"
#include "engine/storage/torrent_shared.h"

namespace hv::engine {

struct TorrentStatePaused {
  TorrentStatePaused(std::shared_ptr<ManagedTorrentShared> s, std::shared_ptr<const TorrentMetadata> m,
                     std::shared_ptr<TorrentStorage> f, ChunkTracker t, std::shared_ptr<TorrentStreams> st)
      : shared(std::move(s)), metadata(std::move(m)), files(std::move(f)), chunk_tracker(std::move(t)),
        streams(std::move(st)) {}
  std::shared_ptr<ManagedTorrentShared> shared;
  std::shared_ptr<const TorrentMetadata> metadata;
  std::shared_ptr<TorrentStorage> files;
  ChunkTracker chunk_tracker;
  // The same registry through pause and resume, so open streams survive.
  std::shared_ptr<TorrentStreams> streams;
  // Verified bytes not yet in the have-bitfield file, carried to the next
  // live period when a flush failed.
  std::uint64_t unflushed_have_bytes = 0;
};

}  // namespace hv::engine
