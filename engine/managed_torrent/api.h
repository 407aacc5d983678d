#pragma once
// Looking torrents up by a textual reference (a decimal id or 40 hex digits
// of an info hash), with failures that carry an HTTP status code. The
// session supplies the lookup itself.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/managed_torrent/managed_torrent.h"

namespace hv::engine {

struct TorrentIdOrHash {
  std::variant<std::size_t, Id20> value;
  // The decimal id or the 40 hex digits.
  std::string text() const;
  bool operator==(const TorrentIdOrHash&) const = default;
};

// Exactly 40 bytes: an info hash in hex (either case); anything else: a
// decimal id with an optional leading '+'. Throws Error.
TorrentIdOrHash torrent_id_or_hash_parse(std::string_view text);

class ApiError : public Error {
 public:
  ApiError(int status, std::string message) : Error(std::move(message)), status_(status) {}
  int status() const { return status_; }
  ErrorPtr clone() const override { return std::make_shared<ApiError>(*this); }
  [[noreturn]] void rethrow() const override { throw *this; }

 private:
  int status_;
};

// The session's lookup: the torrent or null.
using TorrentLookup = std::function<std::shared_ptr<ManagedTorrent>(const TorrentIdOrHash&)>;

// Throw ApiError 404 "torrent not found <ref>"; haves also 412 "torrent is
// not live" when the chunk tracker cannot be reached.
std::shared_ptr<ManagedTorrent> api_torrent_handle(const TorrentLookup& lookup, const TorrentIdOrHash& ref);
TorrentStats api_torrent_stats(const TorrentLookup& lookup, const TorrentIdOrHash& ref);
// The have bitfield's bytes and the number of pieces.
std::pair<std::vector<std::uint8_t>, std::uint32_t> api_torrent_haves(const TorrentLookup& lookup,
                                                                     const TorrentIdOrHash& ref);

struct TorrentListEntry {
  std::size_t id = 0;
  std::string info_hash;  // 40 lower-case hex digits
  std::optional<std::string> name;
  std::string output_folder;
  std::optional<std::vector<std::string>> files;  // always absent here
  std::optional<TorrentStats> stats;              // always absent here
  std::uint32_t total_pieces = 0;
};
// One entry of the session's listing.
TorrentListEntry torrent_list_entry(const ManagedTorrent& t);

}  // namespace hv::engine
