#pragma once
// Film and series titles through the metadata proxy (the metadata
// service's version-3 interface under "/3"), the catalog configuration file
// and the proxy's readiness.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "src/records/catalog.h"

namespace hv::catalog {

inline constexpr std::size_t kProxyAnswerCap = 8u << 20;
inline constexpr std::size_t kConfigCap = 1u << 20;

// The caller's spelling without surrounding white space and trailing "/";
// "no_proxy", "bad_proxy" or "insecure_proxy" (https, or http on loopback).
hv::Result<std::string> catalog_proxy_base(std::string_view proxy);
std::string catalog_language(std::string_view locale);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
hv::Result<nlohmann::json> catalog_request(std::string_view proxy, std::string_view path, const QueryPairs& pairs);

std::optional<hv::records::CatalogItem> catalog_item_from_tmdb(const nlohmann::json& entry,
                                                               std::optional<std::string_view> kind);
std::vector<hv::records::CatalogItem> catalog_map_results(const nlohmann::json& answer);
hv::Result<hv::records::CatalogDetails> catalog_details_from(const nlohmann::json& answer, std::string_view kind);

hv::Result<std::vector<hv::records::CatalogItem>> catalog_search(std::string_view proxy, std::string_view query,
                                                                 std::string_view locale);
hv::Result<std::vector<hv::records::CatalogItem>> catalog_trending(std::string_view proxy, std::string_view locale);
hv::Result<hv::records::CatalogDetails> catalog_details(std::string_view proxy, std::string_view kind, std::int64_t id,
                                                        std::string_view locale);

// Never fail: a missing or unreadable file is the all-default record.
hv::records::CatalogConfig catalog_config(std::string_view url);
// The fetch behind it, for any http or https address.
hv::records::CatalogConfig fetch_catalog_config(const std::string& url);
bool catalog_ready(std::string_view proxy);

}  // namespace hv::catalog
