/*
 * Searches a torrent indexer and returns ranked releases. resolve_indexer_target decides from the
 * address and key which of two interfaces is spoken: Torznab, answered with a feed, or a JSON one.
 * The search functions build the URL, fetch it under a size cap and turn the rows into candidates.
 * find_releases runs up to two queries at once, merges what succeeded and ranks it. Failures
 * travel as short codes such as "indexer_key", not as sentences.
 */
#include "src/catalog/indexer.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <charconv>
#include <future>
#include <limits>

#include "base/http/profiles.h"
#include "base/text/text.h"
#include "src/catalog/fetch.h"
#include "src/catalog/text.h"
#include "src/feeds/feeds.h"
#include "src/records/catalog.h"

namespace hv::catalog {

using hv::Failure;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// With a key "k", the path "/torznab/" and the query "t=search&x=1" become the path "/torznab/api"
// and the query "x=1&apikey=k". An empty base fails with "no_indexer"; one that does not parse, or
// is not http or https, fails with "bad_indexer".
hv::Result<IndexerTarget> resolve_indexer_target(std::string_view base_text, std::string_view key_text) {
  const std::string_view base = trim(base_text);
  if (base.empty()) return Failure{"no_indexer"};
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) return Failure{"bad_indexer"};
  const std::string scheme = hv::text::ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return Failure{"bad_indexer"};
  const std::string key(trim(key_text));

  std::string path(parsed->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::string lower_path = hv::text::ascii_lower(path);

  Pairs own;
  bool has_key_pair = false;
  for (auto p : parsed->params()) {
    // Keys and values are decoded here and encoded again by form_encode below, so an escape is not
    // encoded twice.
    std::string k = p.key, v = p.has_value ? std::string(p.value) : std::string();
    if (hv::text::iequals(k, "apikey")) has_key_pair = true;
    own.emplace_back(std::move(k), std::move(v));
  }
  const bool ends_api = lower_path.size() >= 4 && lower_path.compare(lower_path.size() - 4, 4, "/api") == 0;
  // Any one sign is enough: a key in the query or given apart, "torznab" in the path, or a path
  // ending in "/api". Letter case does not matter.
  const bool torznab = has_key_pair || !key.empty() || lower_path.find("torznab") != std::string::npos || ends_api;
  if (!torznab) {
    std::string b(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    return IndexerTarget{false, std::move(b)};
  }

  boost::urls::url u(*parsed);
  if (!ends_api) u.set_encoded_path(path + "/api");
  Pairs kept;
  for (auto& [k, v] : own) {
    // indexer_search_url appends its own `t` and `q`, so pairs left in the base would appear
    // twice.
    if (hv::text::iequals(k, "t") || hv::text::iequals(k, "q")) continue;
    // A key given apart replaces the one in the address; without it, the address keeps its own.
    if (!key.empty() && hv::text::iequals(k, "apikey")) continue;
    kept.emplace_back(k, v);
  }
  if (!key.empty()) kept.emplace_back("apikey", key);
  u.remove_query();
  if (!kept.empty()) u.set_encoded_query(form_encode(kept));
  u.remove_fragment();
  return IndexerTarget{true, std::string(u.buffer())};
}

std::optional<std::string> indexer_status_error(long status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401 || status == 403) return "indexer_key";
  if (status == 404) return "indexer_not_found";
  return "http_" + std::to_string(status);
}

// Returns nothing when the text is not an error document, and 0 when it is one but its code is
// missing, not a number or too large for 32 bits. `<error code="100"/>` gives 100.
std::optional<std::uint32_t> torznab_error_code(std::string_view text) {
  auto skip_space = [](std::string_view s) {
    while (!s.empty() && hv::text::is_space(s.front())) s.remove_prefix(1);
    return s;
  };
  std::string_view t = skip_space(text);
  if (t.size() >= 5 && t.substr(0, 5) == "<?xml") {
    auto end = t.find("?>");
    // A declaration without its end is left in place, so the test below fails and the text is not
    // taken for an error.
    if (end != std::string_view::npos) t = skip_space(t.substr(end + 2));
  }
  if (t.substr(0, 6) != "<error") return std::nullopt;
  std::string_view tag = t.substr(6);
  // Cut at the end of the tag, so a "code=" later in the document is not picked up.
  tag = tag.substr(0, tag.find('>'));
  auto at = tag.find("code=");
  if (at == std::string_view::npos) return 0u;
  std::string_view rest = tag.substr(at + 5);
  while (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) rest.remove_prefix(1);
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  std::uint32_t code = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + n, code);
  if (n == 0 || ec != std::errc()) return 0u;
  return code;
}

std::string indexer_search_url(const IndexerTarget& target, std::string_view query) {
  if (target.torznab) {
    // A target that already carries a query, such as its key, is continued with "&".
    const char joint = target.url.find('?') == std::string::npos ? '?' : '&';
    return target.url + joint + form_encode({{"t", "search"}, {"q", std::string(query)}});
  }
  return target.url + "/api/v1.0/torrents";
}

