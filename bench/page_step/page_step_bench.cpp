// Stepping back ten frames at 30 s of a 1080p H.264 file with a 250-frame
// keyframe interval the way the player page does it (one native step back,
// then backward play with a reversal buffer), beside mpv's plain
// frame-back-step for every step. Both are mpv drawing into a window on an X
// server the bench starts; rounds alternate the two (and which goes first).
//   build/bench/page_step/bench_page_step [rounds]
#include <sys/sysinfo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/figures.h"
#include "bench/support/mpv_player.h"
#include "tests/support/x_session.h"

namespace {

using hv::bench::Clock;
using hv::bench::ms_since;

constexpr int kSteps = 10;
constexpr double kAt = 30.0;
constexpr double kFrame = 1 / 25.0;

const hv::bench::MpvPlayer::Options kWindow = {
    {"vo", "gpu"}, {"gpu-sw", "yes"}, {"geometry", "1920x1080+0+0"}};

struct Run {
  std::vector<double> step_ms;
  double landed = -1;
  bool backward = false;  // the page's way: backward play started in time
};

// A step in the play direction ends when the position has moved and the
// player has paused again.
bool step_and_settle(hv::bench::MpvPlayer& p) {
  const double before = p.time_pos();
  if (!p.run({"frame-step", "1", "mute"})) return false;
  for (int i = 0; i < 6000; ++i) {
    p.drain(0.01);
    if (p.paused() && p.time_pos() != before) return p.drawn();
  }
  return false;
}

// The page's budget: a quarter of the memory, at most 4 GiB.
uint64_t budget() {
  struct sysinfo info {};
  const uint64_t ram = sysinfo(&info) == 0 ? static_cast<uint64_t>(info.totalram) * info.mem_unit : 0;
  const uint64_t gib = 1024ULL * 1024 * 1024;
  return ram > 0 ? std::min(ram / 4, 4 * gib) : gib;
}

bool page(const std::string& file, Run& run) {
  hv::bench::MpvPlayer p;
  if (!p.open(file, kAt, kWindow) || !p.drawn()) return false;
  auto t = Clock::now();
  if (!p.back_steps(1) || !p.drawn()) return false;
  run.step_ms.push_back(ms_since(t));
  const double at = p.time_pos();
  // The switch is waited for at most 8 s, as the page does; one that does not
  // land within the tolerance falls back to an exact seek and native steps.
  t = Clock::now();
  bool ok = p.set("file-local-options/video-reversal-buffer", std::to_string(budget())) &&
            p.set("file-local-options/play-direction", "backward");
  run.backward = ok && p.wait(MPV_EVENT_PLAYBACK_RESTART, 8) && std::abs(p.time_pos() - at) <= std::max(2.5 * kFrame, 0.1);
  if (run.backward) {
    for (int i = 1; ok && i < kSteps; ++i) {
      ok = step_and_settle(p);
      run.step_ms.push_back(ms_since(t));
      t = Clock::now();
    }
  } else if (ok) {
    ok = p.set("file-local-options/play-direction", "forward") &&
         p.run({"seek", std::to_string(at - kFrame), "absolute+exact"}) && p.wait(MPV_EVENT_PLAYBACK_RESTART) &&
         p.drawn();
    run.step_ms.push_back(ms_since(t));
    for (int i = 2; ok && i < kSteps; ++i) {
      t = Clock::now();
      ok = p.back_steps(1) && p.drawn();
      run.step_ms.push_back(ms_since(t));
    }
  }
  run.landed = p.time_pos();
  return ok;
}

bool plain(const std::string& file, Run& run) {
  hv::bench::MpvPlayer p;
  if (!p.open(file, kAt, kWindow) || !p.drawn()) return false;
  for (int i = 0; i < kSteps; ++i) {
    const auto t = Clock::now();
    if (!p.back_steps(1) || !p.drawn()) return false;
    run.step_ms.push_back(ms_since(t));
  }
  run.landed = p.time_pos();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string file = hv::bench::clip_1080p_gop250();
  if (file.empty()) return 1;
  hv::test::XSession x;
  if (!x.error().empty()) {
    std::fprintf(stderr, "%s\n", x.error().c_str());
    return 1;
  }
  setenv("DISPLAY", x.name().c_str(), 1);
  const std::string load_start = hv::bench::load_average();
  Run warm_a, warm_b;
  if (!page(file, warm_a) || !plain(file, warm_b)) {
    std::fprintf(stderr, "a warm-up pass failed\n");
    return 1;
  }

  std::vector<double> first_a, first_b, switch_a, switch_b, later_a, later_b;
  int backward = 0;
  for (int r = 0; r < rounds; ++r) {
    Run a, b;
    const bool ok = r % 2 == 0 ? page(file, a) && plain(file, b) : plain(file, b) && page(file, a);
    if (!ok || a.step_ms.size() != kSteps) {
      std::fprintf(stderr, "round %d did not finish (page's way at %.3f s)\n", r + 1, a.landed);
      return 1;
    }
    if (std::fabs(a.landed - b.landed) > 0.001) {
      std::fprintf(stderr, "the page's way landed at %.3f s, mpv at %.3f s\n", a.landed, b.landed);
      return 1;
    }
    backward += a.backward;
    first_a.push_back(a.step_ms[0]);
    first_b.push_back(b.step_ms[0]);
    switch_a.push_back(a.step_ms[1]);
    switch_b.push_back(b.step_ms[1]);
    for (int i = 2; i < kSteps; ++i) {
      later_a.push_back(a.step_ms[i]);
      later_b.push_back(b.step_ms[i]);
    }
  }
  std::printf("step back %d frames at %.0f s, 1080p H.264, GOP 250, %d rounds alternating; ms\n", kSteps, kAt, rounds);
  std::printf("ours = the player page's way (native first step, then backward play, buffer %.1f GiB; backward "
              "play started in %d of %d rounds); ref = mpv frame-back-step; both --vo=gpu --gpu-sw in a 1920x1080 "
              "window on Xvfb; landings equal\n",
              static_cast<double>(budget()) / (1024.0 * 1024 * 1024), backward, rounds);
  hv::bench::print_header();
  hv::bench::print_row("first backward step", first_a, first_b, "<= 1.0", 1.0);
  hv::bench::print_row("second step (the switch)", switch_a, switch_b, "-", -1);
  hv::bench::print_row("later backward steps", later_a, later_b, "< 0.1", 0.1 - 1e-9);
  std::printf("load average at the start: %s\nload average at the end:   %s\n", load_start.c_str(),
              hv::bench::load_average().c_str());
  return 0;
}
