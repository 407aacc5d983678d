// Title analysis, release records from indexer items, matching, ranking and
// the choice of an update, as tables of cases.
#include <gtest/gtest.h>

#include "src/catalog/match.h"
#include "src/catalog/releases.h"
#include "src/catalog/text.h"

using namespace hv::catalog;
using hv::records::CatalogRelease;
using V = std::vector<std::string>;
using N = std::vector<std::int32_t>;

// match_key folds case, drops spaces, punctuation and the dot that İ leaves behind, and maps
// Cyrillic letters that look Latin onto Latin ones, so a title typed in either alphabet gives one
// key. A letter without a Latin twin stays as it is: in Матрица only и and ц remain Cyrillic.
TEST(CatalogText, KeysAndTokens) {
  struct Case { std::string in, key; };
  for (const Case& c : std::vector<Case>{
           {"The Matrix: Reloaded", "thematrixreloaded"},
           {"Тhе Маtriх", "thematrix"},  // Cyrillic look-alikes
           {"Матрица", "matpицa"},
           {"Ёлки 2", "eлkи2"},
           {"İstanbul", "istanbul"},
           {"  Amélie — 2001!", "amélie2001"},
           {"東京 ½", "東京½"},
       })
    EXPECT_EQ(match_key(c.in), c.key) << c.in;
  // A token carries the separator that stood before it, whole and with its spaces; the first has
  // an empty one. A spaced hyphen can thus be told from one inside a word.
  auto t = title_tokens("Film - 2019");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].separator, "");
  EXPECT_EQ(t[0].word, "film");
  EXPECT_EQ(t[1].separator, " - ");
  EXPECT_EQ(t[1].word, "2019");
  // lower gives İ its full lower-case form, an i followed by a combining dot. match_key drops that
  // dot, lower alone does not.
  EXPECT_EQ(lower("ÀÉ İ ΣΑ"), "àé i̇ σα");
  // U+3000 and U+00A0 count as white space at the ends; the space between x and y stays.
  EXPECT_EQ(trim("\xE3\x80\x80 x y\xC2\xA0\n"), "x y");
}

// The five readers see every word, so a row also proves that a word taken by one is refused by the
// others: 1900 is a year and no short number, 7 a short number and no season.
TEST(CatalogText, WordTests) {
  struct Case { std::string w; std::optional<int> res, season, num; bool year, noise; };
  for (const Case& c : std::vector<Case>{
           {"1080p", 1080, {}, {}, false, true},
           {"01080p", 1080, {}, {}, false, true},
           {"2160i", 2160, {}, {}, false, true},
           {"999p", {}, {}, {}, false, false},
           {"p", {}, {}, {}, false, false},
           {"s01", {}, 1, {}, false, true},
           {"s2e05", {}, 2, {}, false, true},
           {"s01e01", {}, 1, {}, false, true},
           {"s001", {}, {}, {}, false, false},
           {"s00", {}, {}, {}, false, false},
           {"s01e", {}, {}, {}, false, false},
           {"s01x", {}, {}, {}, false, false},
           {"s1e2e3", {}, {}, {}, false, false},
           {"7", {}, {}, 7, false, false},
           {"0", {}, {}, {}, false, false},
           {"00", {}, {}, {}, false, false},
           {"100", {}, {}, {}, false, false},
           {"2x", {}, {}, {}, false, false},
           {"1899", {}, {}, {}, false, false},
           {"1900", {}, {}, {}, true, true},
           {"2100", {}, {}, {}, true, true},
           {"2101", {}, {}, {}, false, false},
           {"bluray", {}, {}, {}, false, true},
           {"сезон", {}, {}, {}, false, true},
           {"серия", {}, {}, {}, false, true},
           {"film", {}, {}, {}, false, false},
       }) {
    // Digits before p or i are not enough: 999p is refused, while the leading zero of 01080p does
    // not stop it from reading as 1080.
    EXPECT_EQ(resolution_value(c.w), c.res) << c.w;
    // Season numbers start at 1 and take at most two digits, hence nothing for s00 and s001. One
    // episode part may follow if it has its digits: s2e05 gives 2, s01e and s1e2e3 give nothing.
    EXPECT_EQ(season_token(c.w), c.season) << c.w;
    EXPECT_EQ(short_number(c.w), c.num) << c.w;
    // Both ends belong to the range: 1900 and 2100 are years, 1899 and 2101 are not.
    EXPECT_EQ(year_word(c.w), c.year) << c.w;
    // Wherever a row has a resolution, a season or a year, the word is noise as well. A short
    // number is not, so it can stay part of a name.
    EXPECT_EQ(is_noise_word(c.w), c.noise) << c.w;
  }
}

