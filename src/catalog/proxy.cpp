/*
 * Asks a metadata proxy for films and series and turns its JSON into catalog records; it also
 * reads the configuration file and probes the proxy's health. Searches, trending lists and details
 * go through catalog_request, which checks the proxy address, sends the request and parses the
 * answer, and then through catalog_item_from_tmdb, which accepts or drops one entry. Request
 * failures come back as short codes or messages, while an unusable entry in a list is just left
 * out. The configuration and health calls skip catalog_request and fold every failure into a
 * default record or false.
 */
#include "src/catalog/proxy.h"

#include <boost/url/parse.hpp>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/http/profiles.h"
#include "base/text/text.h"
#include "src/catalog/fetch.h"
#include "src/collections/json_lists.h"
#include "src/catalog/text.h"

namespace hv::catalog {

using hv::Failure;
using nlohmann::json;
using hv::records::CatalogDetails;
using hv::records::CatalogItem;

hv::Result<std::string> catalog_proxy_base(std::string_view proxy) {
  std::string_view base = trim(proxy);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return Failure{"no_proxy"};
  // This grammar needs a scheme and allows no fragment, so a bare host name ends here as
  // bad_proxy.
  auto u = boost::urls::parse_absolute_uri(base);
  if (!u) return Failure{"bad_proxy"};
  const std::string scheme = hv::text::ascii_lower(u->scheme());
  if (scheme == "https" && u->has_authority() && !u->encoded_host().empty()) return std::string(base);
  if (scheme == "http" && u->has_authority()) {
    bool loopback = false;
    switch (u->host_type()) {
      case boost::urls::host_type::ipv4: loopback = u->encoded_host() == "127.0.0.1"; break;
      case boost::urls::host_type::ipv6: loopback = u->host_ipv6_address().is_loopback(); break;
      case boost::urls::host_type::name: loopback = hv::text::iequals(u->encoded_host(), "localhost"); break;
      default: break;
    }
    if (loopback) return std::string(base);
  }
  return Failure{"insecure_proxy"};
}

// Looks at the first two characters only and minds their case: ru_RU.UTF-8 gives ru-RU, while an
// empty or unlisted locale gives en-US.
std::string catalog_language(std::string_view locale) {
  if (locale.substr(0, 2) == "ru") return "ru-RU";
  if (locale.substr(0, 2) == "zh") return "zh-CN";
  return "en-US";
}

// The path is pasted in as it stands, so it must start with "/" and be encoded already; the pairs
// are encoded here. An error may be a code from catalog_proxy_base, too_large, a status such as
// http_404, or a plain message, so callers can't count on a fixed set.
hv::Result<json> catalog_request(std::string_view proxy, std::string_view path, const QueryPairs& pairs) {
  auto base = catalog_proxy_base(proxy);
  if (!base) return Failure{base.error()};
  std::string url = *base + "/3" + std::string(path);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Failure{parsed.error().message()};
  if (!pairs.empty()) url += (parsed->has_query() ? '&' : '?') + form_encode(pairs);
  FetchOptions o;
  o.cap = kProxyAnswerCap;
  Fetched f = fetch(hv::http::catalog_client(), url, o);
  // Tested before the general failure so that an oversized answer gets its own code rather than
  // the fetch message.
  if (f.outcome == Fetched::Outcome::too_large) return Failure{"too_large"};
  if (!f.ok()) return Failure{f.message};
  if (f.status < 200 || f.status > 299) return Failure{"http_" + std::to_string(f.status)};
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
  // catches.
  json j = json::parse(f.body, nullptr, false);
  if (j.is_discarded()) return Failure{"the metadata service's answer is not JSON"};
  return j;
}

namespace {

// The pointer leads into the given object and is good only as long as that object lives. A member
// that is present but null still gives a pointer, so callers check the type.
const json* member(const json& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json& o, const char* name) {
  const json* v = member(o, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The first of two texts: the first when it is non-empty, else the second
// when it is text at all.
std::string first_text(const json& o, const char* a, const char* b) {
  if (auto t = text_of(o, a); t && !t->empty()) return *t;
  return text_of(o, b).value_or("");
}

// A JSON integer at its full width, when it fits 64 signed bits.
std::optional<std::int64_t> integer_of(const json* v) {
  if (!v) return std::nullopt;
  // Unsigned goes first because is_number_integer is true for unsigned values too:
  // 18446744073709551615 would otherwise come out as -1 instead of nothing.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int32_t> fits_32(std::optional<std::int64_t> v) {
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

// Reads the first four bytes: 1999-03-31 gives 1999. A sign uses up one of the four, so -044 gives
// -44, and any other non-digit gives nothing.
std::optional<std::int32_t> year_of(const std::string& date) {
  if (date.size() < 4) return std::nullopt;
  if (date.size() > 4 && (static_cast<unsigned char>(date[4]) & 0xC0) == 0x80) return std::nullopt;
  std::string_view y(date.data(), 4);
  bool negative = false;
  if (y.front() == '+' || y.front() == '-') {
    negative = y.front() == '-';
    y.remove_prefix(1);
  }
  std::int32_t v = 0;
  for (char c : y) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

}  // namespace

// A fixed kind overrides the entry's media_type, which is needed for answers that concern one
// known title. An entry is dropped without a kind of movie or tv, an integer id and at least one
// title; the other fields may be missing.
std::optional<CatalogItem> catalog_item_from_tmdb(const json& e, std::optional<std::string_view> fixed_kind) {
  if (!e.is_object()) return std::nullopt;
  std::string kind;
  if (fixed_kind) {
    kind = std::string(*fixed_kind);
  } else if (auto m = text_of(e, "media_type")) {
    kind = *m;
  }
  if (kind != "movie" && kind != "tv") return std::nullopt;
  CatalogItem item;
  item.kind = kind;
  // Films carry title and release_date, series name and first_air_date, so both spellings are
  // tried.
  item.title = first_text(e, "title", "name");
  item.original_title = first_text(e, "original_title", "original_name");
  if (item.title.empty() && item.original_title.empty()) return std::nullopt;
  const std::string date = first_text(e, "release_date", "first_air_date");
  auto id = integer_of(member(e, "id"));
  if (!id) return std::nullopt;
  item.id = *id;
  if (item.title.empty()) item.title = item.original_title;
  item.year = year_of(date);
  item.poster = text_of(e, "poster_path");
  item.overview = text_of(e, "overview").value_or("");
  if (const json* r = member(e, "vote_average"); r && r->is_number()) item.rating = r->get<double>();
  return item;
}

// An answer of another shape gives an empty list, not an error, and one bad entry doesn't cost the
// rest.
std::vector<CatalogItem> catalog_map_results(const json& answer) {
  std::vector<CatalogItem> out;
  if (!answer.is_object()) return out;
  const json* results = member(answer, "results");
  if (!results || !results->is_array()) return out;
  for (const auto& e : *results)
    if (auto item = catalog_item_from_tmdb(e, std::nullopt)) out.push_back(std::move(*item));
  return out;
}

hv::Result<CatalogDetails> catalog_details_from(const json& answer, std::string_view kind) {
  auto item = catalog_item_from_tmdb(answer, kind);
  if (!item) return Failure{"no_item"};
  CatalogDetails d;
  d.item = std::move(*item);
  if (const json* seasons = member(answer, "seasons"); seasons && seasons->is_array()) {
    for (const auto& s : *seasons) {
      if (!s.is_object()) continue;
      // Read at full width, so a huge number is skipped rather than wrapped.
      auto n = integer_of(member(s, "season_number"));
      // Season 0, where the service puts specials, is left out along with negative numbers.
      if (n && *n > 0 && fits_32(n)) d.seasons.push_back(static_cast<std::int32_t>(*n));
    }
  }
  d.runtime = fits_32(integer_of(member(answer, "runtime")));
  if (const json* genres = member(answer, "genres")) d.genres = hv::collections::collect_json_names(*genres);
  return d;
}

hv::Result<std::vector<CatalogItem>> catalog_search(std::string_view proxy, std::string_view query,
                                                    std::string_view locale) {
  const std::string_view q = trim(query);
  // A blank query succeeds with no results and sends nothing, so even a bad proxy address goes
  // unreported here.
  if (q.empty()) return std::vector<CatalogItem>{};
  auto answer = catalog_request(
      proxy, "/search/multi", {{"query", std::string(q)}, {"language", catalog_language(locale)}, {"include_adult", "false"}});
  if (!answer) return Failure{answer.error()};
  return catalog_map_results(*answer);
}

hv::Result<std::vector<CatalogItem>> catalog_trending(std::string_view proxy, std::string_view locale) {
  auto answer = catalog_request(proxy, "/trending/all/week", {{"language", catalog_language(locale)}});
  if (!answer) return Failure{answer.error()};
  return catalog_map_results(*answer);
}

hv::Result<CatalogDetails> catalog_details(std::string_view proxy, std::string_view kind, std::int64_t id,
                                           std::string_view locale) {
  // The kind becomes part of the request path, so it is held to the two known words before
  // anything is sent.
  if (kind != "movie" && kind != "tv") return Failure{"bad_kind"};
  auto answer = catalog_request(proxy, "/" + std::string(kind) + "/" + std::to_string(id),
                                {{"language", catalog_language(locale)}});
  if (!answer) return Failure{answer.error()};
  return catalog_details_from(*answer, kind);
}

// Requires https in lower case; anything else gives the default record without a request.
// fetch_catalog_config makes no such check itself.
hv::records::CatalogConfig catalog_config(std::string_view url_text) {
  const std::string_view url = trim(url_text);
  if (url.substr(0, 8) != "https://") return {};
  return fetch_catalog_config(std::string(url));
}

hv::records::CatalogConfig fetch_catalog_config(const std::string& url) {
  FetchOptions o;
  o.cap = kConfigCap;
  o.timeout = std::chrono::seconds(5);
  Fetched f = fetch(hv::http::catalog_client(), url, o);
  if (!f.ok() || f.status < 200 || f.status > 299) return {};
  auto config = hv::records::read_catalog_config(f.body);
  return config ? *config : hv::records::CatalogConfig{};
}

// Asks for the headers of /health directly under the base, not under /3, and takes any 2xx status
// within four seconds as ready.
bool catalog_ready(std::string_view proxy) {
  auto base = catalog_proxy_base(proxy);
  if (!base) return false;
  FetchOptions o;
  o.cap = kConfigCap;
  o.timeout = std::chrono::seconds(4);
  o.head_only = true;
  Fetched f = fetch(hv::http::catalog_client(), *base + "/health", o);
  return f.ok() && f.status >= 200 && f.status <= 299;
}

}  // namespace hv::catalog
