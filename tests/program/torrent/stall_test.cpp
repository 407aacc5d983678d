// The real program playing a torrent's file while it downloads from its
// only seeder, a python3-libtorrent seeder on loopback: when the seeder
// leaves, the page says that playback waits for data and that no connected
// peer has the part (not that the network blocks torrents); when the seeder
// comes back, playback goes on by itself.
#include "tests/program/torrent/play.h"
#include "tests/program/torrent/swarm.h"
#include "tests/support/page_driver.h"

namespace {

using namespace hv::test;
using namespace std::chrono_literals;

const char* const kWatch = R"js((() => ({
  loading: document.querySelector('.loading-title')?.textContent ?? null,
  sub: document.querySelector('.loading-sub')?.textContent ?? null,
  badge: document.querySelector('.torrent-badge')?.textContent ?? null,
}))())js";

}  // namespace

using TorrentStall = ProgramOnScreen;

TEST_F(TorrentStall, TheOnlySeederLeavesAndComesBack) {
  const fs::path clip = t.path() / "clip.mkv";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=25 -t 60 -c:v libx264 "
                         "-preset ultrafast -g 25 -pix_fmt yuv420p '" + clip.string() + "'").c_str()),
            0);
  // Twice as fast as it plays: no wait before the seeder leaves.
  FileSwarm swarm(clip, std::max<std::size_t>(fs::file_size(clip) / 30, 16384));
  ASSERT_TRUE(swarm.ready()) << "the tracker never handed out the seeder";
  auto [report, log, env] = program_files(t.path(), x.name(), {{"HV_TEST_WATCH", kWatch},
                                                               {"HV_TEST_INVOKE", add_magnet_calls(t.path(), swarm.magnet()).string()},
                                                               {"HV_TORRENT_LOOPBACK", "1"},
                                                               {"HV_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json"}});
  Proc run({program().string()}, env, log);
  ASSERT_NO_FATAL_FAILURE(play_added_file(t.path(), report, log, env));

  const fs::path shots = artifacts("torrent_stall");
  auto shot = [&](const std::string& name) {
    auto win = viewable_window(x.dpy(), run.pid);
    ASSERT_TRUE(win);
    Pointer(x, *win, shots).shot(name);
  };
  swarm.stop_seeder();
  json seen;
  ASSERT_TRUE(page_shows(report, [](const json& v) {
    return v["loading"] == "Waiting for data…" && v["sub"] == "No one who is connected has this part yet" &&
           v["badge"].is_string() && v["badge"].get<std::string>().find("Peers: 0") != std::string::npos;
  }, seen, 120s)) << seen.dump() << read_bytes(log);
  EXPECT_EQ(last_change(report, "paused-for-cache"), true);
  ASSERT_NO_FATAL_FAILURE(shot("1-waiting"));
  const double stalled_at = time_positions(report).back();

  ASSERT_TRUE(swarm.restart_seeder()) << "the seeder did not start again";
  EXPECT_TRUE(plays_past(report, stalled_at + 3.0, 180s)) << "playback did not go on:\n" << read_bytes(log);
  EXPECT_TRUE(page_shows(report, [](const json& v) { return v["loading"].is_null(); }, seen)) << seen.dump();
  ASSERT_NO_FATAL_FAILURE(shot("2-playing-again"));
}
