// The bridge's value conversions between the pages' JSON and libmpv.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/platform/mpv_bridge/mpv_guard.h"
#include "src/platform/mpv_bridge/mpv_values.h"

using nlohmann::json;
using namespace hv::mpv_bridge;

TEST(MpvValues, OptionTextOfEachKind) {
  struct Case {
    json in;
    std::optional<std::string> out;
  } cases[] = {
      {"auto-safe", "auto-safe"}, {true, "yes"}, {false, "no"}, {200, "200"},
      {1.5, "1.5"},               {nullptr, std::nullopt},       {json::array({1}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(option_text(c.in), c.out) << c.in.dump();
}

TEST(MpvValues, NodeTreeRoundTrips) {
  json j = {{"a", 1}, {"b", json::array({"x", true, 2.5, nullptr})}, {"c", {{"d", "e"}}}};
  NodeHolder node(j);
  EXPECT_EQ(node_to_json(*node.get()), j);
}

TEST(MpvValues, NamesOfThisLibrary) {
  EXPECT_TRUE(newer_option("media-controls"));
  EXPECT_FALSE(newer_option("hwdec"));
  EXPECT_EQ(older_name("play-direction"), "play-dir");
  EXPECT_EQ(older_name("file-local-options/play-direction"), "file-local-options/play-dir");
  EXPECT_EQ(older_name("options/play-direction"), "options/play-dir");
  EXPECT_EQ(older_name("file-local-options/hwdec"), "file-local-options/hwdec");
  using W = std::vector<std::string>;
  EXPECT_EQ(older_command({"frame-step", "1", "mute"}), W{"frame-step"});
  EXPECT_EQ(older_command({"frame-back-step"}), W{"frame-back-step"});
  EXPECT_EQ(older_command({"seek", "1", "absolute+exact"}), (W{"seek", "1", "absolute+exact"}));
  EXPECT_EQ(format_named("int64"), MPV_FORMAT_INT64);
  EXPECT_EQ(format_named("node"), std::nullopt);
  EXPECT_EQ(end_reason_name(MPV_END_FILE_REASON_ERROR), "error");
}

TEST(MpvValues, ShiftedSubtitleAndDelays) {
  EXPECT_EQ(shifted_sub_url("/s/a,b.srt", 2), "edl://%10%/s/a,b.srt,start=-2.000,length=10000000");
  EXPECT_EQ(shifted_sub_url("x.ass", -0.25), "edl://%5%x.ass,start=0.250,length=10000000");
  // Length in bytes, not characters.
  EXPECT_EQ(shifted_sub_url("é.srt", 1), "edl://%6%é.srt,start=-1.000,length=10000000");
  struct Case {
    json in;
    std::optional<double> out;
  } cases[] = {{0.5, 0.5}, {"-1.25", -1.25}, {"+0.1", 0.1}, {3, 3.0}, {"", std::nullopt},
               {"1s", std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt}, {"nan", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(delay_value(c.in), c.out) << c.in.dump();
  EXPECT_TRUE(names_property("set"));
  EXPECT_TRUE(names_property("cycle-values"));
  EXPECT_FALSE(names_property("seek"));
}

TEST(MpvValues, ScriptPropertiesReachTheHeldUserData) {
  std::set<std::string> observed = {"user-data/sublines/main", "user-data/sublines/second", "video-crop"};
  struct Case {
    json shared;
    std::map<std::string, json> held;
    std::vector<std::pair<std::string, json>> want;
  } cases[] = {
      // A new key arrives; an unobserved one is ignored.
      {{{"sublines/main", "0 0.8 1 0.9 100 0.97"}, {"other", "x"}}, {},
       {{"user-data/sublines/main", "0 0.8 1 0.9 100 0.97"}}},
      // Unchanged values send nothing.
      {{{"sublines/main", "a"}}, {{"user-data/sublines/main", "a"}}, {}},
      // A key that went becomes null, once.
      {json::object(), {{"user-data/sublines/second", "1 2 3 4"}}, {{"user-data/sublines/second", nullptr}}},
      {json::object(), {{"user-data/sublines/second", nullptr}}, {}},
      // Not a map (no scripts yet): nothing held, nothing sent.
      {nullptr, {}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(script_property_updates(c.shared, observed, c.held), c.want) << c.shared.dump();
}

TEST(MpvGuard, PicturesGoOnlyStraightIntoAScreenshotFolderHandedOut) {
  forget_allowed_values();
  allow_value("screenshot-directory", "/home/u/Pictures/Halvane");
  struct Case {
    std::string target;
    bool allowed;
  } cases[] = {
      {"/home/u/Pictures/Halvane/Clip_00-00-05.123.png", true},
      {"/home/u/Pictures/Halvane/Clip.JPG", true},
      {"/home/u/Pictures/Halvane/../.bashrc", false},
      {"/home/u/Pictures/Halvane/sub/x.png", false},
      {"/home/u/Pictures/Halvane/.hidden.png", false},
      {"/home/u/Pictures/Halvane/notes.txt", false},
      {"/home/u/Pictures/x.png", false},
      {"Pictures/Halvane/x.png", false},
      {"/home/u/Pictures/Halvane//x.png", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(!command_refused({"screenshot-to-file", c.target, "video"}).has_value(), c.allowed) << c.target;
  forget_allowed_values();
  EXPECT_TRUE(command_refused({"screenshot-to-file", "/home/u/Pictures/Halvane/x.png"}).has_value());
}
