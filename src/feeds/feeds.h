#pragma once
// Torrent feeds as the feed picker and the indexer search read them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_dir/app_dir.h"
#include "base/json/result.h"
#include "src/records/catalog.h"

namespace hv::feeds {

inline constexpr std::size_t kFeedCap = 8u << 20;
inline constexpr std::size_t kTorrentCap = 32u << 20;

// ---- fetching ----
// Read by the web's URL rules (blanks, "|", "{}" and letters beyond ASCII
// taken, and percent-encoded for the request); http and https only.
// "bad_url" otherwise.
hv::json::Result<std::string> parse_http_url(std::string_view text);
// "bad_url", "http_<status>", "too_large", or the client's own text.
hv::json::Result<std::string> fetch_feed_bytes(const std::string& url, const std::string& proxy, std::size_t cap);

// ---- text ----
// UTF-8 when valid (leading U+FEFF removed), else the XML declaration's
// encoding; never fails.
std::string decode_feed_text(std::string_view bytes);

// ---- parsing ----
struct Item {
  std::string title;
  std::optional<std::string> info_hash, magnet, torrent_url;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> published;
  std::optional<std::uint64_t> seeders, peers;
  std::optional<std::string> page_url, indexer;
  std::optional<std::int32_t> year;
};
struct Document {
  std::optional<std::string> title;
  std::vector<Item> items;
};

// "not_feed" unless the first element is rss, feed or rdf.
hv::json::Result<Document> parse_feed_document(std::string_view text);
hv::records::Feed to_record(const Document& doc);

std::optional<std::string> magnet_info_hash(std::string_view text);
std::optional<std::string> xml_unescape_entity(std::string_view name);
bool looks_like_torrent_url(std::string_view url, bool loose);
std::optional<std::int64_t> parse_feed_date(std::string_view text);
std::optional<std::int64_t> zone_offset_seconds(std::string_view text);
std::int64_t unix_seconds_from_civil(std::int64_t y, std::int64_t m, std::int64_t d, std::int64_t h, std::int64_t mi,
                                     std::int64_t s);

// The feed_read command.
hv::json::Result<hv::records::Feed> feed_read(const std::string& url, const std::string& proxy);
// The feed_torrent command: the item's .torrent, at most kTorrentCap bytes,
// filed in the torrent service's meta store of the cache folder `cache`.
hv::json::Result<hv::records::FetchedTorrent> feed_torrent(const std::string& url, const std::string& proxy,
                                                           const hv::app_dir::DirResult& cache);

}  // namespace hv::feeds
