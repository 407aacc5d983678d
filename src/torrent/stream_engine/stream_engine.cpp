/*
 * Turns one file of an engine torrent into a reader for the stream server.
 * ManagedTorrentSource::open looks the torrent up, waits for its initial check, tests the index,
 * then pairs an engine stream with the file's disk path where the storage can name one. The reader
 * hands out bytes either as spans of that disk file, limited to what take_verified grants, or
 * through the stream's own read. It keeps no position itself: the stream holds it.
 */
#include "src/torrent/stream_engine/stream_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include "engine/async/spawn.h"
#include "src/torrent/storage/file_storage.h"
#include "base/log/log.h"

namespace hv::torrent {

using hv::engine::Error;

EngineFileReader::~EngineFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

// The span borrows fd_, which the destructor closes, so it must be used before the reader goes.
// None sends the caller to read(); while disk_file_ is kept, a later call may still give a span.
std::optional<FileSpan> EngineFileReader::file_span(std::uint64_t max) {
  if (!disk_file_) return std::nullopt;
  if (fd_ < 0) {
    // O_NOFOLLOW makes this fail when the path ends in a symbolic link.
    fd_ = ::open(disk_file_->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) {
      disk_file_.reset();  // read through the storage instead
      return std::nullopt;
    }
  }
  // Noted before the take, so the span starts at the first byte taken.
  const std::uint64_t at = stream_->position();
  const std::uint64_t n = stream_->take_verified(max);
  if (n == 0) return std::nullopt;
  return FileSpan{fd_, at, n};
}

std::optional<std::filesystem::path> torrent_disk_file(const hv::engine::ManagedTorrent& torrent, std::size_t index) {
  try {
    auto storage = torrent.storage_and_file(index).first;
    if (auto* files = dynamic_cast<const TorrentFileStorage*>(storage.get())) return files->file_path(index);
  } catch (const Error&) {
  }
  return std::nullopt;
}

void EngineFileReader::seek(std::uint64_t pos) {
  stream_->seek(hv::engine::SeekFrom::Start, static_cast<std::int64_t>(pos));
}

boost::asio::awaitable<std::size_t> EngineFileReader::read(std::span<std::uint8_t> buf) {
  co_return co_await stream_->read(buf);
}

boost::asio::awaitable<std::optional<std::string>> torrent_wait_initialized(
    std::shared_ptr<hv::engine::ManagedTorrent> torrent, std::chrono::steady_clock::duration limit) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> error;
  try {
    // The limit counts from the last progress of the check: a large torrent
    // checking its files is not given up on while it gets on.
    std::uint64_t checked = torrent->stats().progress_bytes;
    // Each round that times out must show more bytes than the one before. With a 60 s limit,
    // counts of 100, 300 and 300 give up after about 120 s.
    while (!co_await hv::engine::with_timeout(limit, torrent->wait_until_initialized())) {
      const auto st = torrent->stats();
      const bool checking = st.state == hv::engine::TorrentStatsState::Initializing;
      if (!checking || st.progress_bytes <= checked) {
        error = "torrent did not initialize in time";
        break;
      }
      checked = st.progress_bytes;
    }
  } catch (const Error& e) {
    error = "initializing: " + e.chain();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (ms > 250) hv::log::line("torrent", "initialize took " + std::to_string(ms) + " ms");
  co_return error;
}

boost::asio::awaitable<StreamOpen> ManagedTorrentSource::open(std::string_view info_hash, std::uint64_t index) {
  StreamOpen out;
  auto torrent = lookup_(info_hash);
  if (!torrent) {
    out.stage = "select";
    out.error = "unknown torrent";
    out.missing = true;
    co_return out;
  }
  if (auto err = co_await torrent_wait_initialized(torrent)) {
    out.stage = "select";
    out.error = std::move(*err);
    co_return out;
  }
  // Without metadata the index goes on to FileStream::create untested.
  if (auto meta = torrent->metadata(); meta && index >= meta->files.size()) {
    out.stage = "select";
    out.error = "invalid file";
    out.missing = true;
    co_return out;
  }
  try {
    out.reader = std::make_unique<EngineFileReader>(
        hv::engine::FileStream::create(torrent, static_cast<std::size_t>(index)),
        torrent_disk_file(*torrent, static_cast<std::size_t>(index)));
  } catch (const Error& e) {
    out.stage = "stream";
    out.error = e.chain();
  }
  co_return out;
}

}  // namespace hv::torrent
