// Stepping back ten frames at 30 s of a 1080p H.264 file with a 250-frame
// keyframe interval the way the player page does it (one native step back,
// then backward play with a reversal buffer), beside mpv's plain
// frame-back-step for every step, in the same run.
#include <chrono>
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include <mpv/client.h>

#include "src/platform/mpv_bridge/mpv_values.h"
#include "tests/media_fixture/media_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Player {
  mpv_handle* h = nullptr;

  bool open(const std::string& file) {
    std::setlocale(LC_NUMERIC, "C");
    h = mpv_create();
    if (!h) return false;
    for (auto [k, v] : {std::pair{"vo", "null"}, {"ao", "null"}, {"pause", "yes"}, {"hr-seek", "yes"},
                        {"config", "no"}, {"terminal", "no"}, {"hwdec", "no"}}) {
      mpv_set_option_string(h, k, v);
    }
    if (mpv_initialize(h) < 0) return false;
    mpv_observe_property(h, 1, "time-pos", MPV_FORMAT_DOUBLE);
    return run({"loadfile", file}) && wait(MPV_EVENT_FILE_LOADED) && wait(MPV_EVENT_PLAYBACK_RESTART) &&
           run({"seek", "30", "absolute+exact"}) && wait(MPV_EVENT_PLAYBACK_RESTART);
  }
  ~Player() {
    if (h) mpv_terminate_destroy(h);
  }

  // Commands and properties pass through the bridge's names for this libmpv.
  bool run(std::vector<std::string> words) {
    words = hv::mpv_bridge::older_command(std::move(words));
    std::vector<const char*> argv;
    for (auto& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return mpv_command(h, argv.data()) >= 0;
  }
  bool set(const std::string& name, const std::string& value) {
    return mpv_set_property_string(h, hv::mpv_bridge::older_name(name).c_str(), value.c_str()) >= 0;
  }
  bool wait(mpv_event_id id) {
    for (;;) {
      mpv_event* e = mpv_wait_event(h, 60);
      if (e->event_id == id) return true;
      if (e->event_id == MPV_EVENT_NONE || e->event_id == MPV_EVENT_SHUTDOWN || e->event_id == MPV_EVENT_END_FILE)
        return false;
    }
  }
  double time_pos() {
    double t = -1;
    mpv_get_property(h, "time-pos", MPV_FORMAT_DOUBLE, &t);
    return t;
  }
  // A step in the play direction ends when the position has moved and the
  // player has paused again.
  bool step_and_settle() {
    const double before = time_pos();
    if (!run({"frame-step", "1", "mute"})) return false;
    for (int i = 0; i < 6000; ++i) {
      mpv_wait_event(h, 0.01);
      int paused = 0;
      mpv_get_property(h, "pause", MPV_FORMAT_FLAG, &paused);
      if (paused && time_pos() != before) return true;
    }
    return false;
  }
};

}  // namespace

int main() {
  const int steps = 10;
  const std::string file = hv::testmedia::bench_clip_1080p_gop250();
  if (file.empty()) {
    std::fprintf(stderr, "could not make the 1080p clip with ffmpeg\n");
    return 1;
  }

  Player page;
  if (!page.open(file)) {
    std::fprintf(stderr, "mpv did not open the clip\n");
    return 1;
  }
  const auto t0 = Clock::now();
  const char* stage = "the native step back";
  bool ok = page.run({"frame-back-step"}) && page.wait(MPV_EVENT_PLAYBACK_RESTART);
  if (ok) stage = "the switch to backward play";
  ok = ok && page.set("file-local-options/video-reversal-buffer", std::to_string(1024LL * 1024 * 1024)) &&
       page.set("file-local-options/play-direction", "backward") && page.wait(MPV_EVENT_PLAYBACK_RESTART);
  int done = 1;
  for (; ok && done < steps; ++done) ok = page.step_and_settle();
  if (ok) stage = "";
  else if (done > 1) stage = "a step in backward play";
  const double ours = ms_since(t0) / steps;
  const double ours_at = page.time_pos();
  if (!ok) {
    std::fprintf(stderr, "the page's way of stepping back did not finish: %s (%d of %d steps, at %.3f s)\n", stage,
                 done, steps, page.time_pos());
    return 1;
  }

  Player plain;
  if (!plain.open(file)) return 1;
  const auto t1 = Clock::now();
  for (int i = 0; ok && i < steps; ++i) ok = plain.run({"frame-back-step"}) && plain.wait(MPV_EVENT_PLAYBACK_RESTART);
  const double theirs = ms_since(t1) / steps;
  if (!ok) {
    std::fprintf(stderr, "mpv did not step\n");
    return 1;
  }
  std::printf("step back %d frames at 30 s, 1080p H.264, GOP 250\n", steps);
  std::printf("  player page (backward play): %8.2f ms/step (landed at %.3f s)\n", ours, ours_at);
  std::printf("  mpv frame-back-step:         %8.2f ms/step (landed at %.3f s)\n", theirs, plain.time_pos());
  std::printf("  ratio mpv / page:            %8.2f\n", theirs / ours);
  return 0;
}
