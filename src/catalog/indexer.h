#pragma once
// Searches on the user's indexer: a Torznab endpoint or a JSON indexer
// interface, told apart by the base address and the key; the two-query
// release search on top; and the update search of a kept torrent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "src/catalog/match.h"
#include "src/catalog/releases.h"

namespace hv::catalog {

inline constexpr std::size_t kIndexerAnswerCap = 16u << 20;

struct IndexerTarget {
  bool torznab = false;
  // Torznab: the whole search URL without "t" and "q"; JSON: the base.
  std::string url;
};

hv::Result<IndexerTarget> resolve_indexer_target(std::string_view base, std::string_view key);
std::optional<std::string> indexer_status_error(long status);
std::optional<std::uint32_t> torznab_error_code(std::string_view text);

// The URL one search sends.
std::string indexer_search_url(const IndexerTarget& target, std::string_view query);

// `key` reaches a JSON indexer only; a Torznab target carries its own.
hv::Result<std::vector<Candidate>> search_indexer(const IndexerTarget& target, const std::string& query,
                                                  std::string_view key = {});

struct ReleaseSearch {
  std::string base;
  std::string key;
  std::string title;
  std::string original_title;
  std::optional<std::int32_t> year;
  std::optional<std::int32_t> season;
};

hv::Result<std::vector<hv::records::CatalogRelease>> find_releases(const ReleaseSearch& search);
hv::Result<std::optional<hv::records::CatalogRelease>> find_update(const ReleaseSearch& search,
                                                                    const KnownRelease& known);

}  // namespace hv::catalog
