// Stepping back ten frames at 30 s of a 1080p H.264 file with a 250-frame
// keyframe interval: our step engine beside mpv's frame-back-step (through
// libmpv, video decoded but not shown), in the same run.
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/support/mpv_player.h"
#include "src/step/frame/frame_step.h"

namespace {

using hv::bench::Clock;
using hv::bench::ms_since;

double mpv_ms_per_step(const std::string& file, int steps, double* landed) {
  hv::bench::MpvPlayer mpv;
  if (!mpv.open(file, 30, {{"audio", "no"}})) return -1;
  const auto t0 = Clock::now();
  if (!mpv.back_steps(steps)) return -1;
  const double ms = ms_since(t0) / steps;
  *landed = mpv.time_pos();
  return ms;
}

}  // namespace

int main() {
  const int steps = 10;
  const std::string file = hv::bench::clip_1080p_gop250();
  if (file.empty()) return 1;

  hv::step::StepState state;
  auto t_enter = Clock::now();
  auto enter = hv::step::step_enter(state, file, 30.0);
  const double enter_ms = ms_since(t_enter);
  if (!enter.ok()) {
    std::fprintf(stderr, "step_enter: %s\n", enter.error().c_str());
    return 1;
  }
  const auto t0 = Clock::now();
  for (int i = 0; i < steps; ++i) {
    auto r = hv::step::step_move(state, -1);
    if (!r.ok()) {
      std::fprintf(stderr, "step_move: %s\n", r.error().c_str());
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
