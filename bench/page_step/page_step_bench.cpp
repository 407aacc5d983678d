// Stepping back ten frames at 30 s of a 1080p H.264 file with a 250-frame
// keyframe interval the way the player page does it (one native step back,
// then backward play with a reversal buffer), beside mpv's plain
// frame-back-step for every step, in the same run.
#include <sys/sysinfo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
  bool wait(mpv_event_id id, double limit_s = 60) {
    const auto end = Clock::now() + std::chrono::duration<double>(limit_s);
    for (;;) {
      const double left = std::chrono::duration<double>(end - Clock::now()).count();
      if (left <= 0) return false;
      mpv_event* e = mpv_wait_event(h, left);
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
  // The page's budget: a quarter of the memory, at most 4 GiB.
  struct sysinfo info {};
  const uint64_t ram = sysinfo(&info) == 0 ? static_cast<uint64_t>(info.totalram) * info.mem_unit : 0;
  const uint64_t gib = 1024ULL * 1024 * 1024;
  const uint64_t budget = ram > 0 ? std::min(ram / 4, 4 * gib) : gib;
  const double frame = 1 / 25.0;

  const auto t0 = Clock::now();
  bool ok = page.run({"frame-back-step"}) && page.wait(MPV_EVENT_PLAYBACK_RESTART);
  const double p = page.time_pos();
  // The switch is waited for at most 8 s, as the page does; one that does not
  // land within the tolerance falls back to an exact seek and native steps.
  ok = ok && page.set("file-local-options/video-reversal-buffer", std::to_string(budget)) &&
       page.set("file-local-options/play-direction", "backward");
  const bool restarted = ok && page.wait(MPV_EVENT_PLAYBACK_RESTART, 8);
  const bool backward = restarted && std::abs(page.time_pos() - p) <= std::max(2.5 * frame, 0.1);
  int done = 1;
  if (ok && backward) {
    for (; ok && done < steps; ++done) ok = page.step_and_settle();
  } else if (ok) {
    ok = page.set("file-local-options/play-direction", "forward") &&
         page.run({"seek", std::to_string(p - frame), "absolute+exact"}) && page.wait(MPV_EVENT_PLAYBACK_RESTART);
    for (++done; ok && done < steps; ++done) ok = page.run({"frame-back-step"}) && page.wait(MPV_EVENT_PLAYBACK_RESTART);
  }
  const double ours = ms_since(t0) / steps;
  const double ours_at = page.time_pos();
  if (!ok) {
    std::fprintf(stderr, "the page's way of stepping back did not finish (%d of %d steps, at %.3f s)\n", done, steps,
                 ours_at);
    return 1;
  }
  const char* path = backward ? "backward play" : "backward play did not start in 8 s: native";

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
  std::printf("  player page (%s, buffer %.1f GiB): %8.2f ms/step (landed at %.3f s)\n", path,
              static_cast<double>(budget) / gib, ours, ours_at);
  std::printf("  mpv frame-back-step:         %8.2f ms/step (landed at %.3f s)\n", theirs, plain.time_pos());
  std::printf("  ratio mpv / page:            %8.2f\n", theirs / ours);
  return 0;
}
