/*
 * Tracks open file streams so that readers can sleep until their piece arrives and the downloader
 * knows what to fetch first. A reader adds a stream, moves its position as it reads, and registers
 * on the waker before testing for its piece; wake_for_piece then wakes just the streams positioned
 * in that piece. piece_windows turns the positions into piece ranges ahead of each reader. One
 * mutex guards the map and the streams in it.
 */
#include "engine/live_torrent/streams.h"

#include <algorithm>
#include <random>

#include "engine/chunk_tracker/chunk_tracker.h"
#include "engine/errors/log.h"

namespace hv::engine {

namespace {
constexpr std::string_view kTarget = "engine::torrent_state::streaming";

std::mt19937_64& rng() {
  thread_local std::mt19937_64 g(std::random_device{}());
  return g;
}
}  // namespace

// With 4-byte pieces and 10 bytes in total, the last piece (index 2) holds 2 bytes. Offset 9 gives
// piece 2 with remainder 1, which is inside; offset 10 also divides to piece 2, but its remainder
// 2 answers none.
std::optional<std::uint32_t> piece_at(const TorrentLengths& l, std::uint64_t off, std::uint64_t pos) {
  const std::uint64_t a = off + pos;
  const std::uint64_t piece = a / l.piece_length();
  if (piece > l.last_piece_index()) return std::nullopt;
  const auto p = static_cast<std::uint32_t>(piece);
  if (a % l.piece_length() >= l.piece_len(p)) return std::nullopt;
  return p;
}

std::uint64_t TorrentStreams::add(std::size_t file_id, std::uint64_t file_len, std::uint64_t off) {
  auto s = std::make_unique<StreamState>();
  s->file_id = file_id;
  s->file_len = file_len;
  s->file_torrent_offset = off;
  std::lock_guard lk(mu_);
  const std::uint64_t id = next_stream_id_++;
  streams_.emplace(id, std::move(s));
  return id;
}

void TorrentStreams::remove(std::uint64_t id) {
  // Declared outside the locked block so the stream's state is destroyed after mu_ is released.
  std::unique_ptr<StreamState> gone;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    gone = std::move(it->second);
    streams_.erase(it);
  }
  log::debug(kTarget, "dropping stream", {{"stream_id", std::to_string(id)}});
}

void TorrentStreams::set_position(std::uint64_t id, std::uint64_t pos) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(id);
  if (it != streams_.end()) it->second->position = pos;
}

std::optional<Notify::Notified> TorrentStreams::register_waiter(std::uint64_t id) const {
  std::lock_guard lk(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return std::nullopt;
  return it->second->waker.notified();
}

void TorrentStreams::wake_for_piece(std::uint32_t piece, const TorrentLengths& l) const {
  std::lock_guard lk(mu_);
  for (const auto& [id, s] : streams_) {
    auto p = piece_at(l, s->file_torrent_offset, s->position);
    if (!p || *p != piece) continue;
    log::debug(kTarget, "waking stream", {{"stream_id", std::to_string(id)}, {"piece_id", std::to_string(piece)}});
    s->waker.notify_waiters();
  }
}

void TorrentStreams::wake_all() const {
  std::lock_guard lk(mu_);
  for (const auto& [id, s] : streams_) s->waker.notify_waiters();
}

std::vector<PieceWindow> TorrentStreams::piece_windows(const TorrentLengths& l) const {
  std::vector<PieceWindow> out;
  {
    std::lock_guard lk(mu_);
    out.reserve(streams_.size());
    const std::uint64_t pl = l.piece_length();
    for (const auto& [id, s] : streams_) {
      const std::uint64_t a = s->file_torrent_offset + s->position;
      const std::uint64_t e = s->file_torrent_offset + s->file_len;
      // With 16 MiB pieces and a reader at 8 MiB of a long file that starts at offset 0, end is 40
      // MiB and the window is [0, 3). For a position past the file's end, the max keeps last from
      // falling below first.
      const std::uint64_t end = std::min(a + kStreamWindowBytes, e);
      const std::uint64_t first = a / pl;
      const std::uint64_t last = std::max(first, (end + pl - 1) / pl);
      out.push_back({static_cast<std::uint32_t>(std::min<std::uint64_t>(first, 0xffffffffu)),
                     static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xffffffffu))});
    }
  }
  // The shuffle gives no stream a fixed priority. It works on a local copy with a per-thread
  // generator, so it needs no lock.
  if (out.size() >= 2) std::shuffle(out.begin(), out.end(), rng());
  return out;
}

bool TorrentStreams::need_unfinished_files(const ChunkTracker& t, const std::vector<TorrentFile>& files) const {
  std::lock_guard lk(mu_);
  for (const auto& [id, s] : streams_)
    if (s->file_id < files.size() && !t.is_file_complete(files[s->file_id])) return true;
  return false;
}

std::size_t TorrentStreams::size() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

}  // namespace hv::engine
