#pragma once
// The stream server's reader over an engine file stream, the bounded wait
// for a torrent's initial check, and a source that serves the files of
// torrents found by info hash.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/managed_torrent/file_stream.h"
#include "src/torrent/stream_server/stream_server.h"

namespace hv::torrent {

class EngineFileReader : public StreamReader {
 public:
  // `disk_file`, when known, is where the torrent's storage keeps the file:
  // verified bytes are then sent from it directly.
  explicit EngineFileReader(std::unique_ptr<hv::engine::FileStream> stream,
                            std::optional<std::filesystem::path> disk_file = std::nullopt)
      : stream_(std::move(stream)), disk_file_(std::move(disk_file)) {}
  ~EngineFileReader() override;
  EngineFileReader(const EngineFileReader&) = delete;
  EngineFileReader& operator=(const EngineFileReader&) = delete;
  std::uint64_t length() const override { return stream_->len(); }
  void seek(std::uint64_t pos) override;
  boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> buf) override;
  std::optional<FileSpan> file_span(std::uint64_t max) override;

 private:
  std::unique_ptr<hv::engine::FileStream> stream_;
  std::optional<std::filesystem::path> disk_file_;
  int fd_ = -1;  // opened on the first span
};

// Where the torrent's storage keeps its file `index` on disk, when it is the
// service's own file storage.
std::optional<std::filesystem::path> torrent_disk_file(const hv::engine::ManagedTorrent& torrent, std::size_t index);

// Waits for the torrent's initial check for at most `limit`; the error text
// on failure. Logs how long it took when that was over 250 ms.
boost::asio::awaitable<std::optional<std::string>> torrent_wait_initialized(
    std::shared_ptr<hv::engine::ManagedTorrent> torrent, std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

// Serves torrents as `lookup` finds them, without changing their selection
// or state: for torrents whose files are wanted as they are.
class ManagedTorrentSource : public StreamSource {
 public:
  using Lookup = std::function<std::shared_ptr<hv::engine::ManagedTorrent>(std::string_view info_hash)>;
  explicit ManagedTorrentSource(Lookup lookup) : lookup_(std::move(lookup)) {}
  boost::asio::awaitable<StreamOpen> open(std::string_view info_hash, std::uint64_t index) override;

 private:
  Lookup lookup_;
};

}  // namespace hv::torrent
