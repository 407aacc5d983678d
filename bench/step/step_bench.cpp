// Stepping back ten frames at 30 s of a 1080p H.264 file with a 250-frame
// keyframe interval: our step engine beside mpv's frame-back-step (through
// libmpv, video decoded but not shown), in the same run.
#include <clocale>
#include <chrono>
#include <cstdio>
#include <string>

#include <mpv/client.h>

#include "src/frame_step/frame_step.h"
#include "tests/media_fixture/media_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool wait_for(mpv_handle* h, mpv_event_id id) {
  for (;;) {
    mpv_event* e = mpv_wait_event(h, 60);
    if (e->event_id == id) return true;
    if (e->event_id == MPV_EVENT_NONE || e->event_id == MPV_EVENT_SHUTDOWN ||
        e->event_id == MPV_EVENT_END_FILE) {
      return false;
    }
  }
}

double mpv_ms_per_step(const std::string& file, int steps, double* landed) {
  std::setlocale(LC_NUMERIC, "C");
  mpv_handle* h = mpv_create();
  if (!h) return -1;
  for (auto [k, v] : {std::pair{"vo", "null"}, {"ao", "null"}, {"audio", "no"}, {"pause", "yes"},
                      {"hr-seek", "yes"}, {"config", "no"}, {"terminal", "no"}}) {
    mpv_set_option_string(h, k, v);
  }
  if (mpv_initialize(h) < 0) return -1;
  const char* load[] = {"loadfile", file.c_str(), nullptr};
  mpv_command(h, load);
  if (!wait_for(h, MPV_EVENT_FILE_LOADED) || !wait_for(h, MPV_EVENT_PLAYBACK_RESTART)) return -1;
  const char* seek[] = {"seek", "30", "absolute+exact", nullptr};
  mpv_command(h, seek);
  if (!wait_for(h, MPV_EVENT_PLAYBACK_RESTART)) return -1;
  const auto t0 = Clock::now();
  for (int i = 0; i < steps; ++i) {
    const char* back[] = {"frame-back-step", nullptr};
    mpv_command(h, back);
    if (!wait_for(h, MPV_EVENT_PLAYBACK_RESTART)) return -1;
  }
  const double ms = ms_since(t0) / steps;
  mpv_get_property(h, "time-pos", MPV_FORMAT_DOUBLE, landed);
  mpv_terminate_destroy(h);
  return ms;
}

}  // namespace

int main() {
  const int steps = 10;
  const std::string file = hv::testmedia::bench_clip_1080p_gop250();
  if (file.empty()) {
    std::fprintf(stderr, "could not make the 1080p clip with ffmpeg\n");
    return 1;
  }

  hv::step::StepState state;
  auto t_enter = Clock::now();
  auto enter = hv::step::step_enter(state, file, 30.0);
  const double enter_ms = ms_since(t_enter);
  if (!enter.ok()) {
    std::fprintf(stderr, "step_enter: %s\n", enter.error.c_str());
    return 1;
  }
  const auto t0 = Clock::now();
  for (int i = 0; i < steps; ++i) {
    auto r = hv::step::step_move(state, -1);
    if (!r.ok()) {
      std::fprintf(stderr, "step_move: %s\n", r.error.c_str());
      return 1;
    }
  }
  const double ours = ms_since(t0) / steps;
  const auto& ring = state.shared().slot->ring();
  const double ours_at = ring.frames()[ring.cursor()].pts;

  double mpv_at = 0;
  const double theirs = mpv_ms_per_step(file, steps, &mpv_at);
  if (theirs < 0) {
    std::fprintf(stderr, "mpv did not step\n");
    return 1;
  }
  std::printf("step back %d frames at 30 s, 1080p H.264, GOP 250\n", steps);
  std::printf("  halvane step engine: %8.2f ms/step (landed at %.3f s; enter %.1f ms)\n", ours, ours_at, enter_ms);
  std::printf("  mpv frame-back-step: %8.2f ms/step (landed at %.3f s)\n", theirs, mpv_at);
  std::printf("  ratio mpv / halvane: %8.2f\n", theirs / ours);
  return 0;
}
