#pragma once
// The bodies of the torrent folder commands: listing the torrent folders of
// every root, deleting files or whole folders, moving a hash's data to
// another hash, and clearing the cache. Each loads the roots first.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/result.h"
#include "base/app_dir/app_dir.h"
#include "src/records/torrent.h"
#include "src/torrent/dirs/dirs.h"

namespace hv::torrent {

// Takes the torrent of a hash out of the service and its session, closing
// its files; bounded in time and never failing.
using LeaveSession = std::function<void(const std::string& info_hash)>;

hv::json::Result<std::vector<hv::records::TorrentFolderEntry>> torrent_list_entries(const hv::app_dir::DirResult& cache);

hv::json::Result<std::uint64_t> torrent_forget_files(const hv::app_dir::DirResult& cache, const std::string& path,
                                                     const std::vector<std::string>& names, const LeaveSession& leave);

// `poster_ids`, when given, receives the ids of the posters of the
// torrent's files ("torrent:<hash>/<index>", from its meta file), for the
// caller to remove with the folder.
hv::json::Result<std::uint64_t> torrent_forget(const hv::app_dir::DirResult& cache, const std::string& path,
                                               const LeaveSession& leave,
                                               std::vector<std::string>* poster_ids = nullptr);

// None on success.
std::optional<std::string> torrent_relocate(const hv::app_dir::DirResult& cache, std::string_view old_hash,
                                            std::string_view new_hash, const LeaveSession& leave);

// Deletes every cached download except the folders of the `running` info
// hashes, whose open files must not be pulled away from the session.
hv::json::Result<std::uint64_t> torrent_clear_cache(const hv::app_dir::DirResult& cache,
                                                    const std::set<std::string, std::less<>>& running);

// The download folder and whether it is the default one.
struct TorrentDirInfo {
  std::string folder;
  bool is_default = false;
};
hv::json::Result<TorrentDirInfo> torrent_dir_info(const hv::app_dir::DirResult& cache);

// Whether the user chose `folder` in a folder dialog.
using ChosenFolder = std::function<bool(const std::filesystem::path& folder)>;

// Makes `path` the active root; none or the default folder restores the
// default. The replaced root is remembered among the roots seen. Any other
// folder must be the record's root, one of its roots seen, or `picked`.
std::optional<std::string> torrent_set_dir(const hv::app_dir::DirResult& cache, const std::optional<std::string>& path,
                                           const ChosenFolder& picked);

}  // namespace hv::torrent
