// Stepping back ten frames from 30 s of a 1080p H.264 file with a 250-frame
// keyframe interval (a keyframe at 30 s, so the first step decodes the whole
// interval before it): our step engine beside mpv's frame-back-step through
// libmpv (video decoded, not shown), both in-process, the same runs. Every
// step is timed and printed, the first on its own; both must land on the same
// picture each time. The load average is printed before and after, and the
// first step's ratio within each run, as the machine's load moves between runs.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/figures.h"
#include "bench/support/mpv_player.h"
#include "src/step/frame/frame_step.h"

namespace {

using hv::bench::Clock;
using hv::bench::ms_since;

constexpr int kSteps = 10;
constexpr int kRuns = 9;
constexpr double kAt = 30.0;

struct Run {
  double enter_ms = 0;
  std::vector<double> step_ms;
  std::vector<double> landed;
};

bool ours(const std::string& file, Run& run) {
  hv::step::StepState state;  // fresh: nothing decoded yet
  auto t = Clock::now();
  auto enter = hv::step::step_enter(state, file, kAt);
  run.enter_ms = ms_since(t);
  if (!enter.ok()) {
    std::fprintf(stderr, "step_enter: %s\n", enter.error().c_str());
    return false;
  }
  for (int i = 0; i < kSteps; ++i) {
    t = Clock::now();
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
  if (!p.open(file, kAt, {{"audio", "no"}})) return false;
  for (int i = 0; i < kSteps; ++i) {
    const auto t = Clock::now();
    if (!p.back_steps(1)) return false;
    run.step_ms.push_back(ms_since(t));
    run.landed.push_back(p.time_pos());
  }
  return true;
}

void print_load(const char* when) {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  std::printf("load average %s: %s\n", when, line.c_str());
}

}  // namespace

int main() {
  const std::string file = hv::bench::clip_1080p_gop250();
  if (file.empty()) return 1;
  print_load("at the start");
  // One untimed pass each, so both read the file from the page cache.
  Run warm_a, warm_b;
  if (!ours(file, warm_a) || !mpv(file, warm_b)) return 1;

  std::vector<double> first_ours, first_mpv, enter_first, later_ours, later_mpv, first_ratio;
  std::vector<std::vector<double>> each_ours(kSteps), each_mpv(kSteps);
  for (int r = 0; r < kRuns; ++r) {
    Run a, b;
    if (!ours(file, a)) return 1;
    if (!mpv(file, b)) {
      std::fprintf(stderr, "mpv did not step\n");
      return 1;
    }
    for (int i = 0; i < kSteps; ++i) {
      if (std::fabs(a.landed[i] - b.landed[i]) > 0.001) {
        std::fprintf(stderr, "step %d landed at %.3f s, mpv at %.3f s\n", i + 1, a.landed[i], b.landed[i]);
        return 1;
      }
      each_ours[i].push_back(a.step_ms[i]);
      each_mpv[i].push_back(b.step_ms[i]);
      if (i > 0) {
        later_ours.push_back(a.step_ms[i]);
        later_mpv.push_back(b.step_ms[i]);
      }
    }
    first_ours.push_back(a.step_ms[0]);
    first_mpv.push_back(b.step_ms[0]);
    first_ratio.push_back(a.step_ms[0] / b.step_ms[0]);
    enter_first.push_back(a.enter_ms + a.step_ms[0]);
  }
  std::printf("step back %d frames from %.0f s, 1080p H.264, GOP 250; ms, ours = step engine, ref = mpv "
              "frame-back-step; every landing checked equal\n",
              kSteps, kAt);
  hv::bench::print_header();
  hv::bench::print_row("first step", first_ours, first_mpv);
  hv::bench::print_row("enter + first step", enter_first, first_mpv);
  for (int i = 0; i < kSteps; ++i)
    hv::bench::print_row("step " + std::to_string(i + 1), each_ours[i], each_mpv[i]);
  hv::bench::print_row("steps 2-10", later_ours, later_mpv);
  hv::bench::print_alone("first step, ours / mpv in each run", first_ratio);
  print_load("at the end");
  return 0;
}
