#pragma once
// The registry of a torrent's open file streams: each stream's file and read
// position, the wake-up of readers waiting for a piece, and the windows of
// pieces ahead of every reader that the requester fetches first.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/async/notify.h"
#include "engine/meta/lengths.h"
#include "engine/meta/metainfo.h"

namespace hv::engine {

class ChunkTracker;

// How far ahead of each reader the download is steered.
inline constexpr std::uint64_t kStreamWindowBytes = 32ull << 20;

// Half-open range of piece indices.
struct PieceWindow {
  std::uint32_t begin = 0, end = 0;
  bool operator==(const PieceWindow&) const = default;
};

// The piece under a file position; none when the position lies outside the
// torrent's pieces.
std::optional<std::uint32_t> piece_at(const TorrentLengths& l, std::uint64_t file_torrent_offset, std::uint64_t pos);

class TorrentStreams {
 public:
  struct StreamState {
    std::size_t file_id = 0;
    std::uint64_t file_len = 0;
    std::uint64_t file_torrent_offset = 0;
    std::uint64_t position = 0;
    // Woken by the piece under the position, and by wake_all.
    Notify waker;
  };

  // A new stream at position 0; answers its id.
  std::uint64_t add(std::size_t file_id, std::uint64_t file_len, std::uint64_t file_torrent_offset);
  void remove(std::uint64_t id);
  void set_position(std::uint64_t id, std::uint64_t pos);
  // A registration on the stream's waker, made before the caller tests
  // whether its piece is there; none for an unknown id.
  std::optional<Notify::Notified> register_waiter(std::uint64_t id) const;
  // Wakes the streams whose position lies in `piece`.
  void wake_for_piece(std::uint32_t piece, const TorrentLengths& l) const;
  // Wakes every stream (the torrent failed, stopped or went away): readers
  // look at the torrent again.
  void wake_all() const;
  // One window per stream, shuffled when there are several.
  std::vector<PieceWindow> piece_windows(const TorrentLengths& l) const;
  // Some open stream reads a file that is not complete.
  bool need_unfinished_files(const ChunkTracker& t, const std::vector<TorrentFile>& files) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::unique_ptr<StreamState>> streams_;
  std::uint64_t next_stream_id_ = 0;
};

}  // namespace hv::engine
