/*
 * Turns indexer items into candidates: a release to show, plus the names and years that the
 * matcher compares. A feed item has little beyond its title, so release_from_feed_item runs the
 * title readers over it for names, years, quality, video type and seasons; an indexer row brings
 * these as fields and is copied over. The readers split the title with title_tokens and judge one
 * word at a time with the small word tests, which expect lower case. They keep no state, and a
 * title that tells nothing gives an empty or zero result, not an error.
 */
#include "src/catalog/releases.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/text/text.h"
#include "src/catalog/text.h"

namespace hv::catalog {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits only, without overflow.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Words that can end a name. They are compared whole, so a new entry must be a single lower-case
// token, and the array size must grow with it.
constexpr std::array<std::string_view, 31> kNoise = {
    "4k", "uhd", "web", "blu", "dvd", "avc", "hdtv", "x264", "x265", "h264", "h265",
    "hevc", "webdl", "bdrip", "remux", "hdrip", "webrip", "bluray", "dvdrip", "bdremux", "hdtvrip",
    "webdlrip", "season", "seasons", "complete", "сезон", "серии", "серия", "сезоны", "сезона", "сезонов"};

// These stand in kNoise as well, so a season word both ends a name and starts the search for a
// season number.
constexpr std::array<std::string_view, 6> kSeasonWords = {"season", "seasons", "сезон", "сезоны", "сезона", "сезонов"};

bool is_season_word(std::string_view w) {
  return std::find(kSeasonWords.begin(), kSeasonWords.end(), w) != kSeasonWords.end();
}

bool dash_separator(std::string_view sep) {
  return sep.find('-') != std::string_view::npos || sep.find("\xE2\x80\x93") != std::string_view::npos;
}

void add_name(std::vector<std::string>& names, const std::string& text) {
  if (text.empty()) return;
  if (std::find(names.begin(), names.end(), text) != names.end()) return;
  names.push_back(text);
}

// Collects growing beginnings of the piece, one before each noise word and one at the end, because
// a noise word may belong to the title: "Blade Runner 2049" gives "blade runner" and "blade runner
// 2049". The matcher then needs just one of them to be right.
void names_of_piece(std::string_view raw, std::vector<std::string>& names) {
  std::string piece(trim(raw));
  // A piece without spaces is taken to use dots or underscores in their place; once there is a
  // space, dots stay as they are.
  if (piece.find(' ') == std::string::npos)
    std::replace_if(piece.begin(), piece.end(), [](char c) { return c == '.' || c == '_'; }, ' ');
  auto tokens = title_tokens(piece);
  std::string current;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    // The first word never ends a name, so a title that starts with a year, such as "1917 2019",
    // still gives "1917".
    if (i > 0) {
      if (is_noise_word(t.word)) add_name(names, current);
      if (t.separator.find(" - ") != std::string::npos || t.separator.find(" \xE2\x80\x93 ") != std::string::npos)
        add_name(names, current);
    }
    if (!current.empty()) current += ' ';
    current += t.word;
  }
  add_name(names, current);
}

}  // namespace

// Only the listed heights count: 1080p and 1080i give 1080, 1081p gives nothing.
std::optional<std::int32_t> resolution_value(std::string_view w) {
  if (w.size() < 2 || (w.back() != 'p' && w.back() != 'i')) return std::nullopt;
  auto v = decimal(w.substr(0, w.size() - 1));
  if (!v) return std::nullopt;
  for (std::int32_t r : {360, 480, 540, 576, 720, 1080, 1440, 2160, 4320})
    if (*v == static_cast<std::uint64_t>(r)) return r;
  return std::nullopt;
}

// Takes "s", one or two digits and, if more follows, "e" with digits to the end: s2 and s02e05
// both give 2. A third digit (s123), a bare "e" (s01e) and season zero (s00) give nothing.
std::optional<std::int32_t> season_token(std::string_view w) {
  if (w.size() < 2 || w[0] != 's') return std::nullopt;
  std::size_t i = 1;
  while (i < w.size() && i <= 2 && w[i] >= '0' && w[i] <= '9') ++i;
  std::size_t digits = i - 1;
  if (digits == 0 || (i < w.size() && w[i] >= '0' && w[i] <= '9')) return std::nullopt;
  if (i < w.size()) {
    if (w[i] != 'e' || !all_digits(w.substr(i + 1))) return std::nullopt;
  }
  std::int32_t s = 0;
  for (std::size_t k = 1; k <= digits; ++k) s = s * 10 + (w[k] - '0');
  if (s <= 0) return std::nullopt;
  return s;
}

