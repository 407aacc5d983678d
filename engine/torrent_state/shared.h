#pragma once
// The fixed description of one torrent, shared by all of its states.
#include <cstddef>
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
class TorrentSession;

struct ManagedTorrentOptions {
  bool allow_overwrite = false;
  bool disable_upload = false;
  std::optional<std::size_t> peer_limit;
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
  std::weak_ptr<TorrentSession> session;
};

}  // namespace hv::engine
