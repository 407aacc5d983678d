#pragma once
// The stream server's source in the service: a request selects the file,
// starts its torrent and opens an engine file stream on it.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "src/torrent/stream_server/stream_server.h"

namespace hv::engine {
class ManagedTorrent;
struct TorrentSession;
}  // namespace hv::engine

namespace hv::torrent {

class TorrentService;

struct Selected {
  std::shared_ptr<engine::TorrentSession> session;
  std::shared_ptr<engine::ManagedTorrent> torrent;
  std::optional<std::string> error;
  bool missing = false;  // no such torrent, or no such file in it
};

// Waits for the torrent, checks the index, selects the file (the selection
// only grows) and starts the torrent unless the file is complete.
boost::asio::awaitable<Selected> select_torrent_file(std::shared_ptr<TorrentService> service, std::string info_hash,
                                                     std::uint64_t index);

class ServiceSource : public StreamSource {
 public:
  explicit ServiceSource(std::weak_ptr<TorrentService> service) : service_(std::move(service)) {}
  boost::asio::awaitable<StreamOpen> open(std::string_view info_hash, std::uint64_t index) override;

 private:
  std::weak_ptr<TorrentService> service_;
};

}  // namespace hv::torrent
