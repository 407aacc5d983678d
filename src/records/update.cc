/*
 * Maps the update and announcement records to and from JSON, and decides whether one announcement
 * entry applies to a given context. The record tables near the top drive the codecs defined at the
 * bottom, and the read and write functions go through those codecs. The matcher takes an entry as
 * raw JSON, tests its rules in turn and stops at the first that fails. It leans on the version and
 * time parsers, which answer unusable text with an empty optional. Nothing here keeps state
 * between calls.
 */
#include "src/records/update.h"

#include <nlohmann/json.hpp>

#include "base/json/record.h"

namespace hv::records {
namespace {

using json::defaulted;
using json::field;
using json::record;

// The quoted string is the key in the JSON text and may differ from the member's name, as in_place
// and inPlace do. Renaming a member leaves the format alone; changing the string changes it.
constexpr auto kUpdateOffer = record<UpdateOffer>(
    "UpdateOffer", field<&UpdateOffer::version>("version"), field<&UpdateOffer::body>("body"),
    field<&UpdateOffer::in_place>("inPlace"));

constexpr auto kStagedUpdate = record<StagedUpdate>(
    "StagedUpdate", field<&StagedUpdate::mode>("mode"),
    field<&StagedUpdate::version>("version"), field<&StagedUpdate::files>("files"),
    field<&StagedUpdate::reason>("reason"));

constexpr auto kEntry = record<Entry>("Entry", field<&Entry::path>("path"),
                                      field<&Entry::size>("size"),
                                      field<&Entry::sha256>("sha256"));

constexpr auto kManifest = record<Manifest>("Manifest", field<&Manifest::version>("version"),
                                            field<&Manifest::root>("root"),
                                            field<&Manifest::files>("files"));

constexpr auto kState = record<State>("State", defaulted<&State::serials>("serials"),
                                      defaulted<&State::draw>("draw"),
                                      defaulted<&State::cached_from>("cached_from"));

constexpr auto kKeyFile = record<KeyFile>("KeyFile", field<&KeyFile::live>("live"),
                                          field<&KeyFile::test>("test"));

constexpr auto kAnnounceView = record<AnnounceView>(
    "AnnounceView", field<&AnnounceView::serial>("serial"), field<&AnnounceView::base>("base"),
    field<&AnnounceView::entries>("entries"), field<&AnnounceView::dev_origin>("devOrigin"),
    field<&AnnounceView::refused>("refused"));

using Json = nlohmann::json;

// Compares against '0' and '9' directly, so the locale plays no part, and a sign, a space or an
// empty string fails.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A non-empty run of decimal digits that fits 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!is_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With v =
    // 1844674407370955161, a next digit of 5 still fits and gives UINT64_MAX, while a 6 is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Reads exactly n digits starting at `at`, and gives -1 if one is missing or not a digit. Callers
// ask for at most four, so the int cannot overflow.
int digits_at(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the year before, which puts the leap day at
  // the end of the counted year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
  // era -1 and year 399 of that era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The pointer refers into `obj`, so it is good only while that object lives unchanged. A null
// pointer means the key is absent, which callers treat differently from a value of the wrong type.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Matches case and all, and passes over elements that are not strings. Anything but an array holds
// nothing.
bool list_has_text(const Json& list, std::string_view want) {
  if (!list.is_array()) return false;
  for (const Json& e : list) {
    if (e.is_string() && e.get_ref<const std::string&>() == want) return true;
  }
  return false;
}

}  // namespace

std::optional<AnnounceVersion> announce_version_parse(std::string_view text) {
  // Build metadata goes first, so a dash inside it is not taken for the start of a pre-release:
  // "1.52.0+a-b" leaves "1.52.0".
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view core = text;
  std::optional<std::string_view> pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
  }
  AnnounceVersion v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    std::string_view part = i < 2 ? core.substr(0, dot) : core;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    auto n = parse_u64(part);
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (i < 2) core.remove_prefix(dot + 1);
  }
  if (pre) {
    std::string_view rest = *pre;
    while (true) {
      auto dot = rest.find('.');
      std::string_view id = rest.substr(0, dot);
      v.pre.emplace_back(id);  // empty identifiers are kept
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  return v;
}

// Works down from the major number to the pre-release identifiers and returns at the first
// difference, as -1 or 1.
int announce_version_cmp(const AnnounceVersion& a, const AnnounceVersion& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A version without a pre-release ranks above the same numbers with one: 1.52.0 against
  // 1.52.0-beta.2 compares true with false and gives 1. Two plain versions give 0.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    auto na = parse_u64(a.pre[i]);
    auto nb = parse_u64(b.pre[i]);
    int c;
    // Numbers compare by value, so beta.2 comes before beta.10, which a text comparison would
    // reverse.
    if (na && nb) {
      c = cmp(*na, *nb);
    } else if (na || nb) {
      c = na ? -1 : 1;  // numeric identifiers rank lower
    } else {
      c = a.pre[i].compare(b.pre[i]);
      c = cmp(c, 0);
    }
    if (c) return c;
  }
  // All shared identifiers were equal, so the longer list ranks higher: beta comes before beta.2.
  return cmp(a.pre.size(), b.pre.size());
}

std::optional<std::int64_t> announce_rule_time(std::string_view s) {
  // The shortest accepted form, such as "1970-01-01T00:00:00Z", has 20 characters. This also makes
  // the look at s[0] below valid.
  if (s.size() < 20) return std::nullopt;
  std::size_t at = 0;
  std::int64_t year;
  if (s[0] == '+' || s[0] == '-') {
    int y = digits_at(s, 1, 3);
    if (y < 0) return std::nullopt;
    year = s[0] == '-' ? -y : y;
    at = 4;
  } else {
    int y = digits_at(s, 0, 4);
    if (y < 0) return std::nullopt;
    year = y;
    at = 4;
  }
  auto expect = [&](char c) { return at < s.size() && s[at++] == c; };
  // Steps forward even when the digits are bad. The -1 it then returns is caught by the range
  // checks that follow, so each result must be tested before use.
  auto two = [&]() {
    int v = digits_at(s, at, 2);
    at += 2;
    return v;
  };
  if (!expect('-')) return std::nullopt;
  int month = two();
  if (!expect('-')) return std::nullopt;
  int day = two();
  if (at >= s.size() || (s[at] != 'T' && s[at] != 't' && s[at] != ' ')) return std::nullopt;
  ++at;
  int hour = two();
  if (!expect(':')) return std::nullopt;
  int minute = two();
  if (!expect(':')) return std::nullopt;
  int second = two();
  // The lower bounds also catch the -1 of an unreadable field. Second 60 is let through for leap
  // seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  if (at < s.size() && s[at] == '.') {
    // Fractional digits are checked and then dropped, so the result is in whole seconds; a dot
    // with no digit after it is refused.
    ++at;
    std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int sign = s[at] == '-' ? -1 : 1;
    ++at;
    int oh = two();
    if (!expect(':')) return std::nullopt;
    int om = two();
    if (oh < 0 || om < 0) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: "1970-01-01T02:00:00+02:00" gives 7200 - 7200 = 0.
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second - offset;
}

// Each check can only reject, and an entry is shown when it gets through them all. The "id" and
// "player" members are required; the other rules narrow the audience when present and let everyone
// through when absent.
bool announce_entry_matches(const Json& entry, const AnnounceContext& ctx) {
  if (!entry.is_object()) return false;
  const Json* id = member(entry, "id");
  if (!id || !id->is_string()) return false;
  const std::string& ids = id->get_ref<const std::string&>();
  if (ids.empty() || ids.size() > 64) return false;
  for (char c : ids) {
    if (!(c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  const Json* rules = member(entry, "for");
  if (!rules || !rules->is_object() || rules->empty()) return false;

  const Json* player = member(*rules, "player");
  if (!player || !list_has_text(*player, ctx.player)) return false;

  if (const Json* p = member(*rules, "platform"); p && !list_has_text(*p, ctx.platform)) {
    return false;
  }

  // A program version that does not parse counts as 0.0.0, so a minVersion of 1.0.0 then hides the
  // entry.
  AnnounceVersion own = announce_version_parse(ctx.version).value_or(AnnounceVersion{});
  auto version_rule = [&](const char* key, int failing_sign) {
    const Json* v = member(*rules, key);
    if (!v) return true;
    if (!v->is_string()) return false;
    auto bound = announce_version_parse(v->get_ref<const std::string&>());
    if (!bound) return false;
    int c = announce_version_cmp(own, *bound);
    // Both bounds are inclusive: a program at 1.52.0 passes a minVersion and a maxVersion of
    // 1.52.0.
    return failing_sign < 0 ? c >= 0 : c <= 0;
  };
  if (!version_rule("minVersion", -1)) return false;
  if (!version_rule("maxVersion", 1)) return false;

  // An absent time leaves `out` empty and passes; one that is present but unreadable fails, so a
  // bad date hides the entry rather than lifting the limit.
  auto time_of = [&](const char* key, std::optional<std::int64_t>& out) {
    const Json* v = member(*rules, key);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = announce_rule_time(v->get_ref<const std::string&>());
    return out.has_value();
  };
  std::optional<std::int64_t> from, until;
  if (!time_of("from", from)) return false;
  if (from && ctx.now < *from) return false;
  if (!time_of("until", until)) return false;
  // The window includes its start and excludes its end, so with "until" equal to the next entry's
  // "from" the two do not overlap.
  if (until && ctx.now >= *until) return false;

  if (const Json* r = member(*rules, "rollout")) {
    if (!r->is_number()) return false;
    double share = r->get<double>();
    // Written as a negated range so that a NaN would fail too.
    if (!(share >= 0 && share <= 100)) return false;
    // A draw of 24.9 passes a share of 25 and a draw of 25 does not. As draws stay below 100, a
    // share of 100 admits everyone and 0 admits nobody.
    if (ctx.draw >= share) return false;
  }

  if (const Json* n = member(*rules, "notIfInstalled")) {
    // A name other than this one hides the entry, since there is no way here to tell whether that
    // program is installed.
    if (!n->is_string() || n->get_ref<const std::string&>() != "halvane2") return false;
    if (ctx.halvane2_installed) return false;
  }
  return true;
}

json::Result<Manifest> read_manifest(std::string_view bytes) {
  return json::from_text<Manifest>(bytes);
}

json::Result<State> read_state(std::string_view bytes) { return json::from_text<State>(bytes); }

std::string write_state(const State& s) { return json::to_json_text(s); }

json::Result<KeyFile> read_key_file(std::string_view text) {
  return json::from_text<KeyFile>(text);
}

}  // namespace hv::records

using namespace hv::records;

// These must stay in this source file because the tables they name have internal linkage. The kind
// of codec has to agree with the declaration in the header; State is both read and written.
HV_JSON_DEFINE_WRITE_CODEC(UpdateOffer, kUpdateOffer)
HV_JSON_DEFINE_WRITE_CODEC(StagedUpdate, kStagedUpdate)
HV_JSON_DEFINE_READ_CODEC(Entry, kEntry)
HV_JSON_DEFINE_READ_CODEC(Manifest, kManifest)
HV_JSON_DEFINE_CODEC(State, kState)
HV_JSON_DEFINE_READ_CODEC(KeyFile, kKeyFile)
HV_JSON_DEFINE_WRITE_CODEC(AnnounceView, kAnnounceView)
