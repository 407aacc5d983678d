/*
 * Asks the subtitle service in up to two requests: first by the movie hash of a local file, then
 * by title text when there is no hash or it matched nothing. A failed request ends the search at
 * once, so an error on the hash request is not followed by the title request. Both replies go
 * through the same parsing and sorting, and one page object carries the flags and results of both
 * steps.
 */
#include "src/subs/search.h"

#include <algorithm>
#include <cstdio>

#include "base/text/text.h"
#include "src/collections/json_lists.h"
#include "src/movie_hash/movie_hash.h"
#include "src/thumbs/cache/thumb_cache.h"

namespace hv::subs {
namespace {

using Json = nlohmann::json;
using hv::records::SubsSearchPage;
using hv::records::SubtitleResult;
using Params = std::vector<std::pair<std::string, std::string>>;

std::vector<SubtitleResult> results_of(const Json& reply) {
  // Stands in for "data" when the reply is not an object or lacks that member, so the collector is
  // handed a null value.
  static const Json none;
  const Json* data = &none;
  if (reply.is_object())
    if (auto it = reply.find("data"); it != reply.end()) data = &*it;
  auto items = hv::collections::collect_subtitle_results(*data, hv::records::parse_subtitle_result);
  sort_results(items);
  return items;
}

// Leading zeros are kept, so 0x1f becomes "000000000000001f"; the buffer holds 16 digits and the
// terminator.
std::string hex16(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

void sort_results(std::vector<SubtitleResult>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const SubtitleResult& a, const SubtitleResult& b) { return a.downloads > b.downloads; });
}

hv::Result<SubsSearchPage> search(const Settings& s, const SearchArgs& args) {
  std::optional<std::string> key = api_key(s);
  if (!key) return hv::Failure{"no API key"};
  SubsSearchPage page;
  std::optional<std::uint64_t> hash;
  // Anything with "://" counts as a URL and is not hashed. A private path is flagged instead of
  // hashed, and a file that cannot be hashed is no error: both leave the search to the title.
  if (args.path && args.path->find("://") == std::string::npos) {
    if (hv::thumbs::is_private_path(*args.path)) {
      page.hash_blocked = true;
    } else if (auto h = hv::movie_hash::movie_hash_of_file(*args.path); h.ok()) {
      hash = *h;
    }
  }
  std::optional<std::string> query;
  if (args.query) {
    std::string q(hv::text::trim_unicode(*args.query));
    if (!q.empty()) query = q;
  }
  if (!hash && !query) return hv::Failure{"nothing to search by"};

  if (hash) {
    page.hash_tried = true;
    Params p;
    if (!args.languages.empty()) p.emplace_back("languages", args.languages);
    p.emplace_back("moviehash", hex16(*hash));
    p.emplace_back("moviehash_match", "only");
    Outcome o = get_subtitles(s, *key, p);
    if (failed(o)) return hv::Failure{failure_text(failure_of(o))};
    page.items = results_of(value_of(o));
    // With no title to fall back on, an empty hash result is the answer, not a failure, and its
    // total is set to 0 whatever the service counted.
    if (!page.items.empty() || !query) {
      page.match_kind = "hash";
      page.total = page.items.empty() ? 0 : int64_member(value_of(o), "total_count").value_or(0);
      return page;
    }
  }

  Params p;
  if (!args.languages.empty()) p.emplace_back("languages", args.languages);
  p.emplace_back("query", *query);
  // Season and episode narrow the query only as a pair; one without the other is not sent.
  if (args.season && args.episode) {
    p.emplace_back("season_number", std::to_string(*args.season));
    p.emplace_back("episode_number", std::to_string(*args.episode));
  }
  Outcome o = get_subtitles(s, *key, p);
  if (failed(o)) return hv::Failure{failure_text(failure_of(o))};
  page.items = results_of(value_of(o));
  page.total = int64_member(value_of(o), "total_count").value_or(0);
  page.match_kind = std::string(hv::records::subs_match_kind(page.items));
  return page;
}

}  // namespace hv::subs