std::optional<std::int32_t> short_number(std::string_view w) {
  if (w.empty() || w.size() > 2 || !all_digits(w)) return std::nullopt;
  std::int32_t v = 0;
  for (char c : w) v = v * 10 + (c - '0');
  if (v < 1 || v > 99) return std::nullopt;
  return v;
}

bool year_word(std::string_view w) {
  if (w.size() != 4 || !all_digits(w)) return false;
  int v = (w[0] - '0') * 1000 + (w[1] - '0') * 100 + (w[2] - '0') * 10 + (w[3] - '0');
  return v >= 1900 && v <= 2100;
}

bool is_noise_word(std::string_view w) {
  return year_word(w) || resolution_value(w) || season_token(w) ||
         std::find(kNoise.begin(), kNoise.end(), w) != kNoise.end();
}

std::vector<std::string> title_names(std::string_view title) {
  std::string_view t = trim(title);
  // Leading tags go first, since the cut below would otherwise stop at their bracket and leave no
  // name. "[Tag] First / Second (2010)" becomes "First / Second" and gives two names. A bracket
  // that is never closed stays and does leave none.
  while (!t.empty() && t.front() == '[') {
    auto close = t.find(']');
    if (close == std::string_view::npos) break;
    t = trim(t.substr(close + 1));  // what follows the tag, without leading white space
    if (t.empty()) break;
  }
  auto cut = t.find_first_of("(|[");
  if (cut != std::string_view::npos) t = t.substr(0, cut);
  std::vector<std::string> names;
  std::size_t from = 0;
  for (;;) {
    // The slash must have spaces around it, so a slash inside a word doesn't split the name.
    auto at = t.find(" / ", from);
    names_of_piece(t.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from), names);
    if (at == std::string_view::npos) break;
    from = at + 3;
  }
  return names;
}

std::vector<std::int32_t> title_years(std::string_view title) {
  std::vector<std::int32_t> out;
  // Reads the whole title, so a year that is part of the name is listed beside the release year.
  // year_word has checked for four digits, so decimal can't come back empty.
  for (const Token& t : title_tokens(title))
    if (year_word(t.word)) out.push_back(static_cast<std::int32_t>(*decimal(t.word)));
  return out;
}

std::int64_t title_quality(std::string_view title) {
  std::int64_t best = 0;
  bool uhd = false;
  for (const Token& t : title_tokens(title)) {
    if (auto r = resolution_value(t.word)) best = std::max<std::int64_t>(best, *r);
    if (t.word == "uhd" || t.word == "4k") uhd = true;
  }
  // The words uhd and 4k count only when no height is given: "4K 1080p" is 1080, "4K" alone 2160.
  // Zero means unknown.
  if (best == 0 && uhd) return 2160;
  return best;
}

std::string title_video_type(std::string_view title) {
  auto tokens = title_tokens(title);
  bool hdr = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& w = tokens[i].word;
    // Dolby Vision returns at once while HDR is only remembered, so a title with both is dv in
    // either order.
    if (w == "dv" || w == "dovi") return "dv";
    if (w == "dolby" && i + 1 < tokens.size() && tokens[i + 1].word == "vision") return "dv";
    if (w == "hdr10plus" || w == "hdr10" || w == "hdr" || w == "hlg") hdr = true;
  }
  return hdr ? "hdr" : "";
}