TEST(CatalogText, TitleReadings) {
  struct Case { std::string title; V names; N years; std::int64_t quality; std::string video; N seasons; };
  for (const Case& c : std::vector<Case>{
           {"[Tracker] Film Name / Original Name (2019) [1080p]", {"film name", "original name"}, {2019}, 1080, "", {}},
           {"Show Name - Subtitle 2x", {"show name", "show name subtitle 2x"}, {}, 0, "", {}},
           {"Film.2019.1080p.BluRay.x264",
            {"film", "film 2019", "film 2019 1080p", "film 2019 1080p bluray", "film 2019 1080p bluray x264"}, {2019},
            1080, "", {}},
           {"Film 4K HDR", {"film", "film 4k hdr"}, {}, 2160, "hdr", {}},
           {"Film 2160p DoVi", {"film", "film 2160p dovi"}, {}, 2160, "dv", {}},
           {"Film HDR10+ Dolby Vision", {"film hdr10 dolby vision"}, {}, 0, "dv", {}},
           {"Film HLG 720p", {"film hlg", "film hlg 720p"}, {}, 720, "hdr", {}},
           {"Show S03E01-E05", {"show", "show s03e01 e05"}, {}, 0, "", {3}},
           {"Шоу / Show [S01-03] 1080p", {"шоу", "show"}, {}, 1080, "", {1, 2, 3}},
           {"Show.Name.S02E05.2160p", {"show name", "show name s02e05", "show name s02e05 2160p"}, {}, 2160, "", {2}},
           {"Show S01-S03", {"show", "show s01", "show s01 s03"}, {}, 0, "", {1, 2, 3}},
           {"Show Seasons 1-4", {"show", "show seasons 1 4"}, {}, 0, "", {1, 2, 3, 4}},
           {"Шоу Сезон 2", {"шоу", "шоу сезон 2"}, {}, 0, "", {2}},
           {"Шоу 1-3 сезон", {"шоу 1 3", "шоу 1 3 сезон"}, {}, 0, "", {1, 2, 3}},
           {"Show S01-S60", {"show", "show s01", "show s01 s60"}, {}, 0, "", {1, 60}},
           {"[only tags]", {}, {}, 0, "", {}},
           {"[open tag Film", {}, {}, 0, "", {}},
       }) {
    // Without a slash, names run from the shortest reading to the longest: the title cut before a
    // noise word or a spaced hyphen, then the whole. Film.2019.1080p.BluRay.x264 is cut before
    // each of its last four words and then taken entire, five names in all. Bracketed parts are
    // left out, and an unclosed bracket swallows the rest, so "[open tag Film" has no name.
    EXPECT_EQ(title_names(c.title), c.names) << c.title;
    EXPECT_EQ(title_years(c.title), c.years) << c.title;
    // 4K counts as 2160, and a title that names no resolution gives 0.
    EXPECT_EQ(title_quality(c.title), c.quality) << c.title;
    // Dolby Vision outranks HDR: a title with both HDR10+ and Dolby Vision gives dv. HLG is
    // reported as hdr.
    EXPECT_EQ(title_video_type(c.title), c.video) << c.title;
    // A span of seasons is filled in, S01-03 giving 1, 2 and 3, but one as wide as S01-S60 gives
    // its two ends alone. The span in S03E01-E05 is one of episodes, so the season stays 3.
    EXPECT_EQ(title_seasons(c.title), c.seasons) << c.title;
  }
}

