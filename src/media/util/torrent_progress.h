#pragma once
// Buffered ranges and completeness of one file of a torrent.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace hv::media {

// Fractions of the file length, [start, end), ascending, never touching.
using BufferedRanges = std::vector<std::pair<double, double>>;

// `pieces` holds one byte per piece of the torrent, 1 for a verified piece.
BufferedRanges buffered_fractions(std::span<const std::uint8_t> pieces, std::uint64_t piece_length,
                                  std::uint64_t file_offset, std::uint64_t file_length);

// What the completeness test needs to know of a torrent.
class TorrentFileProgress {
 public:
  virtual ~TorrentFileProgress() = default;
  // The file's length; nothing while the torrent has no metadata or when the
  // index is beyond the file list.
  virtual std::optional<std::uint64_t> file_length(std::size_t index) const = 0;
  // Bytes downloaded and verified, one entry per file index.
  virtual std::vector<std::uint64_t> file_progress() const = 0;
};

// True when the file has all its bytes on disk; a zero-length file never is.
bool torrent_file_complete(const TorrentFileProgress& torrent, std::size_t index);

}  // namespace hv::media
