// Stepping back ten frames at 30 s of a 1080p H.264 file with a 250-frame
// keyframe interval the way the player page does it (one native step back,
// then backward play with a reversal buffer), beside mpv's plain
// frame-back-step for every step, in the same run.
#include <sys/sysinfo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/mpv_player.h"

namespace {

using hv::bench::Clock;
using hv::bench::ms_since;

// A step in the play direction ends when the position has moved and the
// player has paused again.
bool step_and_settle(hv::bench::MpvPlayer& p) {
  const double before = p.time_pos();
  if (!p.run({"frame-step", "1", "mute"})) return false;
  for (int i = 0; i < 6000; ++i) {
    p.drain(0.01);
    if (p.paused() && p.time_pos() != before) return true;
  }
  return false;
}

}  // namespace

int main() {
  const int steps = 10;
  const std::string file = hv::bench::clip_1080p_gop250();
  if (file.empty()) return 1;

  hv::bench::MpvPlayer page;
  if (!page.open(file, 30)) {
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
    for (; ok && done < steps; ++done) ok = step_and_settle(page);
  } else if (ok) {
    ok = page.set("file-local-options/play-direction", "forward") &&
         page.run({"seek", std::to_string(p - frame), "absolute+exact"}) && page.wait(MPV_EVENT_PLAYBACK_RESTART);
    for (++done; ok && done < steps; ++done) ok = page.back_steps(1);
  }
  const double ours = ms_since(t0) / steps;
  const double ours_at = page.time_pos();
  if (!ok) {
    std::fprintf(stderr, "the page's way of stepping back did not finish (%d of %d steps, at %.3f s)\n", done, steps,
                 ours_at);
    return 1;
  }
  const char* path = backward ? "backward play" : "backward play did not start in 8 s: native";

  hv::bench::MpvPlayer plain;
  if (!plain.open(file, 30)) return 1;
  const auto t1 = Clock::now();
  ok = plain.back_steps(steps);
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
