#pragma once
// Download roots and torrent folders: where the roots are, which folders are
// torrent folders, how a torrent's folder is named and found again by its
// info hash, and the store of fetched .torrent files. Nothing is cached:
// every call reads the roots record and lists the folders afresh.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/result.h"
#include "base/app_dir/app_dir.h"

namespace hv::torrent {

struct TorrentRoots {
  std::filesystem::path default_dir;
  std::filesystem::path active_root;  // new torrent folders go here; may not exist
  std::vector<std::filesystem::path> search_roots;  // existing, distinct
};

// "torrents" under the cache folder, created with its parents. The cache
// folder is the one app_dir gives, or `cache` in tests.
hv::json::Result<std::filesystem::path> default_torrents_dir(const hv::app_dir::DirResult& cache);
hv::json::Result<std::filesystem::path> default_torrents_dir();

hv::json::Result<TorrentRoots> torrent_roots_load(const hv::app_dir::DirResult& cache);
hv::json::Result<TorrentRoots> torrent_roots_load();

// Component-wise equality: "/" and "\" both separate, a trailing separator
// does not count, letter case does.
bool same_path_text(const std::filesystem::path& a, const std::filesystem::path& b);
// Both exist and resolve to the same canonical path.
bool same_canonical_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The text as a 40-digit lower-case hash, when it is 40 hex digits.
std::optional<std::string> info_hash_text(std::string_view s);
// The 40-digit lower-case hash a folder name carries: the bare hash, or a
// name ending in " [<hash>]".
std::optional<std::string> info_hash_from_folder_name(std::string_view name);

// True when `path` lies directly in a search root and is either in the
// default folder or named with a hash.
bool torrent_path_is_managed(const TorrentRoots& roots, const std::filesystem::path& path);

// "<sanitised name> [<hash>]", or the hash alone; never longer than a file
// name may be (255 bytes).
std::string torrent_folder_name(std::string_view hash, const std::optional<std::string>& name);

std::optional<std::filesystem::path> find_torrent_folder(const std::vector<std::filesystem::path>& roots,
                                                         std::string_view hash);
// The existing folder of the hash, else where a new one goes (not created).
std::filesystem::path torrent_folder_path(const TorrentRoots& roots, std::string_view hash,
                                          const std::optional<std::string>& name);

std::filesystem::path torrent_meta_path(const std::filesystem::path& root, std::string_view hash);

struct StoredTorrent {
  std::string info_hash;
  std::optional<std::string> name;
};
// Keeps fetched .torrent bytes in the meta store; "not_torrent" when they are
// not a torrent.
hv::json::Result<StoredTorrent> store_downloaded_torrent(const hv::app_dir::DirResult& cache, std::string_view bytes);

// Text with invalid UTF-8 replaced and Unicode white space cut from both ends.
std::string lossy_trimmed(std::string_view raw);

// At most 6 distinct http, https and udp tracker URLs of a .torrent file.
std::vector<std::string> torrent_file_trackers(std::string_view bytes);

// Deletes `path` and everything below it without following any link: a
// link, the path itself included, is removed as a link. False when anything
// could not be removed; `error` then holds the first system error.
bool remove_tree_no_follow(const std::filesystem::path& path, std::error_code& error);

}  // namespace hv::torrent
