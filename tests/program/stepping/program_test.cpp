// Frame stepping in the real program, by its keys: twenty quick presses of
// "," on a file with a keyframe every 250 frames step back twenty frames,
// none lost and none jumped, and "." then steps one forward. The frame shown
// is checked against the frame list ffprobe reads from the file and against
// mpv's own frame number; screenshots are kept.
#include <cmath>

#include "tests/support/page_driver.h"

using namespace hv::test;
using namespace std::chrono_literals;

namespace {

const std::string watch = std::string("(async () => {") + kWatchHelpers + R"js(
  return { pause: await get('pause'), pos: await get('time-pos'), frame: await get('estimated-frame-number'), dir: await get('play-direction') };
})())js";

// The presentation times of the file's video frames, in order.
std::vector<double> frame_times(const fs::path& file) {
  std::string out = command_output("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" +
                                   file.string() + "'");
  std::vector<double> times;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) times.push_back(std::stod(line));
  return times;
}

// The index of the frame shown at `pos`: the last one that starts at or
// before it.
long frame_at(const std::vector<double>& times, double pos) {
  long n = -1;
  for (std::size_t i = 0; i < times.size(); ++i)
    if (times[i] <= pos + 0.0005) n = static_cast<long>(i);
  return n;
}

long frame_of(const json& w) { return w.contains("frame") && w["frame"].is_string() ? std::stol(w["frame"].get<std::string>()) : -1; }
double pos_of(const json& w) { return w.contains("pos") && w["pos"].is_string() ? std::stod(w["pos"].get<std::string>()) : -1; }

}  // namespace

using SteppingProgram = ProgramOnScreen;

TEST_F(SteppingProgram, TwentyQuickStepsBackLandTwentyFramesBack) {
  const fs::path clip = t.path() / "long-gop.mp4";
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 30 -c:v libx264 -preset ultrafast "
                    "-g 250 -keyint_min 250 -sc_threshold 0 -pix_fmt yuv420p '" + clip.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::vector<double> times = frame_times(clip);
  ASSERT_EQ(times.size(), 750u);

  const fs::path shots = artifacts("stepping");
  auto [report, log, env] = program_files(t.path(), x.name(), {{"HV_TEST_WATCH", watch}});
  Proc program_run({program().string(), clip.string()}, env, log);
  std::optional<XWin> win = shown_window(x, report, program_run.pid, "Halvane", 30s);
  ASSERT_TRUE(win) << read_bytes(log);
  Pointer keys(x, *win, shots);
  // Paused after the first keyframe interval, so that each step back decodes
  // from the keyframe 10 s earlier.
  ASSERT_TRUE(watch_until(report, [](const json& w) { return pos_of(w) > 12.5; }, 60s)) << read_bytes(log);
  keys.move(win->width / 2, win->height / 3);
  keys.key("space");
  std::optional<json> paused = watch_until(report, [](const json& w) { return w["pause"] == "yes"; }, 20s);
  ASSERT_TRUE(paused) << read_bytes(log);
  // Settled: the same position twice in a row.
  double start = -1;
  ASSERT_TRUE(eventually([&] {
    double a = pos_of(watched(report));
    std::this_thread::sleep_for(300ms);
    double b = pos_of(watched(report));
    start = b;
    return a >= 0 && a == b;
  }, 20s));
  const long first = frame_at(times, start);
  ASSERT_GT(first, 300);
  keys.shot("before-steps");

  keys.key(std::string("--delay 40") + [] {
    std::string k;
    for (int i = 0; i < 20; ++i) k += " comma";
    return k;
  }());
  // Every press is one frame: the position comes to rest twenty frames back.
  std::optional<json> back =
      watch_until(report, [&](const json& w) { return frame_at(times, pos_of(w)) == first - 20; }, 120s);
  keys.shot("twenty-back");
  ASSERT_TRUE(back) << watched(report).dump() << " from frame " << first << " to " << frame_at(times, pos_of(watched(report))) << "\n"
                    << read_bytes(log);
  // Nothing more comes after it (no late step, no jump), and "." goes one on.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(frame_at(times, pos_of(watched(report))), first - 20);
  EXPECT_EQ(frame_of(watched(report)), first - 20) << "mpv's own frame number";
  keys.key("period");
  std::optional<json> on =
      watch_until(report, [&](const json& w) { return frame_at(times, pos_of(w)) == first - 19; }, 30s);
  keys.shot("one-forward");
  ASSERT_TRUE(on) << "at frame " << frame_at(times, pos_of(watched(report))) << "\n" << read_bytes(log);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(frame_at(times, pos_of(watched(report))), first - 19);
  EXPECT_EQ(frame_of(watched(report)), first - 19) << "mpv's own frame number";
}
