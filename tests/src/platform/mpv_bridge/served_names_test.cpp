// Names this libmpv lacks, served by the bridge over the installed libmpv:
// the secondary subtitle's own delay, video-crop and play-direction through
// the set and add commands as the page sends them.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "src/platform/mpv_bridge/mpv_bridge.h"
#include "src/platform/player_lib/player_lib.h"
#include "tests/src/platform/mpv_bridge/bridge_events.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLabel = "served";

hv::test::BridgeEvents& events() {
  static hv::test::BridgeEvents e(kLabel);
  return e;
}

hv::mpv_bridge::Reply op(const std::string& name, json args) {
  args["windowLabel"] = kLabel;
  auto r = hv::mpv_bridge::call(name, args.dump(), 10s);
  return r.value_or(hv::mpv_bridge::Reply{false, "not an operation"});
}
hv::mpv_bridge::Reply cmd(const std::string& name, json args) {
  return op("command", {{"name", name}, {"args", std::move(args)}});
}
json get(const std::string& name, const std::string& format = "string") {
  auto r = op("get_property", {{"name", name}, {"format", format}});
  return r.ok ? json::parse(r.text) : json("<" + r.text + ">");
}

class ServedNames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::setlocale(LC_NUMERIC, "C");
    hv::player_lib::load_libmpv_library();
    hv::mpv_bridge::set_event_sink([](const std::string& l, const std::string& p) { events().push(l, p); });
  }
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "hv-served-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    clip_ = dir_ / "tone.m4a";
    std::string make = "ffmpeg -v error -y -f lavfi -i sine=d=12 -c:a aac '" + clip_.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    std::ofstream(dir_ / "main.srt") << "1\n00:00:02,000 --> 00:00:03,000\nMAIN1\n\n"
                                     << "2\n00:00:06,000 --> 00:00:07,000\nMAIN2\n";
    // A comma in the name: the shifted copy must still find the file.
    second_ = dir_ / "second, en.srt";
    std::ofstream(second_) << "1\n00:00:02,000 --> 00:00:03,000\nHELLO\n\n"
                           << "2\n00:00:06,000 --> 00:00:07,000\nWORLD\n";
    json init = {{"mpvConfig",
                  {{"initialOptions", {{"ao", "null"}, {"pause", true}, {"terminal", false}, {"config", false},
                                       {"secondary-sub-delay", 0}}},
                   {"observedProperties", {{"secondary-sub-delay", "double"}}}}}};
    auto r = op("init", init);
    ASSERT_TRUE(r.ok) << r.text;
    events().clear();
    ASSERT_TRUE(cmd("loadfile", {clip_.string()}).ok);
    ASSERT_TRUE(events().wait("file-loaded"));
    ASSERT_TRUE(cmd("sub-add", {(dir_ / "main.srt").string(), "select"}).ok);
    ASSERT_TRUE(cmd("sub-add", {second_.string(), "auto"}).ok);
    ASSERT_TRUE(op("set_property", {{"name", "secondary-sid"}, {"value", 2}}).ok);
  }
  void TearDown() override {
    op("destroy", json::object());
    fs::remove_all(dir_);
  }

  // Both lines at `t`, polled until they read `main` and `second` (or 5 s).
  std::pair<std::string, std::string> lines_at(double t, const std::string& main, const std::string& second) {
    events().clear();
    cmd("seek", {t, "absolute+exact"});
    events().wait("playback-restart");
    std::pair<std::string, std::string> got;
    for (int i = 0; i < 100; ++i) {
      got = {get("sub-text").get<std::string>(), get("secondary-sub-text").get<std::string>()};
      if (got == std::pair{main, second}) break;
      std::this_thread::sleep_for(50ms);
    }
    return got;
  }

  // The one track that is the secondary subtitle: how many subtitle tracks
  // there are and the file the page is told it comes from.
  std::pair<int, std::string> second_track() {
    int subs = 0;
    std::string file;
    const std::string sid = get("secondary-sid").get<std::string>();
    for (int n = 0; n < get("track-list/count", "int64").get<int>(); ++n) {
      std::string at = "track-list/" + std::to_string(n) + "/";
      if (get(at + "type") != "sub") continue;
      ++subs;
      if (std::to_string(get(at + "id", "int64").get<int>()) == sid) file = get(at + "external-filename");
    }
    return {subs, file};
  }

  fs::path dir_, clip_, second_;
};

