/*
 * Maps catalog, release, feed and tool-status records to JSON, and walks the rows of an indexer
 * reply. Most records only go out; the configuration and the indexer rows are also read. A reply
 * is parsed once into a document that IndexerReply owns, and its rows are then decoded one per
 * step on demand, so a bad row costs only itself. CatalogDetails has a hand-written writer because
 * it merges two tables into one object.
 */
#include "src/records/catalog.h"

#include "base/json/record.h"

namespace hv::records {
namespace {

using json::defaulted;
using json::field;
using json::record;

constexpr auto kCatalogItem = record<CatalogItem>(
    "CatalogItem", field<&CatalogItem::kind>("kind"), field<&CatalogItem::id>("id"),
    field<&CatalogItem::title>("title"), field<&CatalogItem::original_title>("original_title"),
    field<&CatalogItem::year>("year"), field<&CatalogItem::poster>("poster"),
    field<&CatalogItem::overview>("overview"), field<&CatalogItem::rating>("rating"));

// Holds only the members CatalogDetails adds. The nested item is left out on purpose, since the
// writer at the end emits its members through kCatalogItem.
constexpr auto kCatalogDetailsOwn = record<CatalogDetails>(
    "CatalogDetails", field<&CatalogDetails::seasons>("seasons"),
    field<&CatalogDetails::runtime>("runtime"), field<&CatalogDetails::genres>("genres"));

constexpr auto kCatalogRelease = record<CatalogRelease>(
    "CatalogRelease", field<&CatalogRelease::title>("title"),
    field<&CatalogRelease::tracker>("tracker"), field<&CatalogRelease::size>("size"),
    field<&CatalogRelease::seeders>("seeders"), field<&CatalogRelease::peers>("peers"),
    field<&CatalogRelease::quality>("quality"), field<&CatalogRelease::video_type>("video_type"),
    field<&CatalogRelease::voices>("voices"), field<&CatalogRelease::seasons>("seasons"),
    field<&CatalogRelease::magnet>("magnet"), field<&CatalogRelease::torrent>("torrent"),
    field<&CatalogRelease::created>("created"), field<&CatalogRelease::url>("url"));

constexpr auto kCatalogConfig = record<CatalogConfig>(
    "CatalogConfig", defaulted<&CatalogConfig::indexer>("indexer"),
    defaulted<&CatalogConfig::disabled>("disabled"), defaulted<&CatalogConfig::notice>("notice"));

// The keys follow the reply's own spelling, so "relased" and "createTime" must stay as they are. A
// row lacking "magnet" still reads, with an empty string, and is dropped later by
// next_usable_indexer_row.
constexpr auto kIndexerRow = record<IndexerRow>(
    "IndexerRow", defaulted<&IndexerRow::title>("title"), defaulted<&IndexerRow::url>("url"),
    defaulted<&IndexerRow::tracker>("tracker"), defaulted<&IndexerRow::size>("size"),
    defaulted<&IndexerRow::sid>("sid"), defaulted<&IndexerRow::pir>("pir"),
    defaulted<&IndexerRow::magnet>("magnet"), defaulted<&IndexerRow::name>("name"),
    defaulted<&IndexerRow::originalname>("originalname"),
    defaulted<&IndexerRow::relased>("relased"), defaulted<&IndexerRow::videotype>("videotype"),
    defaulted<&IndexerRow::quality>("quality"), defaulted<&IndexerRow::voices>("voices"),
    defaulted<&IndexerRow::seasons>("seasons"),
    defaulted<&IndexerRow::create_time>("createTime"));

constexpr auto kFeedItem = record<FeedItem>(
    "FeedItem", field<&FeedItem::title>("title"), field<&FeedItem::info_hash>("info_hash"),
    field<&FeedItem::magnet>("magnet"), field<&FeedItem::torrent_url>("torrent_url"),
    field<&FeedItem::size>("size"), field<&FeedItem::published>("published"));

constexpr auto kFeed =
    record<Feed>("Feed", field<&Feed::title>("title"), field<&Feed::items>("items"));

constexpr auto kFetchedTorrent = record<FetchedTorrent>(
    "FetchedTorrent", field<&FetchedTorrent::info_hash>("info_hash"),
    field<&FetchedTorrent::name>("name"));

constexpr auto kCatalogTorrent = record<CatalogTorrent>(
    "CatalogTorrent", field<&CatalogTorrent::magnet>("magnet"),
    field<&CatalogTorrent::info_hash>("info_hash"), field<&CatalogTorrent::name>("name"));

constexpr auto kYtdlpStatus = record<YtdlpStatus>(
    "YtdlpStatus", field<&YtdlpStatus::path>("path"), field<&YtdlpStatus::managed>("managed"),
    field<&YtdlpStatus::version>("version"));

}  // namespace

// The document moves to the heap before the iterator is taken from it, which relies on doc_ being
// declared ahead of it_ and left_. Moving the IndexerReply then moves only the pointer, and it_
// keeps pointing into the same document. For a root that is not an array left_ is 0, so it_ is
// never dereferenced.
IndexerReply::IndexerReply(json::Doc doc)
    : doc_(std::make_unique<json::Doc>(std::move(doc))),
      it_(doc_->root().elements().begin()),
      left_(doc_->root().kind() == json::Kind::Array ? doc_->root().size() : 0) {}

IndexerReply::IndexerReply(const nlohmann::json& reply) : IndexerReply(json::Doc::from_value(reply)) {}

json::Result<IndexerReply> IndexerReply::parse(std::string_view text) {
  auto doc = json::Doc::parse(text);
  if (!doc) return json::Failure{doc.error()};
  return IndexerReply(std::move(*doc));
}

// Forward only: rows passed over or returned are not seen again, and once left_ reaches 0 each
// further call gives nullopt. With three rows, the first without a magnet and the second
// unreadable, the first call returns the third row and the next call returns nullopt.
std::optional<IndexerRow> IndexerReply::next_usable_indexer_row() {
  while (left_ > 0) {
    json::View row = *it_;
    // Iterator and count advance together before the row is decoded, so that both continue
    // statements below make progress instead of looping on the same row.
    ++it_;
    --left_;
    IndexerRow out;
    std::string err;
    if (!json::Codec<IndexerRow>::read(row, out, err)) continue;
    if (out.magnet.empty()) continue;
    return out;
  }
  return std::nullopt;
}

json::Result<CatalogConfig> read_catalog_config(std::string_view text) {
  return json::from_text<CatalogConfig>(text);
}

std::string write_feed(const Feed& feed) { return json::to_json_text(feed); }

std::string write_feed_torrent(const FetchedTorrent& t) { return json::to_json_text(t); }

}  // namespace hv::records

