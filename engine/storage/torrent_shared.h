#pragma once
// The fixed description of one torrent, shared by all of its states.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/async/blocking.h"
#include "engine/meta/id20.h"

namespace hv::engine {

class StorageFactory;
struct TorrentSessionCore;

// The three optional durations of a torrent's peer connections.
struct PeerConnectionOptions {
  std::optional<std::chrono::steady_clock::duration> connect_timeout;
  std::optional<std::chrono::steady_clock::duration> read_write_timeout;
  std::optional<std::chrono::steady_clock::duration> keep_alive_interval;
};

struct ManagedTorrentOptions {
  bool allow_overwrite = false;
  bool disable_upload = false;
  std::optional<std::size_t> peer_limit;
  // Bytes per second; 0 is no limit.
  std::uint32_t upload_rate = 0;
  std::uint32_t download_rate = 0;
  std::optional<PeerConnectionOptions> peer_opts;
};

struct ManagedTorrentShared {
  std::size_t id = 0;
  Id20 info_hash;
  std::set<std::string> trackers;
  std::filesystem::path output_folder;
  std::optional<std::vector<std::size_t>> only_files;
  ManagedTorrentOptions options;
  std::optional<std::string> name;  // from a magnet link, when the metadata has none
  std::shared_ptr<BlockingRunner> runner;
  std::shared_ptr<StorageFactory> storage_factory;
  // What the torrent reads of its session; gone once the session stops.
  std::weak_ptr<TorrentSessionCore> session;
};

}  // namespace hv::engine
