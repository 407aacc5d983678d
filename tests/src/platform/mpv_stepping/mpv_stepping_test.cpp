// The page steps frames with libmpv's own commands, through the bridge's
// names for this libmpv. Here those exact commands and property writes run
// against the installed libmpv on clips with their frame number drawn in the
// picture, which is read back from a raw screenshot after every step.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <string>
#include <vector>

#include <mpv/client.h>

#include "src/platform/mpv_bridge/mpv_values.h"
#include "tests/support/media/media_fixture.h"

namespace {

using hv::mpv_bridge::older_command;
using hv::mpv_bridge::older_name;
using hv::testmedia::ClipSpec;
using hv::testmedia::make_numbered_clip;
using hv::test::TempDir;
using Clock = std::chrono::steady_clock;

class Player {
 public:
  Player() {
    std::setlocale(LC_NUMERIC, "C");
    h_ = mpv_create();
    for (auto [k, v] : {std::pair{"vo", "null"}, {"ao", "null"}, {"pause", "yes"}, {"hr-seek", "yes"},
                        {"keep-open", "always"}, {"hwdec", "no"}, {"terminal", "no"}}) {
      mpv_set_option_string(h_, k, v);
    }
    mpv_initialize(h_);
    mpv_observe_property(h_, 1, "time-pos", MPV_FORMAT_DOUBLE);
  }
  ~Player() { mpv_terminate_destroy(h_); }

  bool load(const std::string& file) {
    if (command({"loadfile", file}) < 0) return false;
    return wait_for(MPV_EVENT_FILE_LOADED) && wait_for(MPV_EVENT_PLAYBACK_RESTART);
  }

  // As the page sends it: the bridge turns it into this libmpv's form.
  int command(std::vector<std::string> words) {
    words = older_command(std::move(words));
    std::vector<const char*> argv;
    for (auto& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return mpv_command(h_, argv.data());
  }

  int set(const std::string& name, const std::string& value) {
    return mpv_set_property_string(h_, older_name(name).c_str(), value.c_str());
  }

  double time_pos() {
    double t = -1;
    mpv_get_property(h_, "time-pos", MPV_FORMAT_DOUBLE, &t);
    return t;
  }

  // The page's waits: the next playback restart, or time-pos moving.
  bool wait_for(mpv_event_id id, double seconds = 20) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      mpv_event* e = mpv_wait_event(h_, 0.5);
      if (e->event_id == id) return true;
      if (e->event_id == MPV_EVENT_SHUTDOWN) return false;
    }
    return false;
  }
  bool wait_moved(double before, double seconds = 20) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      mpv_wait_event(h_, 0.1);
      double t = time_pos();
      if (t >= 0 && t != before) {
        // Let the step finish: the player pauses again after its frame.
        int paused = 0;
        for (int i = 0; i < 100 && !paused; ++i) {
          mpv_get_property(h_, "pause", MPV_FORMAT_FLAG, &paused);
          if (!paused) mpv_wait_event(h_, 0.05);
        }
        return true;
      }
    }
    return false;
  }

  // The frame number drawn in the picture on screen now.
  int frame() {
    const char* args[] = {"screenshot-raw", "video", nullptr};
    mpv_node res{};
    if (mpv_command_ret(h_, args, &res) < 0) return -1;
    int64_t w = 0, hgt = 0, stride = 0;
    const mpv_byte_array* data = nullptr;
    for (int i = 0; res.format == MPV_FORMAT_NODE_MAP && i < res.u.list->num; ++i) {
      std::string key = res.u.list->keys[i];
      const mpv_node& v = res.u.list->values[i];
      if (key == "w") w = v.u.int64;
      if (key == "h") hgt = v.u.int64;
      if (key == "stride") stride = v.u.int64;
      if (key == "data" && v.format == MPV_FORMAT_BYTE_ARRAY) data = v.u.ba;
    }
    int n = data ? hv::testmedia::read_frame_number(static_cast<const uint8_t*>(data->data), static_cast<int>(w),
                                                    static_cast<int>(hgt), 4, static_cast<size_t>(stride))
                 : -1;
    mpv_free_node_contents(&res);
    return n;
  }

  int step_forward() {
    double before = time_pos();
    command({"frame-step", "1", "mute"});
    return wait_moved(before) ? frame() : -1;
  }
  int step_back_native() {
    command({"frame-back-step"});
    return wait_for(MPV_EVENT_PLAYBACK_RESTART) ? frame() : -1;
  }
  bool seek_exact(double t) {
    command({"seek", std::to_string(t), "absolute+exact"});
    return wait_for(MPV_EVENT_PLAYBACK_RESTART);
  }

 private:
  mpv_handle* h_ = nullptr;
};

