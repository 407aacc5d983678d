/*
 * Keeps the piece and chunk state of one torrent consistent as data arrives, is verified or is
 * rejected, and as the file selection changes. Received chunks fill a piece's range in chunks_;
 * once full, the piece is either verified, which sets its have bit and moves the byte counters, or
 * broken, which clears the range and makes it needed again. The counters derive from have_ and
 * selected_, not from needed_, so a reserved piece still counts as missing. Completion bookkeeping
 * then adds per-file bytes and decides when the have bits are flushed.
 */
#include "engine/chunk_tracker/chunk_tracker.h"

#include <algorithm>

#include "engine/errors/error.h"
#include "engine/errors/log.h"

namespace hv::engine {

namespace {
constexpr std::string_view kTarget = "engine::chunk_tracker";
}

// Intersects two half-open byte ranges. With 16-byte pieces, piece 1 is [16, 32); a file at offset
// 10 with length 10 is [10, 20), so the overlap is 4. The full piece length also works for a
// shorter last piece, because the file's end cuts it.
std::uint64_t piece_file_overlap(const TorrentLengths& l, std::uint32_t piece, const TorrentFile& f) {
  std::uint64_t a = l.piece_offset(piece), b = a + l.piece_length();
  std::uint64_t lo = std::max(a, f.offset), hi = std::min(b, f.offset + f.length);
  return hi > lo ? hi - lo : 0;
}

BitVec selected_pieces_from_files(const TorrentLengths& lengths, const std::optional<std::vector<std::size_t>>& only_files,
                                  const std::vector<TorrentFile>& files) {
  BitVec out(lengths.total_pieces());
  for (std::size_t k = 0; k < files.size(); ++k) {
    const auto& f = files[k];
    if (f.is_padding()) continue;
    // The list holds positions in the whole file list, so padding files use up an index even
    // though they are skipped.
    if (only_files && std::find(only_files->begin(), only_files->end(), k) == only_files->end()) continue;
    if (f.end_piece > out.len()) continue;
    out.set_range(f.first_piece, f.end_piece, true);
  }
  return out;
}

ChunkTracker ChunkTracker::create(std::unique_ptr<BitV> have, BitVec selected, const TorrentLengths& lengths,
                                  const std::vector<TorrentFile>& files) {
  ChunkTracker t;
  const BitVec& h = have->view();
  // Both count whole bytes.
  std::size_t hb = h.bytes().size() * 8, sb = selected.bytes().size() * 8;
  // Comparing whole bytes lets bits loaded from a file match: 10 pieces are stored in 2 bytes and
  // load as 16 bits, while the selection has 10 bits, also in 2 bytes. The byte loops here and in
  // set_selected_files depend on this equality.
  if (hb != sb)
    throw Error("error computing needed pieces",
                std::make_shared<Error>("have_pieces.len() != selected_pieces.len(), " + std::to_string(hb) +
                                        " != " + std::to_string(sb)));
  t.needed_ = BitVec(selected.len());
  for (std::size_t i = 0; i < selected.bytes().size(); ++i)
    t.needed_.bytes_mut()[i] = static_cast<std::uint8_t>(~h.bytes()[i] & selected.bytes()[i]);
  if (hb < lengths.total_pieces())
    throw Error("error computing chunk status",
                std::make_shared<Error>("bug: have_pieces.len() < lengths.total_pieces(); " + std::to_string(hb) +
                                        " < " + std::to_string(lengths.total_pieces())));
  t.chunks_ = BitVec(lengths.total_chunks());
  // A piece already had gets all its chunks set, so mark_chunk answers PreviouslyCompleted for it.
  for (std::uint32_t i = 0; i < lengths.total_pieces(); ++i)
    if (h.get(i)) t.chunks_.set_range(lengths.chunk_range_begin(i), lengths.chunk_range_end(i), true);
  t.file_have_bytes_.assign(files.size(), 0);
  for (std::size_t k = 0; k < files.size(); ++k)
    for (std::uint32_t j = files[k].first_piece; j < files[k].end_piece; ++j)
      if (h.get(j)) t.file_have_bytes_[k] += piece_file_overlap(lengths, j, files[k]);
  t.have_ = std::move(have);
  t.selected_ = std::move(selected);
  t.lengths_ = lengths;
  // Must come after have_, selected_ and lengths_ are in place, since it reads all three.
  t.counters_ = t.compute_counters();
  return t;
}

// Have bytes count whether selected or not, while needed bytes are selected and not had. A piece
// that is neither adds nothing.
ProgressCounters ChunkTracker::compute_counters() const {
  ProgressCounters c;
  const BitVec& h = have_->view();
  for (std::uint32_t i = 0; i <= lengths_.last_piece_index(); ++i) {
    std::uint64_t len = lengths_.piece_len(i);
    bool sel = selected_.get(i);
    if (h.get(i))
      c.have_bytes += len;
    else if (sel)
      c.needed_bytes += len;
    if (sel) c.selected_bytes += len;
  }
  return c;
}

std::optional<ChunkMarkingResult> ChunkTracker::mark_chunk(std::uint32_t index, std::uint32_t begin, Bytes first,
                                                           Bytes second) {
  if (index > lengths_.last_piece_index()) return std::nullopt;
  std::uint64_t len = first.size() + second.size();
  // Checked before the cast below, which would otherwise wrap a huge length into a plausible one.
  if (len > 0xFFFFFFFFull) return std::nullopt;
  auto chunk = lengths_.chunk_info_from_received(index, begin, static_cast<std::uint32_t>(len));
  if (!chunk) return std::nullopt;
  auto b = lengths_.chunk_range_begin(index), e = lengths_.chunk_range_end(index);
  // Tested before the bit is set, to tell a late chunk of a full piece from the chunk that fills
  // it. A repeated chunk of an unfilled piece yields NotCompleted.
  if (chunks_.all_set(b, e)) return ChunkMarkingResult::PreviouslyCompleted;
  chunks_.set(chunk->absolute_index);
  log::trace(kTarget, [&] { return "piece=" + std::to_string(index) + ", chunk_info=" + std::to_string(chunk->chunk_index); });
  return chunks_.all_set(b, e) ? ChunkMarkingResult::Completed : ChunkMarkingResult::NotCompleted;
}

void ChunkTracker::mark_piece_verified(std::uint32_t piece) {
  BitVec& h = have_->view_mut();
  // A second call for the same piece must not count its bytes twice or subtract them from
  // needed_bytes again.
  if (h.get(piece)) return;
  h.set(piece);
  counters_.have_bytes += lengths_.piece_len(piece);
  if (selected_.get(piece)) counters_.needed_bytes -= lengths_.piece_len(piece);
}

void ChunkTracker::mark_piece_broken(std::uint32_t piece) {
  // A verified piece keeps its state; otherwise all its chunks are forgotten, so the whole piece
  // is fetched again.
  if (have_->view().get(piece)) return;
  log::debug(kTarget, "marking piece=" + std::to_string(piece) + " as broken");
  needed_.set(piece);
  chunks_.set_range(lengths_.chunk_range_begin(piece), lengths_.chunk_range_end(piece), false);
}

ProgressCounters ChunkTracker::set_selected_files(const std::vector<TorrentFile>& files,
                                                  const std::set<std::size_t>& selected) {
  std::vector<std::size_t> list(selected.begin(), selected.end());
  BitVec fresh = selected_pieces_from_files(lengths_, list, files);
  BitVec old = std::move(selected_);
  selected_ = std::move(fresh);
  const BitVec& h = have_->view();
  for (std::uint32_t i = 0; i <= lengths_.last_piece_index(); ++i)
    if (selected_.get(i) && !old.get(i) && !h.get(i)) mark_piece_broken(i);
  for (std::size_t i = 0; i < needed_.bytes().size(); ++i)
    needed_.bytes_mut()[i] &= static_cast<std::uint8_t>(selected_.bytes()[i] | h.bytes()[i]);
  counters_ = compute_counters();
  return counters_;
}

void flush_bitfield(ChunkTracker* tracker, std::uint64_t& unflushed, std::size_t id, const Id20& info_hash) {
  if (unflushed == 0) return;
  log::trace(kTarget, "trying to flush bitfield");
  // Without a tracker there is nothing to write, and the count is still cleared.
  if (tracker) {
    try {
      tracker->have_bitv().flush();
    } catch (const Error& e) {
      log::warn(kTarget, "error flushing bitfield: " + e.chain(),
                {{"id", std::to_string(id)}, {"info_hash", id20_fmt_hex(info_hash)}});
      return;
    }
  }
  log::trace(kTarget, "flushed bitfield");
  unflushed = 0;
}

PieceCompletedBookkeeping tracker_on_piece_completed(ChunkTracker& t, std::uint32_t piece,
                                                     const std::vector<TorrentFile>& files, std::uint64_t& unflushed,
                                                     std::size_t id, const Id20& info_hash) {
  auto& have_bytes = t.file_have_bytes_mut();
  bool seen = false;
  for (std::size_t k = 0; k < files.size() && k < have_bytes.size(); ++k) {
    bool in = files[k].first_piece <= piece && piece < files[k].end_piece;
    if (!in) {
      // Stops at the first file past the piece, which relies on the files sharing a piece being
      // adjacent in the list.
      if (seen) break;
      continue;
    }
    seen = true;
    have_bytes[k] += piece_file_overlap(t.lengths(), piece, files[k]);
  }
  unflushed += t.lengths().piece_len(piece);
  // With 4 MiB pieces, every fourth one reaches the limit, if no flush fails.
  if (unflushed >= kFlushEveryBytes) flush_bitfield(&t, unflushed, id, info_hash);
  // Reads counters that mark_piece_verified has to have updated already.
  if (!t.is_finished()) return {false};
  if (t.selected_pieces().get(piece)) {
    // Does nothing if the flush above has just succeeded, as the count is then 0. An unselected
    // piece arriving after the finish skips this block, so the finish isn't logged again, yet the
    // answer is still finished.
    flush_bitfield(&t, unflushed, id, info_hash);
    log::info(kTarget, "torrent finished downloading",
              {{"id", std::to_string(id)}, {"info_hash", id20_fmt_hex(info_hash)}});
  }
  return {true};
}

bool ChunkTracker::is_file_complete(const TorrentFile& f) const {
  const BitVec& h = have_->view();
  if (f.end_piece > h.len()) return true;
  return h.all_set(f.first_piece, f.end_piece);
}

}  // namespace hv::engine