TEST_F(ServedNames, SecondarySubtitleKeepsItsOwnDelay) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(lines_at(2.5, "MAIN1", "HELLO"), (P{"MAIN1", "HELLO"}));

  // Later by 2 s: only the secondary line moves.
  events().clear();
  ASSERT_TRUE(cmd("set", {"secondary-sub-delay", "2"}).ok);
  auto change = events().wait("property-change", "secondary-sub-delay");
  ASSERT_TRUE(change);
  EXPECT_EQ((*change)["data"], 2.0);
  EXPECT_EQ(get("secondary-sub-delay", "double"), 2.0);
  EXPECT_EQ(second_track(), (std::pair<int, std::string>{2, second_.string()}));
  EXPECT_EQ(lines_at(2.5, "MAIN1", ""), (P{"MAIN1", ""}));
  EXPECT_EQ(lines_at(4.5, "", "HELLO"), (P{"", "HELLO"}));

  // A step back by one second, as the page's delay keys send it.
  ASSERT_TRUE(cmd("add", {"secondary-sub-delay", "-1"}).ok);
  EXPECT_EQ(get("secondary-sub-delay", "double"), 1.0);
  EXPECT_EQ(lines_at(3.5, "", "HELLO"), (P{"", "HELLO"}));

  // The main delay catches up: both lines together again, from the file itself.
  ASSERT_TRUE(cmd("set", {"sub-delay", "1"}).ok);
  EXPECT_EQ(lines_at(3.5, "MAIN1", "HELLO"), (P{"MAIN1", "HELLO"}));
  EXPECT_EQ(second_track(), (std::pair<int, std::string>{2, second_.string()}));

  // No delay of its own while the main one is 1 s: the secondary stays put.
  ASSERT_TRUE(op("set_property", {{"name", "secondary-sub-delay"}, {"value", 0}}).ok);
  EXPECT_EQ(lines_at(2.5, "", "HELLO"), (P{"", "HELLO"}));
  EXPECT_EQ(lines_at(3.5, "MAIN1", ""), (P{"MAIN1", ""}));

  // Once it is not the secondary any more, the file's own track is back.
  ASSERT_TRUE(cmd("set", {"secondary-sid", "no"}).ok);
  for (int i = 0; i < 100 && get("track-list/2/external-filename") != second_.string(); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(get("track-list/count", "int64"), 3);  // the tone, the main line, the second file
  EXPECT_EQ(get("track-list/2/external-filename"), second_.string());

  EXPECT_FALSE(cmd("set", {"secondary-sub-delay", "soon"}).ok);
}

TEST_F(ServedNames, SetCommandsOfNewerNames) {
  ASSERT_TRUE(cmd("set", {"video-crop", "100x80+10+0"}).ok);
  EXPECT_NE(get("vf").get<std::string>().find("hvcrop"), std::string::npos);
  EXPECT_EQ(get("video-crop"), "100x80+10+0");
  ASSERT_TRUE(cmd("set", {"video-crop", ""}).ok);
  EXPECT_EQ(get("vf").get<std::string>().find("hvcrop"), std::string::npos);
  EXPECT_FALSE(cmd("set", {"video-crop", "wide"}).ok);

  // With no file: this libmpv can abort when backward play engages on a
  // paused audio file, and the name mapping is the same either way.
  ASSERT_TRUE(cmd("stop", json::array()).ok);
  ASSERT_TRUE(events().wait("end-file"));
  ASSERT_TRUE(cmd("set", {"play-direction", "backward"}).ok);
  EXPECT_EQ(get("play-direction"), "backward");
  ASSERT_TRUE(cmd("cycle-values", {"play-direction", "forward", "backward"}).ok);
  EXPECT_EQ(get("play-direction"), "forward");
}

}  // namespace

// This libmpv types sub-pos as an integer and refuses "88.4"; the page's
// lift sends fractions, which the bridge rounds.
TEST_F(ServedNames, FractionsRoundedWhereTheLibraryWantsAnInteger) {
  ASSERT_TRUE(cmd("set", {"sub-pos", "88.4"}).ok);
  EXPECT_EQ(get("sub-pos", "int64"), 88);
  ASSERT_TRUE(op("set_property", {{"name", "sub-pos"}, {"value", 71.6}}).ok);
  EXPECT_EQ(get("sub-pos", "int64"), 72);
  // A fraction where one is allowed is left as it is.
  ASSERT_TRUE(cmd("set", {"sub-scale", "1.25"}).ok);
  EXPECT_EQ(get("sub-scale", "double"), 1.25);
  EXPECT_FALSE(cmd("set", {"sub-pos", "high"}).ok);
}
