#pragma once
// Answers about a torrent that the session looked up by its reference,
// with failures that carry an HTTP status code, and its listing entry.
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

class ApiError : public Error {
 public:
  ApiError(int status, std::string message) : Error(std::move(message)), status_(status) {}
  int status() const { return status_; }
  ErrorPtr clone() const override { return std::make_shared<ApiError>(*this); }
  [[noreturn]] void rethrow() const override { throw *this; }

 private:
  int status_;
};

// The session looks the reference up; `found` is its answer (null when
// there is none) and `ref` the reference as text (a decimal id or 40 hex
// digits). Throw ApiError 404 "torrent not found <ref>"; haves also 412
// "torrent is not live" when the chunk tracker cannot be reached.
std::shared_ptr<ManagedTorrent> api_torrent_handle(std::shared_ptr<ManagedTorrent> found, const std::string& ref);
TorrentStats api_torrent_stats(std::shared_ptr<ManagedTorrent> found, const std::string& ref);
// The have bitfield's bytes and the number of pieces.
std::pair<std::vector<std::uint8_t>, std::uint32_t> api_torrent_haves(std::shared_ptr<ManagedTorrent> found,
                                                                     const std::string& ref);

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