TEST(PageStepping, ForwardBackAndBackwardPlayOnALongKeyframeInterval) {
  TempDir dir;
  std::string clip = dir.file("gop250.mp4");
  ClipSpec spec;
  spec.seconds = 12;  // 300 frames, keyframes at frames 0 and 250
  ASSERT_TRUE(make_numbered_clip(clip, spec));
  Player p;
  ASSERT_TRUE(p.load(clip));
  ASSERT_TRUE(p.seek_exact(252 / 25.0));
  ASSERT_EQ(p.frame(), 252);
  EXPECT_EQ(p.step_forward(), 253);
  EXPECT_EQ(p.step_back_native(), 252);
  EXPECT_EQ(p.step_back_native(), 251);

  // Backward play as the page enters it: buffer, audio off, direction.
  ASSERT_EQ(p.set("file-local-options/video-reversal-buffer", std::to_string(1024LL * 1024 * 1024)), 0);
  ASSERT_EQ(p.set("file-local-options/aid", "no"), 0);
  ASSERT_EQ(p.set("file-local-options/play-direction", "backward"), 0);
  ASSERT_TRUE(p.wait_for(MPV_EVENT_PLAYBACK_RESTART));
  EXPECT_NEAR(p.time_pos(), 251 / 25.0, 2.5 / 25);
  std::vector<int> back;
  for (int i = 0; i < 4; ++i) back.push_back(p.step_forward());  // in that direction, one frame back
  EXPECT_EQ(back, (std::vector<int>{250, 249, 248, 247}));

  // And out again: forward, then the next frame.
  ASSERT_EQ(p.set("file-local-options/play-direction", "forward"), 0);
  ASSERT_TRUE(p.wait_for(MPV_EVENT_PLAYBACK_RESTART));
  EXPECT_EQ(p.step_forward(), 248);
}

// Once the file played forward, this libmpv keeps what it read in a back
// buffer; backward play stalls on it for good unless that buffer is
// seekable, which the page turns on for the file as it enters backward play.
TEST(PageStepping, BackwardPlayAfterTheFilePlayedForward) {
  TempDir dir;
  std::string clip = dir.file("gop250.mp4");
  ClipSpec spec;
  spec.seconds = 12;
  ASSERT_TRUE(make_numbered_clip(clip, spec));
  Player p;
  ASSERT_TRUE(p.load(clip));
  ASSERT_EQ(p.set("pause", "no"), 0);
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (p.time_pos() < 10.6 && Clock::now() < until) p.wait_for(MPV_EVENT_SHUTDOWN, 0.05);
  ASSERT_EQ(p.set("pause", "yes"), 0);
  ASSERT_GE(p.time_pos(), 10.6);
  const int at = p.step_back_native();
  ASSERT_GT(at, 255);

  ASSERT_EQ(p.set("file-local-options/video-reversal-buffer", std::to_string(1024LL * 1024 * 1024)), 0);
  ASSERT_EQ(p.set("file-local-options/demuxer-seekable-cache", "yes"), 0);
  ASSERT_EQ(p.set("file-local-options/aid", "no"), 0);
  ASSERT_EQ(p.set("file-local-options/play-direction", "backward"), 0);
  ASSERT_TRUE(p.wait_for(MPV_EVENT_PLAYBACK_RESTART)) << "backward play never started";
  std::vector<int> back;
  for (int i = 0; i < 3; ++i) back.push_back(p.step_forward());
  EXPECT_EQ(back, (std::vector<int>{at - 1, at - 2, at - 3}));
}

TEST(PageStepping, VariableFrameRateLandsOnEveryFrame) {
  TempDir dir;
  std::string clip = dir.file("vfr.mkv");
  ClipSpec spec;
  spec.seconds = 4;  // 100 frames: 60 at 25 fps, then 40 at a third of it
  spec.gop = 50;
  spec.pts_expr = "if(lt(N,60),N,60+(N-60)*3)";
  ASSERT_TRUE(make_numbered_clip(clip, spec));
  Player p;
  ASSERT_TRUE(p.load(clip));
  ASSERT_TRUE(p.seek_exact(57 / 25.0));
  ASSERT_EQ(p.frame(), 57);
  std::vector<int> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(p.step_forward());
  EXPECT_EQ(seen, (std::vector<int>{58, 59, 60, 61, 62}));
  seen.clear();
  for (int i = 0; i < 5; ++i) seen.push_back(p.step_back_native());
  EXPECT_EQ(seen, (std::vector<int>{61, 60, 59, 58, 57}));
}

TEST(PageStepping, AudioOnlyDoesNotMove) {
  TempDir dir;
  std::string clip = dir.file("tone.m4a");
  ASSERT_TRUE(hv::testmedia::run_ffmpeg("-f lavfi -i sine=frequency=440:duration=5 -c:a aac \"" + clip + "\""));
  Player p;
  ASSERT_TRUE(p.load(clip));
  ASSERT_TRUE(p.seek_exact(2.0));
  double at = p.time_pos();
  p.command({"frame-step", "1", "mute"});
  EXPECT_FALSE(p.wait_moved(at, 1.5));
  EXPECT_DOUBLE_EQ(p.time_pos(), at);
}

}  // namespace
