// Stepping back ten frames from 30 s of a 1080p H.264 file with a 250-frame
// keyframe interval (a keyframe at 30 s, so the first step decodes the whole
// interval before it): our step engine, handing out the picture, beside mpv's
// frame-back-step with mpv drawing each picture into its window on an X server
// the bench starts. Rounds alternate the two sides (and which goes first);
// each side starts a new session (ours) or player (mpv) in the same process,
// positioned at 30 s with its picture ready, and every landing is checked
// equal.
//   build/bench/step/bench_step [rounds]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/figures.h"
#include "bench/support/mpv_player.h"
#include "src/step/frame/frame_step.h"
#include "tests/support/x_session.h"

namespace {

using hv::bench::Clock;
using hv::bench::ms_since;

constexpr int kSteps = 10;
constexpr double kAt = 30.0;

struct Run {
  std::vector<double> step_ms;
  std::vector<double> landed;
};

bool ours(const std::string& file, Run& run) {
  hv::step::StepState state;  // fresh: nothing decoded yet
  auto enter = hv::step::step_enter(state, file, kAt);
  if (!enter.ok()) {
    std::fprintf(stderr, "step_enter: %s\n", enter.error().c_str());
    return false;
  }
  for (int i = 0; i < kSteps; ++i) {
    const auto t = Clock::now();
    auto r = hv::step::step_move(state, -1);
    run.step_ms.push_back(ms_since(t));
    if (!r.ok() || r->size() != 16u + 1920u * 1080u * 4u) {
      std::fprintf(stderr, "step_move: %s\n", r.ok() ? "wrong picture size" : r.error().c_str());
      return false;
    }
    double pts;
    std::memcpy(&pts, r->data() + 8, 8);
    run.landed.push_back(pts);
  }
  return true;
}

bool mpv(const std::string& file, Run& run) {
  hv::bench::MpvPlayer p;
  // Mesa's software GL into a window of the picture's size.
  if (!p.open(file, kAt, {{"vo", "gpu"}, {"gpu-sw", "yes"}, {"audio", "no"}, {"geometry", "1920x1080+0+0"}}) ||
      !p.drawn())
    return false;
  for (int i = 0; i < kSteps; ++i) {
    const auto t = Clock::now();
    if (!p.back_steps(1) || !p.drawn()) return false;
    run.step_ms.push_back(ms_since(t));
    run.landed.push_back(p.time_pos());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string file = hv::bench::clip_1080p_gop250();
  if (file.empty()) return 1;
  hv::test::XSession x;
  if (!x.error().empty()) {
    std::fprintf(stderr, "%s\n", x.error().c_str());
    return 1;
  }
  setenv("DISPLAY", x.name().c_str(), 1);
  const std::string load_start = hv::bench::load_average();
  // One untimed pass each: the file in the page cache, GL set up once.
  Run warm_a, warm_b;
  if (!ours(file, warm_a) || !mpv(file, warm_b)) {
    std::fprintf(stderr, "a warm-up pass failed\n");
    return 1;
  }

  std::vector<double> first_ours, first_mpv, later_ours, later_mpv;
  for (int r = 0; r < rounds; ++r) {
    Run a, b;
    const bool ok = r % 2 == 0 ? ours(file, a) && mpv(file, b) : mpv(file, b) && ours(file, a);
    if (!ok) {
      std::fprintf(stderr, "round %d did not finish\n", r + 1);
      return 1;
    }
    for (int i = 0; i < kSteps; ++i) {
      if (std::fabs(a.landed[i] - b.landed[i]) > 0.001) {
        std::fprintf(stderr, "step %d landed at %.3f s, mpv at %.3f s\n", i + 1, a.landed[i], b.landed[i]);
        return 1;
      }
      (i == 0 ? first_ours : later_ours).push_back(a.step_ms[i]);
      (i == 0 ? first_mpv : later_mpv).push_back(b.step_ms[i]);
    }
  }
  std::printf("step back %d frames from %.0f s, 1080p H.264, GOP 250, %d rounds alternating; ms\n", kSteps, kAt,
              rounds);
  std::printf("ours = step engine (picture handed out as RGBA); ref = mpv frame-back-step, --vo=gpu --gpu-sw in a "
              "1920x1080 window on Xvfb; every landing equal\n");
  hv::bench::print_header();
  hv::bench::print_row("first backward step", first_ours, first_mpv, "<= 1.0", 1.0);
  hv::bench::print_row("later backward steps", later_ours, later_mpv, "< 0.1", 0.1 - 1e-9);
  // The untimed first pass: the first session of the process, whose
  // pictures go into pages the kernel hands out for the first time.
  std::printf("%-34s %5d %11.3f %11s %11.3f %11s %7.3f  (first session of the process, one pass)\n",
              "first step, fresh", 1, warm_a.step_ms[0], "", warm_b.step_ms[0], "",
              warm_a.step_ms[0] / warm_b.step_ms[0]);
  std::printf("load average at the start: %s\nload average at the end:   %s\n", load_start.c_str(),
              hv::bench::load_average().c_str());
  return 0;
}
