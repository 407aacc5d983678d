#pragma once
// Sizes and clean-up of download and cache folders. The walkers never follow
// symbolic links below the folder they are given, and delete only inside it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace hv::media {

// Bytes of a file, or of every file under a folder; links count 0 and are
// not followed; anything unreadable counts 0.
std::uint64_t dir_size(const std::filesystem::path& path);

// Deletes, anywhere under `folder`, every file whose name is in `names`,
// adding the size of each deleted file to `freed`, and removes subfolders
// left empty. `folder` itself stays. Only the listing of `folder` itself can
// fail.
std::error_code prune_torrent_folder(const std::filesystem::path& folder,
                                     const std::set<std::string, std::less<>>& names, std::uint64_t& freed);

// What the cache clean-up needs of the torrent service's download roots.
struct TorrentCacheRoots {
  std::filesystem::path first;               // the default download folder
  std::vector<std::filesystem::path> roots;  // every root to clear, in order
  // True when both name the same folder once canonicalised.
  std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> same_path;
  // True for a folder the torrent service manages (and so may delete).
  std::function<bool(const std::filesystem::path&)> is_managed;
};

// Deletes the downloaded data in every root: managed folders whose names do
// not begin with "." and, in the first path only, loose files. Returns the
// bytes freed.
std::uint64_t clear_torrent_cache_files(const TorrentCacheRoots& roots);

// True when `folder` can be created and a file in it written, renamed and
// deleted. Leaves no probe file behind.
bool folder_write_probe(const std::filesystem::path& folder);

}  // namespace hv::media