using namespace hv::records;

// CatalogDetails is absent from this list because its write function is defined by hand below.
HV_JSON_DEFINE_WRITE_CODEC(CatalogItem, kCatalogItem)
HV_JSON_DEFINE_WRITE_CODEC(CatalogRelease, kCatalogRelease)
HV_JSON_DEFINE_CODEC(CatalogConfig, kCatalogConfig)
HV_JSON_DEFINE_CODEC(IndexerRow, kIndexerRow)
HV_JSON_DEFINE_WRITE_CODEC(FeedItem, kFeedItem)
HV_JSON_DEFINE_WRITE_CODEC(Feed, kFeed)
HV_JSON_DEFINE_WRITE_CODEC(FetchedTorrent, kFetchedTorrent)
HV_JSON_DEFINE_WRITE_CODEC(CatalogTorrent, kCatalogTorrent)
HV_JSON_DEFINE_WRITE_CODEC(YtdlpStatus, kYtdlpStatus)

void hv::json::Codec<CatalogDetails>::write(Writer& w, const CatalogDetails& v) {
  // Both tables write into the same open object, so the result is flat: "kind" to "rating" first,
  // then "seasons", "runtime" and "genres", with no "item" key. Each table must be paired with the
  // object its members belong to, &v.item for the first and &v for the second. A key added to both
  // tables would appear twice.
  w.begin_object();
  write_members(kCatalogItem.fields.data(), kCatalogItem.fields.size(), w, &v.item);
  write_members(kCatalogDetailsOwn.fields.data(), kCatalogDetailsOwn.fields.size(), w, &v);
  w.end_object();
}
