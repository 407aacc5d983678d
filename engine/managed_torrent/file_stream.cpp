/*
 * Serves bytes of one torrent file from disk, holding a read back until the piece under the
 * position is verified. Creation registers the stream with the torrent's TorrentStreams; read,
 * take_verified and seek report each new position there, and destruction unregisters it. A read
 * loops over checking the piece, waiting and checking again, then does the disk read through a
 * blocking runner. The position is a plain member without a lock, so calls on one stream must not
 * overlap.
 */
#include "engine/managed_torrent/file_stream.h"

#include <limits>

#include "engine/async/spawn.h"
#include "engine/errors/log.h"
#include "engine/live_torrent/session_core.h"

namespace hv::engine {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "engine::torrent_state::streaming";

// Rebuilds the error as kind Other with the same message and cause, so the caller sees the
// original words and not an extra layer around them.
[[noreturn]] void fail_other(const ErrorPtr& e) {
  log::debug(kTarget, "stream error " + e->chain());
  throw FileStreamError(FileStreamError::Kind::Other, e->message(), e->cause());
}
}  // namespace

std::unique_ptr<FileStream> FileStream::create(std::shared_ptr<ManagedTorrent> torrent, std::size_t file) {
  auto meta = torrent->metadata();
  if (!meta) throw Error("torrent metadata is not resolved");
  // This call also rejects a bad file index or an unsuitable state, before anything is registered
  // with the streams.
  auto [storage, desc] = torrent->storage_and_file(file);
  auto streams = torrent->streams();
  std::unique_ptr<FileStream> s(new FileStream());
  s->torrent_ = torrent;
  s->metadata_ = meta;
  s->streams_ = streams;
  s->file_id_ = file;
  s->file_len_ = desc.length;
  s->file_torrent_offset_ = desc.offset;
  s->stream_id_ = streams->add(file, desc.length, desc.offset);
  torrent->reconnect_peers_for_file(file);
  return s;
}

FileStream::~FileStream() {
  // The stream holds its own reference to the TorrentStreams it was added to, so it can unregister
  // whatever state the torrent has moved to since.
  if (streams_) streams_->remove(stream_id_);
}

asio::awaitable<std::size_t> FileStream::read(std::span<std::uint8_t> buf) {
  const auto& l = metadata_->lengths;
  for (;;) {
    if (position_ == file_len_) {
      log::debug(kTarget, "stream completed, EOF",
                 {{"stream_id", std::to_string(stream_id_)}, {"file_id", std::to_string(file_id_)}});
      co_return 0;
    }
    if (buf.empty()) co_return 0;
    const auto piece = piece_at(l, file_torrent_offset_, position_);
    if (!piece) fail_other(std::make_shared<Error>("invalid position"));
    // Registered before the tracker is asked: a piece that completes between the check and the
    // wait then still wakes this reader. With the order swapped, that wake could be lost.
    auto reg = streams_->register_waiter(stream_id_);
    bool have = false;
    try {
      have = torrent_->with_chunk_tracker([&](const ChunkTracker& t) { return t.have_pieces().get(*piece); });
    } catch (...) {
      fail_other(current_error());
    }
    if (!have) {
      log::debug(kTarget, "poll pending, not have",
                 {{"stream_id", std::to_string(stream_id_)},
                  {"file_id", std::to_string(file_id_)},
                  {"piece_id", std::to_string(*piece)}});
      // The session's end wakes the reader too: no read outlives it.
      std::optional<CancellationToken> stopped;
      if (auto s = torrent_->shared()->session.lock()) stopped = s->cancel;
      if (!stopped || stopped->is_cancelled())
        fail_other(std::make_shared<Error>("session is dead"));
      if (reg) co_await with_cancel(*stopped, reg->wait());
      // A wake proves nothing about this piece, so the position and the tracker are looked at
      // afresh.
      continue;
    }
    // The read stops at the nearest of buffer end, piece end and file end. With pieces of 16
    // bytes, a file of 30 bytes at torrent offset 10 and position 10, in_piece is 20 % 16 = 4; a
    // 64-byte buffer gets min(64, 12, 20) = 12 bytes.
    const std::uint64_t in_piece = (file_torrent_offset_ + position_) % l.piece_length();
    const std::uint64_t n = std::min<std::uint64_t>(
        {static_cast<std::uint64_t>(buf.size()), l.piece_len(*piece) - in_piece, file_len_ - position_});
    std::shared_ptr<TorrentStorage> storage;
    try {
      storage = torrent_->storage_and_file(file_id_).first;
    } catch (...) {
      fail_other(current_error());
    }
    std::shared_ptr<BlockingRunner> runner = torrent_->shared()->runner;
    // The live session's runner is preferred and the one in the shared data is the fallback; with
    // neither, the disk read runs inline on the calling thread.
    if (auto s = torrent_->shared()->session.lock()) runner = s->runner;
    const auto started = std::chrono::steady_clock::now();
    const std::size_t file = file_id_;
    const std::uint64_t at = position_;
    std::uint8_t* out = buf.data();
    // The job owns a reference to the storage, but only a raw pointer into the buffer: the caller
    // must keep the buffer alive until the read finishes.
    auto job = [storage, file, at, out, n] { storage->read_exact_at(file, at, MutBytes(out, static_cast<std::size_t>(n))); };
    try {
      if (runner)
        co_await runner->run_blocking_limited(job);
      else
        job();
    } catch (const IoError& e) {
      log::debug(kTarget, "stream error " + e.chain());
      if (e.is_eof()) throw FileStreamError(FileStreamError::Kind::UnexpectedEof, "eof");
      throw FileStreamError(FileStreamError::Kind::Other, e.message(), e.clone());
    } catch (...) {
      fail_other(current_error());
    }
    log::trace(kTarget, "will write bytes",
               {{"buflen", std::to_string(n)},
                {"stream_id", std::to_string(stream_id_)},
                {"file_id", std::to_string(file_id_)},
                {"read_time", std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                                 std::chrono::steady_clock::now() - started)
                                                 .count()) +
                                  "us"}});
    // Reached only after a complete disk read, so a failed read leaves the position where it was
    // and can be tried again.
    position_ += n;
    streams_->set_position(stream_id_, position_);
    co_return static_cast<std::size_t>(n);
  }
}