TEST(CatalogReleases, FromFeedItems) {
  hv::feeds::Item item;
  item.title = "Film 2019 1080p";
  item.info_hash = "abcdefabcdefabcdefabcdefabcdefabcdefabcd";
  item.magnet = "magnet:?xt=urn:btih:ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCD&dn=x";
  item.published = 1700000000;
  item.seeders = 5;
  item.year = 2020;
  auto c = release_from_feed_item(item);
  ASSERT_TRUE(c);
  // The hash in the magnet equals info_hash apart from letter case, so the magnet is kept with its
  // other parameters.
  EXPECT_EQ(c->release.magnet, *item.magnet);
  EXPECT_EQ(c->release.created, "2023-11-14T22:13:20Z");
  EXPECT_EQ(c->release.seeders, 5);
  // The year in the title and the item's own year are both kept.
  EXPECT_EQ(c->years, (N{2019, 2020}));

  // Now the magnet names another torrent than info_hash does. info_hash wins, and the magnet is
  // built anew from it.
  item.magnet = "magnet:?xt=urn:btih:1111111111111111111111111111111111111111";
  EXPECT_EQ(release_from_feed_item(item)->release.magnet, "magnet:?xt=urn:btih:" + *item.info_hash);

  // Without a magnet, a hash or a torrent address there is nothing to fetch, so no release comes
  // out. A torrent address alone is enough and leaves the magnet empty.
  hv::feeds::Item bare;
  bare.title = "x";
  EXPECT_FALSE(release_from_feed_item(bare));
  bare.torrent_url = "http://t/1.torrent";
  bare.seeders = ~0ull;  // wider than the release's count: kept at its top, not wrapped
  auto only_file = release_from_feed_item(bare);
  ASSERT_TRUE(only_file);
  EXPECT_EQ(only_file->release.magnet, "");
  EXPECT_EQ(only_file->release.torrent, "http://t/1.torrent");
  EXPECT_EQ(only_file->release.seeders, INT64_MAX);

  // The row brings its names ready-made, so they are taken unchanged, not cut up like a feed
  // title. A relased of 0 means no year, seasons keep their given order, and sid becomes the
  // seeder count.
  hv::records::IndexerRow row;
  row.name = "Фильм";
  row.originalname = "Film";
  row.relased = 0;
  row.seasons = {3, 1};
  row.sid = 9;
  auto r = release_from_indexer_row(row);
  EXPECT_EQ(r.names, (V{"Фильм", "Film"}));
  EXPECT_TRUE(r.years.empty());
  EXPECT_EQ(r.release.seasons, (N{3, 1}));
  EXPECT_EQ(r.release.seeders, 9);
}

namespace {
// Goes through release_from_feed_item so that names and years are read from the title as for a
// real item, then overwrites quality, video type and size, which lets a ranking case set them
// whatever its title says. The magnet must not be empty: without one the item gives no release to
// dereference.
Candidate cand(std::string title, std::string magnet, std::int64_t seeders = 1, std::int64_t quality = 1080,
               std::string video = "", std::uint64_t size = 1) {
  hv::feeds::Item item;
  item.title = std::move(title);
  item.magnet = std::move(magnet);
  item.seeders = static_cast<std::uint64_t>(seeders);
  auto c = *release_from_feed_item(item);
  c.release.quality = quality;
  c.release.video_type = std::move(video);
  c.release.size = size;
  return c;
}
std::vector<std::string> titles(const std::vector<CatalogRelease>& rs) {
  std::vector<std::string> out;
  for (auto& r : rs) out.push_back(r.title);
  return out;
}
// Builds the keys through release_queries and match_key, the same path a search takes. A year or
// season left out is not checked.
MatchRequest request_for(std::string title, std::string original, std::optional<int> year = {},
                         std::optional<int> season = {}) {
  MatchRequest m;
  for (auto& q : release_queries(title, original)) m.query_keys.push_back(match_key(q));
  m.year = year;
  m.season = season;
  return m;
}
}  // namespace

