/*
 * Checks the records around playback: track sources, the HLS plan, now-playing details and the
 * anchor rectangle are read, and probe, install and log results are written. The reading tests
 * compare the record written back, or the exact error, for the object and array forms. The
 * Arguments test runs the same readers behind command arguments, where absence is allowed for some
 * and an error for others. Results covers values that JSON can't hold directly, such as NaN,
 * infinity and paths that aren't UTF-8.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/args.h"
#include "src/records/playback.h"
#include "tests/src/records/read_both.h"

namespace {

using hv::json::to_json_text;
using hv::test::Case;
using hv::test::read_both;
using namespace hv::records;

// A fragment without braces, to be placed inside a larger object. The track leaves out file, title
// and transcode, so the expected texts also show their defaults.
constexpr const char* kTracks = R"("audio":[{"index":1,"lang":"en","channels":6}],"subs":[])";

TEST(PlaybackRecords, HlsPlan) {
  const std::string base = std::string("{") + kTracks;
  // Only frameRate and range may be missing, giving 0.0 and null; hidden has no default. Sizes are
  // signed 64-bit integers, so -4 passes and 1920.5 doesn't, while a frame rate of 25 is accepted
  // and written as 25.0. An error inside a track comes out without saying which track it was.
  Case cases[] = {
      {base + R"(,"hevcTag":true,"width":1920,"height":800,"hidden":false})",
       R"({"audio":[{"file":null,"index":1,"lang":"en","title":null,"transcode":false,"channels":6}],"subs":[],"hevcTag":true,"width":1920,"height":800,"frameRate":0.0,"range":null,"hidden":false})"},
      {base + R"(,"hevcTag":false,"width":-4,"height":2,"frameRate":23.976,"range":"PQ","hidden":true,"x":1})",
       R"({"audio":[{"file":null,"index":1,"lang":"en","title":null,"transcode":false,"channels":6}],"subs":[],"hevcTag":false,"width":-4,"height":2,"frameRate":23.976,"range":"PQ","hidden":true})"},
      {base + R"(,"hevcTag":true,"width":1920,"height":800})", "missing field `hidden`"},
      {base + R"(,"hevcTag":true,"width":1920.5,"height":800,"hidden":false})",
       "invalid type: floating point `1920.5`, expected i64"},
      {R"({"audio":[{"file":"/a.mka"}],"subs":[],"hevcTag":true,"width":1,"height":1,"hidden":false})",
       "missing field `index`"},
      {R"([[],[],true,1920,800])", "invalid length 6, expected struct HlsPlan with 8 elements"},
      {R"([[],[],true,1920,800,25,"HLG",false])",
       R"({"audio":[],"subs":[],"hevcTag":true,"width":1920,"height":800,"frameRate":25.0,"range":"HLG","hidden":false})"},
      {"[]", "invalid length 0, expected struct HlsPlan with 8 elements"},
      {R"("x")", R"(invalid type: string "x", expected struct HlsPlan)"},
      {R"({"audio":[[null,0]],"subs":[],"hevcTag":true,"width":1,"height":1,"hidden":false})",
       "invalid length 2, expected struct TrackSource with 6 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_both<HlsPlan>(c.in), c.want) << c.in;
}

TEST(PlaybackRecords, TrackSourceAndNowPlaying) {
  // The index is the one key an object must have.
  EXPECT_EQ(read_both<TrackSource>(R"({"index":0})"),
            R"({"file":null,"index":0,"lang":null,"title":null,"transcode":false,"channels":0})");
  // An array may stop after the title, with transcode and channels then taking their defaults. It
  // can't stop sooner: the plan test refuses [null,0], although the same values as an object would
  // do.
  EXPECT_EQ(read_both<TrackSource>(R"(["/x.srt",0,"de","German"])"),
            R"({"file":"/x.srt","index":0,"lang":"de","title":"German","transcode":false,"channels":0})");
  EXPECT_EQ(read_both<TrackSource>(R"({"index":0,"transcode":1})"),
            "invalid type: integer `1`, expected a boolean");

  // The audio key is absent and reads as false, and whole numbers for the times are written back
  // as 0.0.
  const std::string idle =
      R"({"playing":false,"title":"","duration":0,"position":0,"rate":0,"paused":true,"next":false,"previous":false,"artist":null})";
  EXPECT_EQ(read_both<NowPlaying>(idle),
            R"({"playing":false,"title":"","duration":0.0,"position":0.0,"rate":0.0,"paused":true,"next":false,"previous":false,"audio":false,"artist":null,"album":null,"artwork":null})");
  // Unlike audio, paused is required, and leaving it out is an error.
  EXPECT_EQ(read_both<NowPlaying>(
                R"({"playing":false,"title":"","duration":0,"position":0,"rate":0,"next":false,"previous":false})"),
            "missing field `paused`");
  EXPECT_EQ(read_both<NowPlaying>("[]"),
            "invalid length 0, expected struct NowPlaying with 12 elements");
}

TEST(PlaybackRecords, Anchor) {
  // Whole numbers are accepted for the four floating-point fields. Too few and too many values
  // give different errors: three names the struct and its size, five only asks for fewer elements.
  Case cases[] = {
      {R"({"x":1,"y":2.5,"w":3,"h":4})", R"({"x":1.0,"y":2.5,"w":3.0,"h":4.0})"},
      {"[1,2,3,4]", R"({"x":1.0,"y":2.0,"w":3.0,"h":4.0})"},
      {"[1,2,3]", "invalid length 3, expected struct Anchor with 4 elements"},
      {"[1,2,3,4,5]", "invalid length 5, expected fewer elements in array"},
      {R"({"x":1,"y":2,"w":3})", "missing field `h`"},
      {R"({"x":1,"y":2,"w":3,"h":"4"})", R"(invalid type: string "4", expected f64)"},
      {"true", "invalid type: boolean `true`, expected struct Anchor"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_both<Anchor>(c.in), c.want) << c.in;
}

TEST(PlaybackRecords, Arguments) {
  using nlohmann::json;
  // The plan lacks its width on purpose, and there are no paths, info or positions, so one payload
  // serves several checks of missing data.
  hv::json::Payload none(json::parse(R"({"anchor":null,"plan":{"audio":[],"subs":[],"hevcTag":true,"height":1,"hidden":true}})"));
  auto a = arg_anchor(none, "airplay_open");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->has_value());
  // A missing anchor is treated like a null one: the call succeeds and holds no anchor.
  auto a2 = arg_anchor(hv::json::Payload(json::object()), "airplay_open");
  ASSERT_TRUE(a2);
  EXPECT_FALSE(a2->has_value());
  // An anchor that is present has to be complete; being optional doesn't excuse a missing field.
  EXPECT_EQ(arg_anchor(hv::json::Payload(json::parse(R"({"anchor":{"x":1,"y":1,"w":1}})")), "airplay_open").error(),
            "invalid args `anchor` for command `airplay_open`: missing field `h`");
  EXPECT_EQ(arg_hls_plan(none, "airplay_hls_prepare").error(),
            "invalid args `plan` for command `airplay_hls_prepare`: missing field `width`");
  // When the whole argument is absent, the message names the command and key a second time instead
  // of a field.
  EXPECT_EQ(arg_string_list(none, "paths_exist", "paths").error(),
            "invalid args `paths` for command `paths_exist`: command paths_exist missing required key paths");
  EXPECT_EQ(arg_now_playing(none, "now_playing_set").error(),
            "invalid args `info` for command `now_playing_set`: command now_playing_set missing required key info");

  hv::json::Payload pos(json::parse(R"({"positions":[1,2.5],"audio":[{"index":2}],"subs":{}})"));
  EXPECT_EQ(to_json_text(*arg_positions(pos, "poster_capture")), "[1.0,2.5]");
  // The optional reader accepts the absence of positions, where the call succeeds with nothing in
  // it.
  EXPECT_FALSE(arg_positions_optional(none, "crop_detect")->has_value());
  EXPECT_EQ(arg_track_sources(pos, "cast_prepare_tracks", "audio")->at(0).index, 2);
  EXPECT_EQ(arg_track_sources(pos, "cast_prepare_tracks", "subs").error(),
            "invalid args `subs` for command `cast_prepare_tracks`: invalid type: map, expected a sequence");
}

TEST(PlaybackRecords, Results) {
  EXPECT_EQ(to_json_text(Rect{0, 140, 1920, 800}), R"({"x":0,"y":140,"w":1920,"h":800})");
  // 8 * 2^30 is 8589934592, beyond 32 bits, so the memory size needs a 64-bit field.
  EXPECT_EQ(to_json_text(StepProbe{2.0, std::nullopt, std::nullopt, 0.5, 8ull << 30}),
            R"({"start":2.0,"next":null,"prev":null,"longest":0.5,"ram":8589934592})");
  // NaN is written as null just like an absent value, so a reader of the text can't tell the two
  // apart.
  EXPECT_EQ(to_json_text(StepProbe{2.0, 4.0, NAN, 2.0, 0}),
            R"({"start":2.0,"next":4.0,"prev":null,"longest":2.0,"ram":0})");
  EXPECT_EQ(to_json_text(std::optional<Rect>()), "null");
  EXPECT_EQ(to_json_text(MpvLoadError{2, "not found", {"libmpv.so.2"}}),
            R"({"code":2,"message":"not found","missing":["libmpv.so.2"]})");
  EXPECT_EQ(to_json_text(InstallState{true, false, "/opt/h/.data"}),
            R"({"portable":true,"installed":false,"location":"/opt/h/.data"})");
  // A since value of 0 means no start time and is written as null; any reader must expect null
  // there.
  EXPECT_EQ(to_json_text(DebugLogState{false, 0, false}),
            R"({"verbose":false,"since":null,"from_env":false})");
  EXPECT_EQ(to_json_text(DebugLogState{true, 1700000000123, true}),
            R"({"verbose":true,"since":1700000000123,"from_env":true})");
  EXPECT_EQ(*hv::json::to_json(TrackDirs{{"/v/Subs"}, {}}), R"({"subs":["/v/Subs"],"audio":[]})");
  // The byte 0xFF never occurs in UTF-8. The path can't be put into JSON unchanged, so writing
  // fails with an error.
  EXPECT_EQ(hv::json::to_json(TrackDirs{{"/v/\xff"}, {}}).error(),
            "path contains invalid UTF-8 characters");
  // Unknown and infinite durations become null but keep their places, so the third result still
  // belongs to the third input.
  EXPECT_EQ(write_duration_list({1.5, std::nullopt, INFINITY}), "[1.5,null,null]");
  EXPECT_EQ(write_track_number_list({std::array<std::uint32_t, 2>{1, 7}, std::nullopt}),
            "[[1,7],null]");
  EXPECT_EQ(write_title_list({"T", std::nullopt}), R"(["T",null])");
  EXPECT_EQ(write_title_list({}), "[]");
}

}  // namespace
