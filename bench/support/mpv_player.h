#pragma once
// A libmpv player for the stepping benchmarks: paused at a position of the
// test clip, video decoded but not shown unless a video output is asked for,
// commands and properties passed through the bridge's names for this libmpv.
#include <chrono>
#include <clocale>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <mpv/client.h>

#include "src/platform/mpv_bridge/mpv_values.h"
#include "tests/support/media/media_fixture.h"

namespace hv::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The 1080p H.264 clip with a 250-frame keyframe interval; "" (said on
// standard error) when ffmpeg could not make it.
inline std::string clip_1080p_gop250() {
  std::string file = hv::testmedia::bench_clip_1080p_gop250();
  if (file.empty()) std::fprintf(stderr, "could not make the 1080p clip with ffmpeg\n");
  return file;
}

class MpvPlayer {
 public:
  using Options = std::initializer_list<std::pair<const char*, const char*>>;

  MpvPlayer() = default;
  MpvPlayer(const MpvPlayer&) = delete;
  MpvPlayer& operator=(const MpvPlayer&) = delete;
  ~MpvPlayer() {
    if (h_) mpv_terminate_destroy(h_);
  }

  // Opens `file` paused at `at` seconds; `extra` options go on top.
  bool open(const std::string& file, double at, Options extra = {}) {
    std::setlocale(LC_NUMERIC, "C");
    h_ = mpv_create();
    if (!h_) return false;
    for (auto [k, v] : {std::pair{"vo", "null"}, {"ao", "null"}, {"pause", "yes"}, {"hr-seek", "yes"},
                        {"config", "no"}, {"terminal", "no"}, {"hwdec", "no"}})
      mpv_set_option_string(h_, k, v);
    for (auto [k, v] : extra) mpv_set_option_string(h_, k, v);
    if (mpv_initialize(h_) < 0) return false;
    // Position changes wake the waits below.
    mpv_observe_property(h_, 1, "time-pos", MPV_FORMAT_DOUBLE);
    return run({"loadfile", file}) && wait(MPV_EVENT_FILE_LOADED) && wait(MPV_EVENT_PLAYBACK_RESTART) &&
           run({"seek", std::to_string(at), "absolute+exact"}) && wait(MPV_EVENT_PLAYBACK_RESTART);
  }

  bool run(std::vector<std::string> words) {
    words = hv::mpv_bridge::older_command(std::move(words));
    std::vector<const char*> argv;
    for (auto& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return mpv_command(h_, argv.data()) >= 0;
  }
  bool set(const std::string& name, const std::string& value) {
    return mpv_set_property_string(h_, hv::mpv_bridge::older_name(name).c_str(), value.c_str()) >= 0;
  }
  // Waits for the event; false at the end of the file or after `limit_s`.
  bool wait(mpv_event_id id, double limit_s = 60) {
    const auto end = Clock::now() + std::chrono::duration<double>(limit_s);
    for (;;) {
      const double left = std::chrono::duration<double>(end - Clock::now()).count();
      if (left <= 0) return false;
      mpv_event* e = mpv_wait_event(h_, left);
      if (e->event_id == id) return true;
      if (e->event_id == MPV_EVENT_NONE || e->event_id == MPV_EVENT_SHUTDOWN || e->event_id == MPV_EVENT_END_FILE)
        return false;
    }
  }
  // Events that came meanwhile are dropped.
  void drain(double wait_s) { mpv_wait_event(h_, wait_s); }
  double time_pos() {
    double t = -1;
    mpv_get_property(h_, "time-pos", MPV_FORMAT_DOUBLE, &t);
    return t;
  }
  bool paused() {
    int p = 0;
    mpv_get_property(h_, "pause", MPV_FORMAT_FLAG, &p);
    return p != 0;
  }
  // With a video output: true once the picture queued before the last restart
  // is drawn. The output's thread answers a query between two of its
  // iterations, so the second answer comes after the drawing the first one
  // may have come before.
  bool drawn() {
    for (int i = 0; i < 2; ++i) {
      mpv_node n;
      if (mpv_get_property(h_, "vo-passes", MPV_FORMAT_NODE, &n) < 0) return false;
      mpv_free_node_contents(&n);
    }
    return true;
  }
  // Native steps back, each waited for.
  bool back_steps(int n) {
    for (int i = 0; i < n; ++i)
      if (!run({"frame-back-step"}) || !wait(MPV_EVENT_PLAYBACK_RESTART)) return false;
    return true;
  }

 private:
  mpv_handle* h_ = nullptr;
};

}  // namespace hv::bench
