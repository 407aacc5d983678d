/*
 * Turns a hash and a file index into a path on disk by decoding the cached .torrent bytes, joining
 * the torrent's folder with the file's relative path, and checking what lies there. Each step
 * needs the result of the one before, and the first failure returns none. A path comes back only
 * for a regular file whose size equals the length in the metainfo.
 */
#include "src/torrent/offline_file/offline_file.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "engine/errors/error.h"
#include "engine/meta/metainfo.h"
#include "base/fs/atomic_file.h"
#include "base/log/log.h"
#include "src/torrent/dirs/dirs.h"
#include "base/utf8/utf8.h"

namespace hv::torrent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTag = "poster";
// Far beyond any real .torrent file.
constexpr std::size_t kMaxMetaBytes = 64u << 20;

}  // namespace

std::optional<OfflineFile> torrent_offline_file(const hv::app_dir::DirResult& cache, std::string_view info_hash,
                                                std::uint64_t index) {
  // Later steps use this checked text rather than the argument, since it becomes part of file
  // paths.
  const auto hash = info_hash_text(info_hash);
  if (!hash) return std::nullopt;
  auto roots = torrent_roots_load(cache);
  if (!roots) return std::nullopt;

  std::string bytes;
  // The metadata is read under the default root alone, while the data folder further down is
  // worked out from the whole set of roots.
  if (auto ec = hv::fs::read_file(torrent_meta_path(roots->default_dir, *hash), bytes, kMaxMetaBytes)) {
    hv::log::line(kTag, "no cached metadata for " + *hash + ": " + ec.message());
    return std::nullopt;
  }
  hv::engine::TorrentFileDecoded decoded;
  try {
    decoded = hv::engine::torrent_file_decode(bytes);
  } catch (const hv::engine::Error& e) {
    hv::log::line(kTag, "cached metadata for " + *hash + " unreadable: " + e.chain());
    return std::nullopt;
  } catch (const std::exception& e) {
    hv::log::line(kTag, "cached metadata for " + *hash + " unreadable: " + e.what());
    return std::nullopt;
  }
  const auto& meta = decoded.meta;
  if (index >= meta.files.size()) return std::nullopt;
  const auto& file = meta.files[index];
  // The reader refuses these already; a part that could leave the folder
  // must never be joined whatever the reader becomes.
  for (const auto& part : file.components)
    if (!hv::engine::is_safe_path_component(part)) return std::nullopt;

  std::optional<std::string> name;
  if (!meta.name.empty()) name = meta.name;
  fs::path path = torrent_folder_path(*roots, *hash, name) / file.disk_relative_path();
  const std::string shown = hv::utf8::lossy(path.native());
  const std::string which = *hash + "/" + std::to_string(index);

  std::error_code ec;
  const auto st = fs::status(path, ec);
  // The status follows symlinks, so a link to a regular file passes and a directory does not.
  if (ec || !fs::is_regular_file(st)) {
    hv::log::line(kTag, which + ": no file at " + shown);
    return std::nullopt;
  }
  const auto size = fs::file_size(path, ec);
  if (ec) {
    hv::log::line(kTag, which + ": no file at " + shown);
    return std::nullopt;
  }
  // Length alone decides: 700 bytes on disk against 1000 in the metainfo gives none. No piece
  // hashes are checked here.
  if (size != file.length) {
    hv::log::line(kTag, which + ": " + shown + " is " + std::to_string(size) + " bytes, torrent says " +
                            std::to_string(file.length));
    return std::nullopt;
  }
  return OfflineFile{shown, true};
}

}  // namespace hv::torrent
