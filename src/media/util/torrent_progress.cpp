/*
 * Maps a torrent's per-piece flags onto one file as merged fractions of its length, and separately
 * decides from byte counts whether a file is finished. The two functions share no state.
 */
#include "src/media/util/torrent_progress.h"

#include <algorithm>

namespace hv::media {

BufferedRanges buffered_fractions(std::span<const std::uint8_t> pieces, std::uint64_t piece_length,
                                  std::uint64_t file_offset, std::uint64_t file_length) {
  BufferedRanges out;
  if (piece_length == 0 || file_length == 0 || pieces.empty()) return out;
  // 128-bit so that offsets near the top of the 64-bit range cannot wrap.
  using u128 = unsigned __int128;
  const u128 P = piece_length, O = file_offset, L = file_length;
  const u128 first_piece = O / P;
  u128 last_piece = (O + L - 1) / P;
  // Pieces without a flag byte count as missing, so the walk stops there.
  last_piece = std::min<u128>(last_piece, pieces.size() - 1);
  const double len = static_cast<double>(file_length);
  for (u128 i = first_piece; i <= last_piece; ++i) {
    if (pieces[static_cast<std::size_t>(i)] != 1) continue;
    u128 piece_start = i * P;
    // Pieces can straddle file borders, so both ends are clipped to the file. With pieces of 100
    // bytes and a file of 100 bytes at offset 150, piece 1 covers bytes 0 to 50 and piece 2 bytes
    // 50 to 100.
    u128 start = piece_start > O ? piece_start - O : 0;
    u128 end = std::min<u128>(piece_start + P, O + L) - O;
    if (start >= end) continue;
    double s = static_cast<double>(start) / len;
    double e = static_cast<double>(end) / len;
    // The tolerance absorbs rounding in the divisions, so neighbouring pieces join: [0, 0.5) and
    // [0.5, 1) become [0, 1).
    if (!out.empty() && out.back().second + 1e-9 >= s)
      out.back().second = e;
    else
      out.emplace_back(s, e);
  }
  return out;
}

bool torrent_file_complete(const TorrentFileProgress& torrent, std::size_t index) {
  auto length = torrent.file_length(index);
  if (!length || *length == 0) return false;
  auto progress = torrent.file_progress();
  // The progress list may be shorter than the index; such a file counts as incomplete.
  return index < progress.size() && progress[index] >= *length;
}

}  // namespace hv::media
