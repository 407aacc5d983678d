/*
 * Pins the text forms of the update records and the rules that decide whether an announcement
 * entry is shown. The record tests compare written text, or run inputs through read_both with a
 * summary or the record's own writer. The rule tests go from the parts to the whole: version order
 * and time parsing first, then entry matching, whose version and time bounds are consistent with
 * those results.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/records/update.h"
#include "tests/src/records/read_both.h"

namespace {

using hv::json::to_json_text;
using hv::test::Case;
using hv::test::read_both;
using namespace hv::records;
using Json = nlohmann::json;

TEST(UpdateRecords, Writers) {
  // An empty optional is written as a bare null, not as an empty object.
  EXPECT_EQ(to_json_text(std::optional<UpdateOffer>()), "null");
  EXPECT_EQ(to_json_text(UpdateOffer{"1.53.0", std::nullopt, true}),
            R"({"version":"1.53.0","body":null,"inPlace":true})");
  EXPECT_EQ(to_json_text(StagedUpdate{"download", std::nullopt, 0, "no payload"}),
            R"({"mode":"download","version":null,"files":0,"reason":"no payload"})");
  AnnounceView view;
  view.serial = 7;
  view.base = "https://a/feed.json";
  // The entry is parsed before it is stored, so its members come out sorted by byte value: "Z"
  // goes before "a" and "id", and "B" before "b". The number 1.0 stays a floating point number and
  // does not shrink to 1.
  view.entries.push_back(hv::json::Raw::from(Json::parse(R"({"id":"x","Z":1,"a":{"b":2,"B":1.0}})")));
  EXPECT_EQ(to_json_text(view),
            R"({"serial":7,"base":"https://a/feed.json","entries":[{"Z":1,"a":{"B":1.0,"b":2},"id":"x"}],"devOrigin":null,"refused":false})");
  EXPECT_EQ(to_json_text(AnnounceView{0, "", {}, std::nullopt, true}),
            R"({"serial":0,"base":"","entries":[],"devOrigin":null,"refused":true})");
}

// The three records differ in what may be left out: a manifest and a key file need their fields,
// while a state can be read from nothing but an empty map or array.
TEST(UpdateRecords, Readers) {
  // Files are appended as path:size in list order, so one file a of size 3 gives "1.53.0 halvane
  // a:3".
  auto manifest = [](const Manifest& m) {
    std::string s = m.version + " " + m.root;
    for (const auto& e : m.files) s += " " + e.path + ":" + std::to_string(e.size);
    return s;
  };
  Case manifests[] = {
      {R"({"version":"1.53.0","root":"halvane","files":[{"path":"a","size":3,"sha256":"00"}]})", "1.53.0 halvane a:3"},
      {R"({"version":"1","root":"r","files":[["b",4,"x"]]})", "1 r b:4"},
      {R"({"version":"1","root":"r"})", "missing field `files`"},
      {R"({"version":"1","root":"r","files":[{"path":"a","sha256":"x"}]})", "missing field `size`"},
      {R"({"version":"1","root":"r","files":[{"path":"a","size":-1,"sha256":"x"}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"version":"1","root":"r","files":[{"path":"a","size":1.5,"sha256":"x"}]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"version":"1","root":"r","files":["a"]})", R"(invalid type: string "a", expected struct Entry)"},
      {R"({"version":"1","root":"r","files":[["a",1]]})", "invalid length 2, expected struct Entry with 3 elements"},
      {"[]", "invalid length 0, expected struct Manifest with 3 elements"},
      {"1", "invalid type: integer `1`, expected struct Manifest"},
  };
  for (const auto& c : manifests) EXPECT_EQ(read_both<Manifest>(c.in, manifest), c.want) << c.in;

  // An integer draw of 12 is widened and written back as 12.0, but a serial of 1.0 is refused
  // rather than narrowed. Serials come out sorted by name, whatever order they were read in.
  Case states[] = {
      {"{}", R"({"serials":{},"draw":null,"cached_from":null})"},
      {R"([{"a":3},12])", R"({"serials":{"a":3},"draw":12.0,"cached_from":null})"},
      {R"({"serials":{"b":1,"a":2},"draw":49.5,"cached_from":"https://f"})", R"({"serials":{"a":2,"b":1},"draw":49.5,"cached_from":"https://f"})"},
      {R"({"serials":{"a":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"serials":{"a":1.0}})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"serials":[]})", "invalid type: sequence, expected a map"},
      {R"({"draw":"1"})", R"(invalid type: string "1", expected f64)"},
      {"[]", R"({"serials":{},"draw":null,"cached_from":null})"},
      {"null", "invalid type: null, expected struct State"},
  };
  // No summary is passed, so the record's own writer is used and the expected text pins both
  // reading and writing.
  for (const auto& c : states) EXPECT_EQ(read_both<State>(c.in), c.want) << c.in;
  EXPECT_EQ(write_state(*read_state("{}")), R"({"serials":{},"draw":null,"cached_from":null})");

  // Only the number of live keys is shown, so this one is enough to tell a list of one from an
  // empty list.
  auto keys = [](const KeyFile& k) { return std::to_string(k.live.size()) + " " + k.test; };
  Case keyfiles[] = {
      {R"({"live":["k1"],"test":"k2"})", "1 k2"},
      {R"({"live":["k1"]})", "missing field `test`"},
      {R"({"test":"k2"})", "missing field `live`"},
      {R"([["a","b"]])", "invalid length 1, expected struct KeyFile with 2 elements"},
  };
  for (const auto& c : keyfiles) EXPECT_EQ(read_both<KeyFile>(c.in, keys), c.want) << c.in;
  // The repeat is an error even though both lists are empty and equal.
  EXPECT_EQ(read_key_file(R"({"live":[],"live":[],"test":""})").error(), "duplicate field `live`");
}

// Order follows semantic versioning: a pre-release is below its release, build text is ignored,
// and numeric identifiers compare as numbers, so beta.2 is below beta.11. A numeric identifier
// ranks below any other kind. That is why "a..b" is above "a.0.b": its empty second identifier
// counts as non-numeric and beats 0.
TEST(AnnounceRules, Versions) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.52.0", "1.52.0", 0},        {"1.52.0", "1.52.1", -1},
      {"1.52.0", "1.52.0-beta", 1},   {"1.52.0+build5", "1.52.0", 0},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"2.0.0", "10.0.0", -1},        {"1.0.0-A", "1.0.0-a", -1},
      // Empty pre-release identifiers are kept, as non-numeric ones.
      {"1.52.0-", "1.52.0", -1},      {"1.52.0-", "1.52.0-a", -1},
      {"1.52.0-a..b", "1.52.0-a.0.b", 1},
  };
  for (const auto& c : cases) {
    auto a = announce_version_parse(c.a);
    auto b = announce_version_parse(c.b);
    // Both must parse before they are dereferenced, and the texts are printed because the loop
    // gives no other hint of the failing pair.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(announce_version_cmp(*a, *b), c.want) << c.a << " " << c.b;
    // Swapping the sides must flip the sign. The comparison is exact, so the function has to
    // return -1, 0 or 1 and not just any negative or positive number.
    EXPECT_EQ(announce_version_cmp(*b, *a), -c.want) << c.a << " " << c.b;
  }
  // Exactly three numeric parts are needed. 18446744073709551616 is one more than an unsigned
  // 64-bit integer can hold and must fail, not wrap to 0.
  for (const char* bad : {"1.52", "1.52.0.1", "", "1..0", "a.b.c", "1.2.x",
                          "18446744073709551616.0.0", "-1.0.0"}) {
    EXPECT_FALSE(announce_version_parse(bad)) << bad;
  }
}

// The result is in whole seconds since 1970 in UTC: fractions are dropped and the offset is
// subtracted, so 14:30:15+02:00 and 10:00:15-02:30 both mean 12:30:15. A zone is required. Second
// 60 is accepted and runs into the next minute, which takes the last minute of 1969 to exactly 0;
// second 61 is refused.
TEST(AnnounceRules, Times) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:30:15Z", 1709209815},
      {"2024-02-29t12:30:15.123z", 1709209815},
      {"2024-02-29 14:30:15+02:00", 1709209815},
      {"2024-02-29T10:00:15-02:30", 1709209815},
      {"1969-12-31T23:59:60Z", 0},
      {"2024-02-29", std::nullopt},
      {"2024-02-29T12:30:15", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-01-00T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:61Z", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00Zx", std::nullopt},
      {"2024-01-01X00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(announce_rule_time(c.text), c.want) << c.text;
}

TEST(AnnounceRules, EntryMatches) {
  // The time equals 2024-02-29T12:30:15Z and the draw is 49.9, so the cases below can sit right on
  // the limits.
  AnnounceContext ctx{"1.52.0", "v1", "linux", 1709209815, 49.9, false};
  // The context is captured by reference, so changes made to it further down affect later calls.
  // The default id is a valid one, which leaves the rules to decide.
  auto shows = [&](const std::string& rules, const char* id = "news-1") {
    Json e = Json::object();
    e["id"] = id;
    e["for"] = Json::parse(rules);
    return announce_entry_matches(e, ctx);
  };
  struct Case {
    const char* rules;
    bool want;
  } cases[] = {
      {R"({"player":["v1"]})", true},
      {"{}", false},
      {R"({"player":"v1"})", false},
      {R"({"player":[1,"v1"]})", true},
      {R"({"player":["v2"]})", false},
      {R"({"player":["v1"],"platform":[]})", false},
      {R"({"player":["v1"],"platform":["windows","linux"]})", true},
      {R"({"player":["v1"],"platform":"linux"})", false},
      {R"({"player":["v1"],"minVersion":"1.52.0"})", true},
      {R"({"player":["v1"],"minVersion":"1.52.1"})", false},
      {R"({"player":["v1"],"minVersion":"1.52"})", false},
      {R"({"player":["v1"],"minVersion":"1.52.0-beta"})", true},
      {R"({"player":["v1"],"minVersion":null})", false},
      {R"({"player":["v1"],"maxVersion":"1.52.0-beta"})", false},
      {R"({"player":["v1"],"maxVersion":"1.52.0+build5"})", true},
      {R"({"player":["v1"],"from":"2024-02-29T12:30:15Z"})", true},
      {R"({"player":["v1"],"from":"2024-02-29T12:30:16Z"})", false},
      {R"({"player":["v1"],"until":"2024-02-29T12:30:15Z"})", false},
      {R"({"player":["v1"],"until":"2024-02-29T12:30:16Z"})", true},
      {R"({"player":["v1"],"from":"2024-02-29"})", false},
      {R"({"player":["v1"],"rollout":0})", false},
      {R"({"player":["v1"],"rollout":100})", true},
      {R"({"player":["v1"],"rollout":50})", true},
      {R"({"player":["v1"],"rollout":49.9})", false},
      {R"({"player":["v1"],"rollout":100.5})", false},
      {R"({"player":["v1"],"rollout":-1})", false},
      {R"({"player":["v1"],"rollout":"50"})", false},
      {R"({"player":["v1"],"notIfInstalled":"halvane2"})", true},
      {R"({"player":["v1"],"notIfInstalled":"Halvane2"})", false},
      {R"({"player":["v1"],"other":1})", true},
  };
  // A known rule with a malformed value hides the entry, while an unknown rule is ignored; player
  // is required. Version bounds are inclusive, from includes its own second and until excludes it.
  // The draw must be strictly below rollout, so 50 shows the entry and 49.9 does not, and values
  // outside 0 to 100 hide it.
  for (const auto& c : cases) EXPECT_EQ(shows(c.rules), c.want) << c.rules;

  ctx.halvane2_installed = true;
  EXPECT_FALSE(shows(R"({"player":["v1"],"notIfInstalled":"halvane2"})"));
  // Put back so that only the version differs in the next two checks.
  ctx.halvane2_installed = false;
  ctx.version = "garbage";  // counts as 0.0.0
  // The two bounds enclose the fallback: 0.0.0 still satisfies this maximum but falls short of a
  // minimum of 0.0.1.
  EXPECT_TRUE(shows(R"({"player":["v1"],"maxVersion":"0.0.0"})"));
  EXPECT_FALSE(shows(R"({"player":["v1"],"minVersion":"0.0.1"})"));

  const std::string ok = R"({"player":["v1"]})";
  // 64 characters is the longest id accepted. The version is still unparseable here, but these
  // rules set no version bound, so only the id matters.
  EXPECT_TRUE(shows(ok, std::string(64, 'a').c_str()));
  // One character too many, an empty id, a capital letter, an underscore and a non-ASCII letter
  // each hide the entry.
  for (std::string bad : {std::string(65, 'a'), std::string(), std::string("News"), std::string("a_b"),
                          std::string("\xc3\xa9")}) {
    EXPECT_FALSE(shows(ok, bad.c_str())) << bad;
  }
  // A missing or non-string id, rules that are not an object, and an entry that is not an object
  // must all give false rather than throw.
  EXPECT_FALSE(announce_entry_matches(Json::parse(R"({"for":{"player":["v1"]}})"), ctx));
  EXPECT_FALSE(announce_entry_matches(Json::parse(R"({"id":5,"for":{"player":["v1"]}})"), ctx));
  EXPECT_FALSE(announce_entry_matches(Json::parse(R"({"id":"a","for":[1]})"), ctx));
  EXPECT_FALSE(announce_entry_matches(Json::parse("[]"), ctx));
}

}  // namespace
