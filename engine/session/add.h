#pragma once
// Adding a torrent to the session: from a magnet link or bare info hash,
// from an http(s) link to a torrent file, or from a torrent file's bytes.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/meta/metainfo.h"
#include "engine/peer_connection/peer_connection.h"
#include "engine/session_persistence/json_store.h"

namespace hv::engine {

class ManagedTorrent;
class StorageFactory;
struct TorrentSession;

struct TorrentAddSource {
  enum class Kind { Link, FileBytes };
  Kind kind = Kind::Link;
  std::string value;
  static TorrentAddSource link(std::string text) { return {Kind::Link, std::move(text)}; }
  static TorrentAddSource bytes(std::string b) { return {Kind::FileBytes, std::move(b)}; }
};

struct TorrentAddOptions {
  bool paused = false;
  bool list_only = false;
  std::optional<std::vector<std::size_t>> only_files;
  std::optional<std::string> only_files_regex;
  std::optional<std::filesystem::path> output_folder;
  std::optional<std::string> sub_folder;
  std::vector<boost::asio::ip::tcp::endpoint> initial_peers;
  std::vector<std::string> extra_trackers;
  std::optional<TorrentId> requested_id;
  std::optional<std::chrono::seconds> tracker_interval_override;
  std::optional<PeerConnectionSettings> peer_options;
  std::optional<std::size_t> peer_limit;
  std::uint32_t upload_rate = 0, download_rate = 0;
  bool allow_overwrite = false;
  std::shared_ptr<StorageFactory> custom_storage_factory;
};

struct TorrentListing {
  Id20 info_hash;
  std::shared_ptr<const TorrentMetadata> info;
  std::optional<std::vector<std::size_t>> only_files;
  std::filesystem::path output_folder;
  std::vector<boost::asio::ip::tcp::endpoint> seen_addresses;
  std::string torrent_file;
};

struct TorrentAddResponse {
  enum class Kind { Existing, Listing, Added };
  Kind kind = Kind::Added;
  TorrentId id = 0;
  std::shared_ptr<ManagedTorrent> torrent;
  std::optional<TorrentListing> listing;
};

// Throws Error with the add's context texts (an error chain).
boost::asio::awaitable<TorrentAddResponse> session_add_torrent(std::shared_ptr<TorrentSession> session,
                                                               TorrentAddSource source,
                                                               std::optional<TorrentAddOptions> options = std::nullopt);

// The selected files: none when every file is wanted. Throws Error.
std::optional<std::vector<std::size_t>> resolve_only_files(const TorrentMetadata& meta,
                                                           const std::optional<std::vector<std::size_t>>& only_files,
                                                           const std::optional<std::string>& only_files_regex,
                                                           bool list_only);

// The folder a multi-file torrent gets below the default folder; none for
// a single file. Throws Error ("path traversal in torrent name detected",
// "can't determine longest filename").
std::optional<std::string> session_torrent_folder_name(const TorrentMetadata& meta,
                                                       const std::optional<std::string>& name_hint);

// "<code> <reason>" as an HTTP status line has it.
std::string http_status_text(long status);

}  // namespace hv::engine
