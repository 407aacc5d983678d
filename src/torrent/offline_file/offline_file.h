#pragma once
// A file of a torrent on disk, found from the cached .torrent file and the
// download roots alone, without the torrent session (poster frames of
// torrents that are not running).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_dir/app_dir.h"

namespace hv::torrent {

struct OfflineFile {
  std::string path;  // lossy UTF-8
  bool complete = true;  // an incomplete file is no answer at all
};

// The file `index` of the torrent, when it lies complete in the torrent's
// folder: as long as the metainfo says. Every failure answers none; those
// worth knowing about are logged under "[poster]".
std::optional<OfflineFile> torrent_offline_file(const hv::app_dir::DirResult& cache, std::string_view info_hash,
                                                std::uint64_t index);

}  // namespace hv::torrent