namespace {

// The fetch does not stop on a bad status, because the error document is in the body and has to be
// read first. Its codes 100 to 102 are reported as a key problem, others as "indexer_error". Text
// that does not parse as a feed counts as "indexer_not_found".
hv::Result<std::vector<Candidate>> search_torznab(const IndexerTarget& target, const std::string& query) {
  FetchOptions o;
  o.cap = kIndexerAnswerCap;
  o.timeout = std::chrono::seconds(45);
  Fetched f = fetch(hv::http::catalog_client(), indexer_search_url(target, query), o);
  if (f.outcome == Fetched::Outcome::too_large) return Failure{"too_large"};
  if (!f.ok()) return Failure{"indexer_unreachable"};
  const std::string text = hv::feeds::decode_feed_text(f.body);
  // An error document tells more than the status it came with.
  if (auto code = torznab_error_code(text)) return Failure{*code >= 100 && *code <= 102 ? "indexer_key" : "indexer_error"};
  if (auto err = indexer_status_error(f.status)) return Failure{*err};
  auto doc = hv::feeds::parse_feed_document(text);
  if (!doc) return Failure{"indexer_not_found"};
  std::vector<Candidate> out;
  for (const auto& item : doc->items)
    if (auto c = release_from_feed_item(item)) out.push_back(std::move(*c));
  return out;
}

hv::Result<std::vector<Candidate>> search_json(const IndexerTarget& target, const std::string& query) {
  std::string url = indexer_search_url(target, query);
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return Failure{"bad_indexer"};
  // A base given with a key is Torznab, so this interface never has one: its
  // servers take the literal "null".
  Pairs pairs = {{"search", query}, {"apikey", "null"}};
  url += (parsed->has_query() ? '&' : '?') + form_encode(pairs);
  FetchOptions o;
  o.cap = kIndexerAnswerCap;
  o.stop_on_bad_status = true;
  Fetched f = fetch(hv::http::catalog_client(), url, o);
  switch (f.outcome) {
    case Fetched::Outcome::send_failed: return Failure{"indexer_unreachable"};
    // Dereferencing is sound: fetch gives bad_status only outside 200 to 299, where
    // indexer_status_error always has a text.
    case Fetched::Outcome::bad_status: return Failure{*indexer_status_error(f.status)};
    case Fetched::Outcome::too_large: return Failure{"too_large"};
    case Fetched::Outcome::read_failed: return Failure{"indexer_not_found"};
    case Fetched::Outcome::ok: break;
  }
  if (auto err = indexer_status_error(f.status)) return Failure{*err};
  std::string_view body = hv::text::trim(f.body);
  // The answer must be a JSON array; a web page or an object is turned away before parsing.
  if (body.empty() || body.front() != '[') return Failure{"indexer_not_found"};
  auto reply = hv::records::IndexerReply::parse(body);
  if (!reply) return Failure{"indexer_not_found"};
  std::vector<Candidate> out;
  while (auto row = reply->next_usable_indexer_row()) out.push_back(release_from_indexer_row(*row));
  return out;
}

}  // namespace

hv::Result<std::vector<Candidate>> search_indexer(const IndexerTarget& target, const std::string& query,
                                                  std::string_view /*key, in the Torznab target already*/) {
  return target.torznab ? search_torznab(target, query) : search_json(target, query);
}

// One failed query does not spoil the search. Only when no query succeeded is an error returned,
// and then it is the first query's. An empty list is a success.
hv::Result<std::vector<hv::records::CatalogRelease>> find_releases(const ReleaseSearch& s) {
  auto target = resolve_indexer_target(s.base, s.key);
  if (!target) return Failure{target.error()};
  const auto queries = release_queries(s.title, s.original_title);
  if (queries.empty()) return Failure{"no_query"};
  // Captures by reference and may run on another thread. The future comes from std::async and is
  // declared later, so even on an exception its destructor waits for the task before the captured
  // objects go away.
  auto one = [&](const std::string& q) { return search_indexer(*target, q, s.key); };
  // The second query runs beside the first; both end before the answer.
  std::optional<std::future<hv::Result<std::vector<Candidate>>>> second;
  if (queries.size() > 1) second = std::async(std::launch::async, one, queries[1]);
  auto first = one(queries[0]);
  std::optional<hv::Result<std::vector<Candidate>>> second_result;
  if (second) second_result = second->get();
  if (!first && (!second_result || !*second_result)) return Failure{first.error()};
  std::vector<std::vector<Candidate>> lists;
  if (first) lists.push_back(std::move(*first));
  if (second_result && *second_result) lists.push_back(std::move(**second_result));
  MatchRequest m;
  // Keys of all queries are passed on, also of one that failed, so a candidate is matched against
  // either title.
  for (const auto& q : queries) m.query_keys.push_back(match_key(q));
  m.year = s.year;
  m.season = s.season;
  return rank_candidates(lists, m);
}

// Does a full search each time and passes its failure on; a search that succeeds leaves the choice
// to pick_update, which may find nothing.
hv::Result<std::optional<hv::records::CatalogRelease>> find_update(const ReleaseSearch& s, const KnownRelease& known) {
  auto ranked = find_releases(s);
  if (!ranked) return Failure{ranked.error()};
  return pick_update(*ranked, known);
}

}  // namespace hv::catalog
