// The program's mpv scripts in a real libmpv: the zoom message sets the
// picture's zoom and pan; the subtitle script draws the second line where it
// is placed and publishes the boxes of both lines.
#include <gtest/gtest.h>
#include <mpv/client.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

using hv::test::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path script(const char* name) {
  return fs::path(std::getenv("HV_TEST_SOURCE_DIR")) / "src/player_scripts/lua" / name;
}

// Ten seconds of video with an English and a German subtitle track, each
// showing one line for the whole clip.
fs::path make_clip(const fs::path& dir) {
  std::ofstream(dir / "en.srt") << "1\n00:00:00,000 --> 00:00:10,000\nHello there\n";
  std::ofstream(dir / "de.srt") << "1\n00:00:00,000 --> 00:00:10,000\nGuten Tag\n";
  fs::path clip = dir / "clip.mkv";
  std::string cmd = "ffmpeg -v error -y -f lavfi -t 10 -i color=c=blue:size=320x180:rate=25 -i '" +
                    (dir / "en.srt").string() + "' -i '" + (dir / "de.srt").string() +
                    "' -map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p -c:s srt "
                    "-metadata:s:s:0 language=eng -metadata:s:s:1 language=ger '" + clip.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return clip;
}

struct Mpv {
  mpv_handle* h;
  Mpv() {
    std::setlocale(LC_NUMERIC, "C");
    h = mpv_create();
    for (auto [k, v] : {std::pair{"vo", "null"}, {"ao", "null"}, {"pause", "yes"}, {"idle", "yes"},
                        {"terminal", "no"}, {"config", "no"}, {"load-scripts", "no"}, {"osc", "no"},
                        {"secondary-sub-visibility", "no"}})
      mpv_set_option_string(h, k, v);
    EXPECT_GE(mpv_initialize(h), 0);
  }
  ~Mpv() { mpv_terminate_destroy(h); }

  int command(std::vector<std::string> words) {
    std::vector<const char*> argv;
    for (auto& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return mpv_command(h, argv.data());
  }
  std::string get(const char* name) {
    char* v = nullptr;
    if (mpv_get_property(h, name, MPV_FORMAT_STRING, &v) < 0 || v == nullptr) return {};
    std::string out = v;
    mpv_free(v);
    return out;
  }
  double number(const char* name) {
    double v = -1;
    mpv_get_property(h, name, MPV_FORMAT_DOUBLE, &v);
    return v;
  }
  bool wait_event(mpv_event_id id) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end)
      if (mpv_wait_event(h, 1)->event_id == id) return true;
    return false;
  }
  // The script's published keys ("k=v,k=v" as shared-script-properties prints them).
  std::map<std::string, std::string> published() {
    std::map<std::string, std::string> out;
    mpv_node n{};
    if (mpv_get_property(h, "shared-script-properties", MPV_FORMAT_NODE, &n) < 0) return out;
    if (n.format == MPV_FORMAT_NODE_MAP)
      for (int i = 0; i < n.u.list->num; ++i)
        if (n.u.list->values[i].format == MPV_FORMAT_STRING)
          out[n.u.list->keys[i]] = n.u.list->values[i].u.string;
    mpv_free_node_contents(&n);
    return out;
  }
};

std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  double d;
  while (in >> d) out.push_back(d);
  return out;
}

bool until(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

TEST(PlayerScripts, ZoomMessageSetsZoomAndPan) {
  Mpv mpv;
  ASSERT_EQ(mpv.command({"load-script", script("zoompan.lua").string()}), 0);
  // The script may still be starting: send until it takes effect. It sets
  // the three one after another, so wait for all of them.
  auto view = [&] {
    return std::vector<double>{mpv.number("video-zoom"), mpv.number("video-pan-x"), mpv.number("video-pan-y")};
  };
  EXPECT_TRUE(until([&] {
    mpv.command({"script-message-to", "zoompan", "zoompan", "0.5", "0.125", "-0.25"});
    return view() == std::vector<double>{0.5, 0.125, -0.25};
  }));
  // Values that are not numbers change nothing.
  mpv.command({"script-message-to", "zoompan", "zoompan", "nan", "x", "1"});
  mpv.command({"script-message-to", "zoompan", "zoompan", "1", "0", "0"});
  EXPECT_TRUE(until([&] { return view() == std::vector<double>{1, 0, 0}; }));
}

TEST(PlayerScripts, SecondLineFollowsItsPlaceAndBothBoxesArePublished) {
  TempDir dir;
  fs::path clip = make_clip(dir.path());
  Mpv mpv;
  ASSERT_EQ(mpv.command({"load-script", script("sublines.lua").string()}), 0);
  // Tracks chosen before the load: switching one during playback makes the
  // demuxer re-read, and a seek issued meanwhile can lose the only keyframe.
  ASSERT_EQ(mpv_set_property_string(mpv.h, "sid", "1"), 0);
  ASSERT_EQ(mpv_set_property_string(mpv.h, "secondary-sid", "2"), 0);
  ASSERT_EQ(mpv.command({"loadfile", clip.string()}), 0);
  ASSERT_TRUE(mpv.wait_event(MPV_EVENT_FILE_LOADED));
  ASSERT_TRUE(mpv.wait_event(MPV_EVENT_PLAYBACK_RESTART));
  ASSERT_EQ(mpv.command({"seek", "1", "absolute+exact"}), 0);
  ASSERT_TRUE(mpv.wait_event(MPV_EVENT_PLAYBACK_RESTART));
  ASSERT_TRUE(until([&] { return mpv.get("secondary-sub-text") == "Guten Tag"; }));

  // Hidden until the page shows it.
  auto second = [&] { return numbers(mpv.published()["sublines/second"]); };
  EXPECT_TRUE(second().empty());

  // Top edge at a tenth of the height, centred.
  EXPECT_TRUE(until([&] {
    mpv.command({"script-message-to", "sublines", "place", "1", "0.5000", "0.1000", "top"});
    return second().size() == 4;
  }));
  std::vector<double> b = second();
  EXPECT_NEAR(b[1], 0.1, 0.02);
  EXPECT_LT(b[0], 0.5);
  EXPECT_GT(b[2], 0.5);
  EXPECT_GT(b[3], b[1]);

  // Bottom edge at 0.6: the box ends there.
  mpv.command({"script-message-to", "sublines", "place", "1", "0.3000", "0.6000", "bottom"});
  EXPECT_TRUE(until([&] { auto v = second(); return v.size() == 4 && std::abs(v[3] - 0.6) < 0.02; }));
  EXPECT_LT(second()[0] + second()[2], 1.0);  // its middle is left of centre

  // The main line: bottom-centred near the bottom, with sub-pos and range.
  auto main_box = [&] { return numbers(mpv.published()["sublines/main"]); };
  ASSERT_TRUE(until([&] { return main_box().size() == 6; }));
  std::vector<double> m = main_box();
  EXPECT_GT(m[1], 0.8);
  EXPECT_LE(m[3], 1.0);
  EXPECT_NEAR((m[0] + m[2]) / 2, 0.5, 0.01);
  EXPECT_EQ(m[4], 100);
  EXPECT_GT(m[5], 0.9);
  mpv_set_property_string(mpv.h, "sub-pos", "50");
  EXPECT_TRUE(until([&] { auto v = main_box(); return v.size() == 6 && v[4] == 50 && v[3] < 0.55; }));

  // Hiding it clears its box.
  mpv.command({"script-message-to", "sublines", "place", "0", "0.5000", "0.1000", "top"});
  EXPECT_TRUE(until([&] { return second().empty(); }));
}
