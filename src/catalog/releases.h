#pragma once
// Release candidates from indexer items: the release the interface shows,
// with the title variants and years the matcher compares against the title.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/feeds/feeds.h"
#include "src/records/catalog.h"

namespace hv::catalog {

struct Candidate {
  hv::records::CatalogRelease release;
  std::vector<std::string> names;
  std::vector<std::int32_t> years;
};

// Word tests, on one lower-case word.
std::optional<std::int32_t> resolution_value(std::string_view word);
std::optional<std::int32_t> season_token(std::string_view word);
std::optional<std::int32_t> short_number(std::string_view word);
bool year_word(std::string_view word);
bool is_noise_word(std::string_view word);

// Readings of a whole release title.
std::vector<std::string> title_names(std::string_view title);
std::vector<std::int32_t> title_years(std::string_view title);
std::int64_t title_quality(std::string_view title);
std::string title_video_type(std::string_view title);
std::vector<std::int32_t> title_seasons(std::string_view title);

// "2023-11-14T22:13:20Z".
std::string utc_stamp(std::int64_t seconds);

// Nothing when the item has neither a magnet, an info hash nor a torrent link.
std::optional<Candidate> release_from_feed_item(const hv::feeds::Item& item);
Candidate release_from_indexer_row(const hv::records::IndexerRow& row);

}  // namespace hv::catalog