std::uint64_t FileStream::take_verified(std::uint64_t max) {
  const auto& l = metadata_->lengths;
  std::uint64_t n = 0;
  try {
    torrent_->with_chunk_tracker([&](const ChunkTracker& t) {
      const auto& have = t.have_pieces();
      while (n < max && position_ + n < file_len_) {
        const auto piece = piece_at(l, file_torrent_offset_, position_ + n);
        if (!piece || !have.get(*piece)) break;
        const std::uint64_t in_piece = (file_torrent_offset_ + position_ + n) % l.piece_length();
        // Steps from piece to piece until one is missing. With 16-byte pieces, a 30-byte file at
        // torrent offset 10 and position 10, the first step adds 12 and the second min(16, 8) = 8,
        // giving 20.
        n += std::min(l.piece_len(*piece) - in_piece, file_len_ - position_ - n);
      }
      return 0;
    });
  } catch (...) {
    return 0;  // not paused or live: the ordinary read tells why
  }
  // The last step adds a whole piece remainder and can overshoot: 20 found with a max of 15 gives
  // 15.
  n = std::min(n, max);
  if (n == 0) return 0;
  position_ += n;
  streams_->set_position(stream_id_, position_);
  return n;
}

std::uint64_t FileStream::seek(SeekFrom from, std::int64_t offset) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (file_len_ > kMax) throw FileStreamError(FileStreamError::Kind::Other, "out of range integral type conversion attempted");
  std::int64_t target;
  switch (from) {
    case SeekFrom::Start:
      if (offset < 0) throw FileStreamError(FileStreamError::Kind::InvalidInput, "invalid seek");
      target = offset;
      break;
    case SeekFrom::End:
      if (__builtin_add_overflow(static_cast<std::int64_t>(file_len_), offset, &target))
        throw FileStreamError(FileStreamError::Kind::InvalidInput, "invalid seek");
      break;
    default:
      if (__builtin_add_overflow(static_cast<std::int64_t>(position_), offset, &target))
        throw FileStreamError(FileStreamError::Kind::InvalidInput, "invalid seek");
      break;
  }
  // The end itself is a valid target, where the next read returns 0. In a file of 100 bytes, End
  // with -10 gives 90, while End with 1 is refused and the position stays unchanged.
  if (target < 0 || static_cast<std::uint64_t>(target) > file_len_)
    throw FileStreamError(FileStreamError::Kind::InvalidInput, "invalid seek");
  position_ = static_cast<std::uint64_t>(target);
  streams_->set_position(stream_id_, position_);
  log::debug(kTarget, "seek", {{"stream_id", std::to_string(stream_id_)}, {"position", std::to_string(position_)}});
  return position_;
}

}  // namespace hv::engine