TEST(CatalogMatch, QueriesAndTests) {
  // The original title is asked for first.
  EXPECT_EQ(release_queries("Матрица", "The Matrix"), (V{"The Matrix", "Матрица"}));
  // Both titles have the key "matrix", so one query is left: the original, trimmed but otherwise
  // as written.
  EXPECT_EQ(release_queries("Matrix", " matrix! "), (V{"matrix!"}));
  EXPECT_TRUE(release_queries(" ", "").empty());

  // A film's year may be off by one: with 1999 asked for, 1998 and 2000 fit and 2001 does not. A
  // title without a year is not held against it.
  auto film = request_for("Матрица", "The Matrix", 1999);
  struct Case { std::string title; bool fits; };
  for (const Case& c : std::vector<Case>{
           {"The Matrix (1999) 1080p", true},
           {"Матрица / The Matrix (1998)", true},
           {"The Matrix 2000", true},
           {"The Matrix 2001", false},
           {"The Matrix Reloaded (2003)", false},
           {"The Matrix", true},
       })
    EXPECT_EQ(candidate_fits(cand(c.title, "m"), film), c.fits) << c.title;

  // With a season asked for, the year is where the show began, so a release from 2013 fits a show
  // of 2010, and one from 2008 does not.
  auto series = request_for("Show", "Show", 2010, 3);
  EXPECT_TRUE(candidate_fits(cand("Show S03 2013", "m"), series));
  EXPECT_FALSE(candidate_fits(cand("Show S03 2008", "m"), series));
  // A pack fits when its span contains the season, S01-S03 holding 2. A title that names no season
  // fits too.
  auto second = request_for("Show", "", {}, 2);
  EXPECT_TRUE(candidate_fits(cand("Show S01-S03", "m"), second));
  EXPECT_FALSE(candidate_fits(cand("Show S01", "m"), second));
  EXPECT_TRUE(candidate_fits(cand("Show", "m"), second));
}

TEST(CatalogMatch, DedupAndRank) {
  const std::string h = "abcdefabcdefabcdefabcdefabcdefabcdefabcd";
  std::string upper = h;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::vector<std::vector<Candidate>> lists = {
      {cand("Film - first", "magnet:?xt=urn:btih:" + upper + "&tr=a"), cand("Film - dead 4K", "magnet:?xt=urn:btih:d1", 0, 2160),
       cand("Film - 1080 sdr", "magnet:?xt=urn:btih:s1", 5, 1080, "SDR "), cand("Film - 1080 hdr", "magnet:?xt=urn:btih:h1", 5, 1080, "hdr")},
      {cand("Film - copy", "magnet:?dn=x&xt=urn:btih:" + h), cand("Film - 2160", "magnet:?xt=urn:btih:u1", 1, 2160),
       cand("Film - big", "magnet:?xt=urn:btih:b1", 5, 1080, "hdr", 9), cand("Other", "magnet:?xt=urn:btih:o1")}};
  // "Film - copy" has the same hash as "Film - first" in other letter case, so the earlier one
  // stands for both, and "Other" fails the title test. A release without seeders goes last even at
  // 2160; then quality decides, then hdr, and between the two hdr releases with 5 seeders the
  // larger. The blank video type with 1 seeder still comes before SDR with 5.
  auto ranked = rank_candidates(lists, request_for("Film", ""));
  EXPECT_EQ(titles(ranked), (V{"Film - 2160", "Film - big", "Film - 1080 hdr", "Film - first", "Film - 1080 sdr", "Film - dead 4K"}));
  EXPECT_EQ(magnet_btih_key("magnet:?xt=urn:btih:" + upper + "&x"), h);
  // A magnet without a hash is its own key, lower-cased whole.
  EXPECT_EQ(magnet_btih_key("MAGNET:NOHASH"), "magnet:nohash");

  // The hashes all differ, so only the limit can shorten the list; the check holds while
  // kReleaseLimit is at most 150.
  std::vector<Candidate> many;
  for (int i = 0; i < 150; ++i) many.push_back(cand("Film", "magnet:?xt=urn:btih:" + std::to_string(i)));
  EXPECT_EQ(rank_candidates({many}, request_for("Film", "")).size(), kReleaseLimit);
}

