// The real program opening a magnet link that a rate-limited
// python3-libtorrent seeder serves through opentracker on loopback: the add
// answers, the player plays the stream URL while the file downloads, seeks
// ahead into pieces not yet there, and status and buffered ranges show it.
#include "tests/app/program_harness.h"

#include "tests/torrent_program/swarm.h"

namespace {

using namespace hv::test;
using namespace std::chrono_literals;

std::vector<double> time_positions(const fs::path& report) {
  std::vector<double> out;
  for (const json& j : read_report(report))
    if (j.value("event", "") == "mpv" && j["payload"].value("name", json()) == "time-pos" &&
        j["payload"]["data"].is_number())
      out.push_back(j["payload"]["data"].get<double>());
  return out;
}

bool eventually(const std::function<bool()>& f, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

std::optional<json> step_outcomes(const fs::path& report, int step) {
  for (const json& j : read_report(report))
    if (j.value("event", "") == "test-outcome" && j.value("step", -1) == step) return j["outcomes"];
  return std::nullopt;
}

}  // namespace

TEST(TorrentProgram, MagnetPlaysWhileItDownloadsAndSeeksAhead) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  TempDir t;
  for (const char* d : {"home", "run", "config", "cache", "data"}) fs::create_directories(t.path / d);
  ::chmod((t.path / "run").c_str(), 0700);

  // 60 s of video, a keyframe every second, about 3 MB.
  const fs::path clip = t.path / "clip.mkv";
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
  // The torrent was seen before: its metadata is in the meta store, so the
  // add goes straight to the engine with it. (Fetching metadata from a
  // rate-limited peer is covered, unlimited, by the service's own test.)
  const fs::path meta = t.path / "cache/app.halvane/torrents/.meta";
  fs::create_directories(meta);
  std::ofstream(meta / (hash + ".torrent"), std::ios::binary) << swarm.torrent_bytes();

  const json prefs = {{"seeding", false}, {"portForward", false}, {"encryption", "on"}, {"proxy", ""},
                      {"route", {{"kind", "auto"}}}};
  const json which = {{"infoHash", hash}, {"index", 0}};
  const json steps = {{"steps", json::array({
                          {{"calls", json::array({{{"cmd", "torrent_add"}, {"args", {{"source", magnet}, {"prefs", prefs}}}}})}},
                          {{"wait", 60000},
                           {"calls", json::array({{{"cmd", "torrent_status"}, {"args", which}},
                                                  {{"cmd", "torrent_buffered"}, {"args", which}}})}},
                      })}};
  const fs::path calls = t.path / "calls.json";
  std::ofstream(calls) << steps.dump();
  const fs::path report = t.path / "report.jsonl";
  const fs::path log = t.path / "program.log";
  Env env = {{"HOME", (t.path / "home").string()},
             {"XDG_RUNTIME_DIR", (t.path / "run").string()},
             {"XDG_CONFIG_HOME", (t.path / "config").string()},
             {"XDG_DATA_HOME", (t.path / "data").string()},
             {"XDG_CACHE_HOME", (t.path / "cache").string()},
             {"HV_TEST_REPORT", report.string()},
             {"HV_TEST_INVOKE", calls.string()},
             {"HV_TORRENT_LOOPBACK", "1"},
             {"HV_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json"}};
  Proc program_run({program().string()}, env, log);

  std::optional<json> added;
  ASSERT_TRUE(eventually([&] { return (added = step_outcomes(report, 0)).has_value(); }, 150s))
      << "no answer to torrent_add:\n" << file_text(log);
  ASSERT_TRUE((*added)[0].contains("json")) << added->dump() << "\n" << file_text(log);
  const json ta = (*added)[0]["json"];
  EXPECT_EQ(ta["info_hash"], hash);
  ASSERT_EQ(ta["files"].size(), 1u) << ta.dump();
  EXPECT_EQ(ta["files"][0]["size"].get<std::uint64_t>(), clip_size);
  EXPECT_EQ(ta["trackers"], json::array({tracker_url}));
  const std::string url = ta["files"][0]["url"];

  // A second launch hands the stream URL to the running player.
  Proc second({program().string(), url}, env, t.path / "second.log");
  EXPECT_TRUE(second.wait_exit(30s));
  ASSERT_TRUE(eventually([&] {
    auto tp = time_positions(report);
    return !tp.empty() && tp.back() > 2.0;
  }, 90s)) << "the stream never played:\n" << file_text(log);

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
  EXPECT_TRUE(eventually([&] {
    auto tp = time_positions(report);
    return !tp.empty() && tp.back() > 40.0;
  }, 90s)) << "no playing after the seek ahead:\n" << file_text(log);
  EXPECT_FALSE(step_outcomes(report, 1)) << "the status came before the seek was served";

  std::optional<json> later;
  ASSERT_TRUE(eventually([&] { return (later = step_outcomes(report, 1)).has_value(); }, 120s)) << file_text(log);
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
