#pragma once
// Which candidates belong to the picked title, one copy of each torrent,
// in rank order; and which release most plausibly replaces a known one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/catalog/releases.h"

namespace hv::catalog {

inline constexpr std::size_t kReleaseLimit = 120;

std::string magnet_btih_key(std::string_view magnet);

// Negative: a before b; 0: equal; positive: after.
int release_order(const hv::records::CatalogRelease& a, const hv::records::CatalogRelease& b);

// Up to two queries: the trimmed original title, then the trimmed title
// unless it has the same key.
std::vector<std::string> release_queries(std::string_view title, std::string_view original_title);

struct MatchRequest {
  std::vector<std::string> query_keys;
  std::optional<std::int32_t> year;
  std::optional<std::int32_t> season;
};
bool candidate_fits(const Candidate& c, const MatchRequest& request);

// Matches, de-duplicates, ranks and cuts the lists of the searches that
// succeeded, the first query's list first.
std::vector<hv::records::CatalogRelease> rank_candidates(const std::vector<std::vector<Candidate>>& lists,
                                                         const MatchRequest& request);

bool similar_release_title(std::string_view a, std::string_view b);

struct KnownRelease {
  std::string url;
  std::string hash;
  std::string name;
  std::int64_t quality = 0;
};
std::optional<hv::records::CatalogRelease> pick_update(const std::vector<hv::records::CatalogRelease>& ranked,
                                                       const KnownRelease& known);

}  // namespace hv::catalog
