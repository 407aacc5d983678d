// Catalog, indexer and feed records: titles and releases from the catalog
// services, the rows of a JSON indexer reply, feeds, fetched torrents and the
// yt-dlp status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"

namespace hv::records {

struct CatalogItem {
  std::string kind;  // "movie" or "tv"
  std::int64_t id = 0;
  std::string title;
  std::string original_title;
  std::optional<std::int32_t> year;
  std::optional<std::string> poster;
  std::string overview;
  double rating = 0;
};

// Written as the members of CatalogItem followed by its own.
struct CatalogDetails {
  CatalogItem item;
  std::vector<std::int32_t> seasons;
  std::optional<std::int32_t> runtime;
  std::vector<std::string> genres;
};

struct CatalogRelease {
  std::string title;
  std::string tracker;
  std::uint64_t size = 0;
  std::int64_t seeders = 0;
  std::int64_t peers = 0;
  std::int64_t quality = 0;
  std::string video_type;
  std::vector<std::string> voices;
  std::vector<std::int32_t> seasons;
  std::string magnet;
  std::string torrent;
  std::string created;
  std::string url;
};

// Every member defaults; a wrong type, null included, fails the whole read.
struct CatalogConfig {
  std::string indexer;
  bool disabled = false;
  std::string notice;
};

// One row of a JSON indexer reply; every member defaults.
struct IndexerRow {
  std::string title;
  std::string url;
  std::string tracker;
  std::uint64_t size = 0;
  std::int64_t sid = 0;
  std::int64_t pir = 0;
  std::string magnet;
  std::string name;
  std::string originalname;
  std::int32_t relased = 0;  // the reply spells the year so
  std::string videotype;
  std::int64_t quality = 0;
  std::vector<std::string> voices;
  std::vector<std::int32_t> seasons;
  std::string create_time;
};

// The rows of one indexer reply, taken one usable row at a time: rows that
// do not read, and rows without a magnet, are skipped without a trace.
class IndexerReply {
 public:
  // Fails only when the text is not JSON; a reply that is not an array has
  // no rows.
  static json::Result<IndexerReply> parse(std::string_view text);
  explicit IndexerReply(const nlohmann::json& reply);

  std::optional<IndexerRow> next_usable_indexer_row();

 private:
  explicit IndexerReply(json::Doc doc);
  std::unique_ptr<json::Doc> doc_;  // stable address for the iterator
  json::View::ElementIter it_;
  std::uint32_t left_ = 0;
};

struct FeedItem {
  std::string title;
  std::optional<std::string> info_hash;
  std::optional<std::string> magnet;
  std::optional<std::string> torrent_url;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> published;  // seconds since 1970-01-01 UTC
};

struct Feed {
  std::optional<std::string> title;
  std::vector<FeedItem> items;
};

// Result of feed_torrent.
struct FetchedTorrent {
  std::string info_hash;
  std::optional<std::string> name;
};

// Result of catalog_torrent.
struct CatalogTorrent {
  std::optional<std::string> magnet;
  std::optional<std::string> info_hash;
  std::optional<std::string> name;
};

struct YtdlpStatus {
  std::optional<std::filesystem::path> path;
  bool managed = false;
  std::optional<std::string> version;
};

// The fetched configuration text; the caller turns a failure into the
// all-default record.
json::Result<CatalogConfig> read_catalog_config(std::string_view text);

std::string write_feed(const Feed& feed);
std::string write_feed_torrent(const FetchedTorrent& t);

}  // namespace hv::records

HV_JSON_WRITE_CODEC(hv::records::CatalogItem);
HV_JSON_WRITE_CODEC(hv::records::CatalogDetails);
HV_JSON_WRITE_CODEC(hv::records::CatalogRelease);
HV_JSON_CODEC(hv::records::CatalogConfig);
HV_JSON_CODEC(hv::records::IndexerRow);
HV_JSON_WRITE_CODEC(hv::records::FeedItem);
HV_JSON_WRITE_CODEC(hv::records::Feed);
HV_JSON_WRITE_CODEC(hv::records::FetchedTorrent);
HV_JSON_WRITE_CODEC(hv::records::CatalogTorrent);
HV_JSON_WRITE_CODEC(hv::records::YtdlpStatus);