// Reads s01, "season 2" and "2 season" forms and opens ranges. The separator of a token is the
// text before it, so a dash there links it to the previous token. The anchor is the token with the
// start number, from which a range can run on.
std::vector<std::int32_t> title_seasons(std::string_view title) {
  auto t = title_tokens(title);
  std::vector<std::int32_t> out;
  const std::size_t n = t.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<std::int32_t> start;
    std::size_t anchor = i;
    if (auto s = season_token(t[i].word)) {
      start = s;
    } else if (is_season_word(t[i].word)) {
      if (i + 1 < n && short_number(t[i + 1].word)) {
        start = short_number(t[i + 1].word);
        anchor = i + 1;
      } else if (i >= 1 && short_number(t[i - 1].word)) {
        start = short_number(t[i - 1].word);
        // A range before the word: in "1-3 season" the start is 3, and this adds 1 and 2.
        if (i >= 2 && dash_separator(t[i - 1].separator)) {
          if (auto a = short_number(t[i - 2].word); a && *a <= *start)
            for (std::int32_t k = *a; k < *start; ++k) out.push_back(k);
        }
      }
    }
    if (!start) continue;
    std::int32_t end = *start;
    if (anchor + 1 < n && dash_separator(t[anchor + 1].separator)) {
      const std::string& w = t[anchor + 1].word;
      std::optional<std::int32_t> e = season_token(w);
      if (!e) e = short_number(w);
      // A range after the number: s01-s03 gives 1 to 3. An end more than 40 above the start is
      // ignored, so s01-45 gives just 1.
      if (e && *e > *start && *e - *start <= 40) end = *e;
    }
    for (std::int32_t k = *start; k <= end; ++k) out.push_back(k);
  }
  // Both ends of s01-s03 are read as seasons, so 3 comes up twice; unique removes only neighbours
  // and needs the sort.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string utc_stamp(std::int64_t seconds) {
  // Days from the civil calendar, valid for every 64-bit second count we meet.
  std::int64_t days = seconds / 86400, rem = seconds % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: -1 becomes day -1 with
  // 86399 seconds, the last second of 1969.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Moves day zero to 1 March of year 0. With years starting in March the leap day falls at the
  // end, and each era of 400 years has 146097 days.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year:
  // second 0 gives year 1969 and month 1 here, hence 1970.
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  return buf;
}

namespace {
// Counts from the feed are unsigned; the release keeps signed ones.
std::int64_t clamp_count(const std::optional<std::uint64_t>& v) {
  // A count too large for the signed type stops at its maximum instead of turning negative, which
  // release_order would take for no seeders.
  if (!v) return 0;
  return *v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(*v);
}
}  // namespace

std::optional<Candidate> release_from_feed_item(const hv::feeds::Item& item) {
  Candidate c;
  auto& r = c.release;
  if (item.info_hash) {
    // The info hash decides. A magnet that doesn't contain it is replaced by a bare one built from
    // the hash, so magnet_btih_key later yields that same hash.
    if (item.magnet && hv::text::ascii_lower(*item.magnet).find(hv::text::ascii_lower(*item.info_hash)) != std::string::npos)
      r.magnet = *item.magnet;
    else
      r.magnet = "magnet:?xt=urn:btih:" + *item.info_hash;
  } else if (item.magnet) {
    r.magnet = *item.magnet;
  }
  r.torrent = item.torrent_url.value_or("");
  if (r.magnet.empty() && r.torrent.empty()) return std::nullopt;
  r.title = item.title;
  r.tracker = item.indexer.value_or("");
  r.url = item.page_url.value_or("");
  r.size = item.size.value_or(0);
  r.seeders = clamp_count(item.seeders);
  r.peers = clamp_count(item.peers);
  r.quality = title_quality(item.title);
  r.video_type = title_video_type(item.title);
  r.seasons = title_seasons(item.title);
  if (item.published) r.created = utc_stamp(*item.published);
  c.names = title_names(item.title);
  c.years = title_years(item.title);
  // Joins the years from the title rather than replacing them; candidate_fits is content with any
  // one.
  if (item.year) c.years.push_back(*item.year);
  return c;
}

Candidate release_from_indexer_row(const hv::records::IndexerRow& row) {
  Candidate c;
  auto& r = c.release;
  r.title = row.title;
  r.tracker = row.tracker;
  r.url = row.url;
  r.magnet = row.magnet;
  r.created = row.create_time;
  r.video_type = row.videotype;
  r.voices = row.voices;
  r.seasons = row.seasons;
  r.size = row.size;
  r.seeders = row.sid;
  r.peers = row.pir;
  r.quality = row.quality;
  c.names = {row.name, row.originalname};
  // Zero or less means no year, and the empty list makes candidate_fits skip its year test.
  if (row.relased > 0) c.years.push_back(row.relased);
  return c;
}

}  // namespace hv::catalog