TEST(CatalogUpdate, SimilarTitlesAndPick) {
  EXPECT_TRUE(similar_release_title("Show Name S02E01-08 1080p WEB-DL", "Show Name S02E01-10 1080p WEB-DL"));
  // Even equal titles are refused when they are this short: one common word and a year prove too
  // little.
  EXPECT_FALSE(similar_release_title("Up 2009", "Up 2009"));
  EXPECT_FALSE(similar_release_title("Show Name S02 1080p", "Other Thing Entirely 720p"));

  auto rel = [](std::string title, std::string hash, std::string url, std::int64_t quality, std::string created) {
    CatalogRelease r;
    r.title = std::move(title);
    r.magnet = hash.empty() ? "" : "magnet:?xt=urn:btih:" + hash;
    r.torrent = "t";
    r.url = std::move(url);
    r.quality = quality;
    r.created = std::move(created);
    return r;
  };
  KnownRelease known{"https://t/page/1", "AAAA", "Show Name S02E01-08 1080p WEB-DL", 1080};
  // The same page with the known hash is passed over; another hash there wins whatever it is.
  std::vector<CatalogRelease> same_page = {rel("x", "aaaa", "https://t/page/1", 1080, ""),
                                           rel("Anything", "bbbb", "https://t/page/1", 480, "")};
  EXPECT_EQ(pick_update(same_page, known)->title, "Anything");
  // c1 and c2 are left to choose from, and c2 has the later date. The others are later still but
  // fall out: c3 has another quality, the fourth no magnet hash, and the last the known hash,
  // compared without regard to case.
  std::vector<CatalogRelease> newer = {
      rel("Show Name S02E01-10 1080p WEB-DL", "c1", "https://t/2", 1080, "2024-05-01T10:00:00Z"),
      rel("Show Name S02E01-11 1080p WEB-DL", "c2", "https://t/3", 1080, "2024-05-03T08:00:00Z"),
      rel("Show Name S02E01-12 720p WEB-DL", "c3", "https://t/4", 720, "2025-01-01T00:00:00Z"),
      rel("Show Name S02E01-13 1080p WEB-DL", "", "https://t/5", 1080, "2026-01-01T00:00:00Z"),
      rel("Show Name S02E01-08 1080p WEB-DL", "aaaa", "https://t/6", 1080, "2027-01-01T00:00:00Z")};
  EXPECT_EQ(pick_update(newer, known)->magnet, "magnet:?xt=urn:btih:c2");
  std::vector<CatalogRelease> undated = {rel("Show Name S02E01-10 1080p WEB-DL", "d1", "https://t/2", 1080, ""),
                                         rel("Show Name S02E01-11 1080p WEB-DL", "d2", "https://t/3", 1080, "")};
  // Without dates the first in the list wins.
  EXPECT_EQ(pick_update(undated, known)->magnet, "magnet:?xt=urn:btih:d1");
  // With a known quality of 0 nothing can match it, and no entry here shares the known page, so
  // there is no update.
  known.quality = 0;
  EXPECT_FALSE(pick_update(newer, known));
}
