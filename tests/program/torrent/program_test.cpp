// The real program opening a magnet link that a rate-limited
// python3-libtorrent seeder serves through opentracker on loopback: the add
// answers, the player plays the stream URL while the file downloads, seeks
// ahead into pieces not yet there, and status and buffered ranges show it.
#include "tests/support/program_harness.h"

#include "tests/program/torrent/swarm.h"

namespace {

using namespace hv::test;
using namespace std::chrono_literals;

std::optional<json> step_outcomes(const fs::path& report, int step) {
  for (const json& j : read_report(report))
    if (j.value("event", "") == "test-outcome" && j.value("window", "") == "main" && j.value("step", -1) == step)
      return j["outcomes"];
  return std::nullopt;
}

}  // namespace

TEST(TorrentProgram, MagnetPlaysWhileItDownloadsAndSeeksAhead) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  TempDir t;

  // 60 s of video, a keyframe every second, about 3 MB.
  const fs::path clip = t.path() / "clip.mkv";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=25 -t 60 -c:v libx264 "
                         "-preset ultrafast -g 25 -pix_fmt yuv420p '" + clip.string() + "'").c_str()),
            0);
  const auto clip_size = fs::file_size(clip);

  // About 150 s for the whole file: playing starts long before it is there.
  FileSwarm swarm(clip, std::max<std::size_t>(clip_size / 150, 16384));
  ASSERT_TRUE(swarm.ready()) << "the tracker never handed out the seeder";
  const std::string hash = swarm.info_hash();
  const std::string magnet = swarm.magnet();
  const std::string tracker_url = swarm.tracker_url();
  const json prefs = {{"seeding", false}, {"portForward", false}, {"encryption", "on"}, {"proxy", ""},
                      {"route", {{"kind", "auto"}}}};
  const json which = {{"infoHash", hash}, {"index", 0}};
  const json steps = {{"steps", json::array({
                          {{"calls", json::array({{{"cmd", "torrent_add"}, {"args", {{"source", magnet}, {"prefs", prefs}}}}})}},
                          {{"wait", 60000},
                           {"calls", json::array({{{"cmd", "torrent_status"}, {"args", which}},
                                                  {{"cmd", "torrent_buffered"}, {"args", which}}})}},
                      })}};
  const fs::path calls = t.path() / "calls.json";
  std::ofstream(calls) << steps.dump();
  const fs::path report = t.path() / "report.jsonl";
  const fs::path log = t.path() / "program.log";
  Env env = program_env(t.path(), report);
  env["HV_TEST_INVOKE"] = calls.string();
  env["HV_TORRENT_LOOPBACK"] = "1";
  env["HV_UPDATE_ENDPOINT"] = "http://127.0.0.1:9/latest.json";
  Proc program_run({program().string()}, env, log);

  std::optional<json> added;
  ASSERT_TRUE(eventually([&] { return (added = step_outcomes(report, 0)).has_value(); }, 150s, every(200ms)))
      << "no answer to torrent_add:\n" << read_bytes(log);
  ASSERT_TRUE((*added)[0].contains("json")) << added->dump() << "\n" << read_bytes(log);
  const json ta = (*added)[0]["json"];
  EXPECT_EQ(ta["info_hash"], hash);
  ASSERT_EQ(ta["files"].size(), 1u) << ta.dump();
  EXPECT_EQ(ta["files"][0]["size"].get<std::uint64_t>(), clip_size);
  EXPECT_EQ(ta["trackers"], json::array({tracker_url}));
  const std::string url = ta["files"][0]["url"];

  // A second launch hands the stream URL to the running player.
  Proc second({program().string(), url}, env, t.path() / "second.log");
  EXPECT_TRUE(second.wait_exit(30s));
  ASSERT_TRUE(plays_past(report, 2.0)) << "the stream never played:\n" << read_bytes(log);

  // A click three quarters along the seek bar (just above the control
  // bar), well past what has arrived.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  auto w = find_x_window(dpy, program_run.pid);
  XCloseDisplay(dpy);
  ASSERT_TRUE(w);
  const std::string wid = std::to_string(w->id);
  const std::string x = std::to_string(w->width * 3 / 4), y = std::to_string(w->height - 56);
  std::system(("xdotool mousemove --window " + wid + " " + x + " " + std::to_string(w->height - 120)).c_str());
  std::this_thread::sleep_for(500ms);
  std::system(("xdotool mousemove --window " + wid + " " + x + " " + y + " sleep 0.5 click 1").c_str());
  EXPECT_TRUE(plays_past(report, 40.0)) << "no playing after the seek ahead:\n" << read_bytes(log);
  EXPECT_FALSE(step_outcomes(report, 1)) << "the status came before the seek was served";

  std::optional<json> later;
  ASSERT_TRUE(eventually([&] { return (later = step_outcomes(report, 1)).has_value(); }, 120s, every(200ms))) << read_bytes(log);
  const json status = (*later)[0]["json"];
  EXPECT_EQ(status["state"], "live") << status.dump();
  EXPECT_GT(status["file_done"].get<std::uint64_t>(), 0u) << status.dump();
  EXPECT_EQ(status["file_size"].get<std::uint64_t>(), clip_size);
  EXPECT_GT(status["peers_seen"].get<std::uint64_t>(), 0u) << status.dump();
  const json buffered = (*later)[1]["json"];
  ASSERT_TRUE(buffered.is_array()) << later->dump();
  ASSERT_FALSE(buffered.empty()) << later->dump();
  // Still downloading then, so the seek ahead was served before the file was
  // all there.
  EXPECT_LT(status["file_done"].get<std::uint64_t>(), clip_size) << status.dump();
  EXPECT_LT(buffered.back()[1].get<double>(), 1.0) << buffered.dump();
  EXPECT_GT(buffered.back()[1].get<double>(), 0.0) << buffered.dump();
}
