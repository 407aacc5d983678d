/*
 * Picks the release candidates that belong to a title, ranks them, and finds a replacement for a
 * known release. The texts from release_queries are what gets searched; rank_candidates takes the
 * lists found, filters them with candidate_fits, drops repeats by torrent identity and sorts with
 * release_order. pick_update reads a list already in that order, so its first hit is also the best
 * ranked. No state is kept between calls.
 */
#include "src/catalog/match.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <unordered_set>

#include "base/text/text.h"
#include "src/catalog/text.h"

namespace hv::catalog {

using hv::records::CatalogRelease;

// Cuts the magnet at '?' and '&' and takes the first piece with the prefix: xt=urn:btih:AB12 gives
// ab12. Without such a piece the whole magnet, in lower case, is the key.
std::string magnet_btih_key(std::string_view magnet) {
  constexpr std::string_view kPrefix = "xt=urn:btih:";
  std::size_t from = 0;
  for (;;) {
    std::size_t at = magnet.find_first_of("?&", from);
    std::string_view piece = magnet.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (piece.substr(0, kPrefix.size()) == kPrefix) return lower(piece.substr(kPrefix.size()));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return lower(magnet);
}

int release_order(const CatalogRelease& a, const CatalogRelease& b) {
  const bool alive_a = a.seeders > 0, alive_b = b.seeders > 0;
  // One live seeder outweighs quality: 1080 with 1 seeder stands before 2160 with none. How many
  // seeders there are counts only after quality and the SDR test.
  if (alive_a != alive_b) return alive_a ? -1 : 1;
  if (a.quality != b.quality) return a.quality > b.quality ? -1 : 1;
  const bool sdr_a = hv::text::ascii_lower(hv::text::trim(a.video_type)) == "sdr";
  const bool sdr_b = hv::text::ascii_lower(hv::text::trim(b.video_type)) == "sdr";
  if (sdr_a != sdr_b) return sdr_a ? 1 : -1;
  if (a.seeders != b.seeders) return a.seeders > b.seeders ? -1 : 1;
  if (a.size != b.size) return a.size > b.size ? -1 : 1;
  return 0;
}

std::vector<std::string> release_queries(std::string_view title, std::string_view original_title) {
  std::vector<std::string> out;
  std::vector<std::string> keys;
  for (std::string_view raw : {original_title, title}) {
    std::string_view q = trim(raw);
    if (q.empty()) continue;
    std::string key = match_key(q);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    out.emplace_back(q);
  }
  return out;
}

// One name must equal a query key exactly, so query_keys must be made with match_key too. Years
// and seasons rule a candidate out only when both sides have them.
bool candidate_fits(const Candidate& c, const MatchRequest& request) {
  bool named = false;
  for (const auto& n : c.names) {
    const std::string key = match_key(n);
    if (std::find(request.query_keys.begin(), request.query_keys.end(), key) != request.query_keys.end()) {
      named = true;
      break;
    }
  }
  if (!named) return false;
  if (!c.years.empty() && request.year) {
    const std::int64_t y0 = *request.year;
    const bool later_season = request.season && *request.season > 1;
    // One fitting year is enough. A request for 2010 takes 2009 to 2011, or, from season 2 on,
    // 2009 and anything later. The 64-bit type keeps the subtraction from overflowing.
    bool ok = std::any_of(c.years.begin(), c.years.end(), [&](std::int32_t y) {
      return later_season ? y >= y0 - 1 : std::llabs(static_cast<std::int64_t>(y) - y0) <= 1;
    });
    if (!ok) return false;
  }
  if (request.season && !c.release.seasons.empty()) {
    const auto& s = c.release.seasons;
    if (std::find(s.begin(), s.end(), *request.season) == s.end()) return false;
  }
  return true;
}

std::vector<CatalogRelease> rank_candidates(const std::vector<std::vector<Candidate>>& lists,
                                            const MatchRequest& request) {
  std::unordered_set<std::string> seen;
  std::vector<CatalogRelease> kept;
  for (const auto& list : lists) {
    for (const Candidate& c : list) {
      if (!candidate_fits(c, request)) continue;
      std::string id = c.release.magnet.empty() ? c.release.torrent : magnet_btih_key(c.release.magnet);
      // The first copy wins, so an earlier list keeps its entry even when a later one reports more
      // seeders.
      if (!seen.insert(std::move(id)).second) continue;
      kept.push_back(c.release);
    }
    // A list once begun is finished, so a little more than the limit may wait here.
    if (kept.size() >= kReleaseLimit) break;
  }
  // Sorted before the cut, so the lowest ranks are what is lost.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const CatalogRelease& a, const CatalogRelease& b) { return release_order(a, b) < 0; });
  if (kept.size() > kReleaseLimit) kept.resize(kReleaseLimit);
  return kept;
}

namespace {
std::set<std::string> title_words(std::string_view text) {
  std::set<std::string> out;
  for (auto& t : title_tokens(text)) {
    // A word of two characters or more, counted in characters.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < t.word.size() && chars < 2;) {
      next_char(t.word, i);
      ++chars;
    }
    if (chars >= 2) out.insert(std::move(t.word));
  }
  return out;
}
}  // namespace

// Measures shared words against the smaller set, so extra words on one side do no harm: sets of 3
// and 8 sharing 2 give 0.67 and pass, 4 and 8 sharing 2 give 0.5 and fail.
bool similar_release_title(std::string_view a, std::string_view b) {
  const auto wa = title_words(a), wb = title_words(b);
  if (wa.size() < 3 || wb.size() < 3) return false;
  std::size_t both = 0;
  for (const auto& w : wa) both += wb.count(w);
  return static_cast<double>(both) / static_cast<double>(std::min(wa.size(), wb.size())) >= 0.6;
}

std::optional<CatalogRelease> pick_update(const std::vector<CatalogRelease>& ranked, const KnownRelease& known) {
  const std::string known_hash = lower(known.hash);
  const std::string known_url(trim(known.url));
  std::vector<const CatalogRelease*> with_magnet;
  for (const auto& r : ranked)
    if (!r.magnet.empty()) with_magnet.push_back(&r);
  // The same page with another hash is taken at once, with no test of quality or title.
  if (!known_url.empty()) {
    for (const auto* r : with_magnet)
      if (r->url == known_url && magnet_btih_key(r->magnet) != known_hash) return *r;
  }
  std::vector<const CatalogRelease*> candidates;
  for (const auto* r : with_magnet) {
    if (magnet_btih_key(r->magnet) == known_hash) continue;
    if (r->url == known_url) continue;
    if (known.quality <= 0 || known.quality != r->quality) continue;
    if (!similar_release_title(r->title, known.name)) continue;
    candidates.push_back(r);
  }
  if (candidates.empty()) return std::nullopt;
  // Newest first, compared as text: the form utc_stamp writes sorts by time that way. An empty
  // date comes last, and equal dates keep their rank order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CatalogRelease* a, const CatalogRelease* b) { return a->created > b->created; });
  return *candidates.front();
}

}  // namespace hv::catalog
