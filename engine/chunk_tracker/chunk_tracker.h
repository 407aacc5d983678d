#pragma once
// Per-torrent bookkeeping of what is had (verified on disk), selected and
// still needed, one bit per received chunk, per-file byte counts and the
// byte counters. It has no lock of its own: the live torrent keeps it in
// its locked record.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "engine/bitv/bitv.h"
#include "engine/meta/metainfo.h"
#include "engine/storage/file_io.h"

namespace hv::engine {

struct ProgressCounters {
  std::uint64_t have_bytes = 0;
  std::uint64_t needed_bytes = 0;
  std::uint64_t selected_bytes = 0;
  bool operator==(const ProgressCounters&) const = default;
};

enum class ChunkMarkingResult { PreviouslyCompleted, NotCompleted, Completed };

// Pieces of every selected, non-padding file (all of them without a list).
BitVec selected_pieces_from_files(const TorrentLengths& lengths, const std::optional<std::vector<std::size_t>>& only_files,
                                  const std::vector<TorrentFile>& files);

class ChunkTracker {
 public:
  // Throws Error with the creation contexts.
  static ChunkTracker create(std::unique_ptr<BitV> have, BitVec selected, const TorrentLengths& lengths,
                             const std::vector<TorrentFile>& files);

  std::optional<ChunkMarkingResult> mark_chunk(std::uint32_t index, std::uint32_t begin, Bytes first, Bytes second = {});
  void mark_piece_verified(std::uint32_t piece);
  void mark_piece_broken(std::uint32_t piece);
  void reserve_piece(std::uint32_t piece) { needed_.set(piece, false); }
  ProgressCounters set_selected_files(const std::vector<TorrentFile>& files, const std::set<std::size_t>& selected);
  bool is_file_complete(const TorrentFile& f) const;
  ProgressCounters compute_counters() const;

  const BitVec& have_pieces() const { return have_->view(); }
  BitV& have_bitv() { return *have_; }
  const BitVec& selected_pieces() const { return selected_; }
  const BitVec& needed_pieces() const { return needed_; }
  const BitVec& chunk_status() const { return chunks_; }
  const TorrentLengths& lengths() const { return lengths_; }
  const ProgressCounters& counters() const { return counters_; }
  const std::vector<std::uint64_t>& file_have_bytes() const { return file_have_bytes_; }
  std::vector<std::uint64_t>& file_have_bytes_mut() { return file_have_bytes_; }
  bool is_finished() const { return counters_.needed_bytes == 0; }
  bool can_upload(std::uint32_t piece) const { return have_pieces().get(piece); }

 private:
  ChunkTracker() = default;
  std::unique_ptr<BitV> have_;
  BitVec selected_;
  BitVec needed_;
  BitVec chunks_;
  TorrentLengths lengths_;
  std::vector<std::uint64_t> file_have_bytes_;
  ProgressCounters counters_;
};

// The tracker's side of a verified piece in a live torrent, run under the
// live record's write lock after mark_piece_verified: per-file byte counts,
// the batched have-bitfield flush (once per 16 MiB of newly verified data
// and when the torrent finishes) and the finish. The caller wakes streams
// before and finished waiters and peers after, as the answer says.
struct PieceCompletedBookkeeping {
  bool finished = false;  // no needed bytes are left
};
constexpr std::uint64_t kFlushEveryBytes = 16ull << 20;
PieceCompletedBookkeeping tracker_on_piece_completed(ChunkTracker& tracker, std::uint32_t piece,
                                                     const std::vector<TorrentFile>& files,
                                                     std::uint64_t& unflushed_bytes, std::size_t torrent_id,
                                                     const Id20& info_hash);
// Queues the have-bitfield for writing when anything is unflushed; a failed
// flush keeps the count, so the next piece tries again.
void flush_bitfield(ChunkTracker* tracker, std::uint64_t& unflushed_bytes, std::size_t torrent_id,
                    const Id20& info_hash);

// Bytes of [piece * piece_length, + piece_length) that fall into the file.
std::uint64_t piece_file_overlap(const TorrentLengths& l, std::uint32_t piece, const TorrentFile& f);

}  // namespace hv::engine
