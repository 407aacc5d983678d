// The real program started with a magnet link on its command line: the link
// dialog opens with it, Return opens it, and the file plays, though the
// tracker hands the program its own address among the peers it resolves
// the metadata from.
#include "src/torrent/announce/announce.h"
#include "tests/program/torrent/swarm.h"
#include "tests/support/page_driver.h"

namespace {

using namespace hv::test;
using namespace std::chrono_literals;

const char* const kWatch = R"js((() => ({
  typed: document.activeElement?.classList.contains('link-input') ? document.activeElement.value : null,
  status: document.querySelector('.link-status, .link-error, .link-hint')?.textContent ?? null,
}))())js";

}  // namespace

using TorrentMagnet = ProgramOnScreen;

TEST_F(TorrentMagnet, FromTheCommandLineThroughTheDialogItPlays) {
  const fs::path clip = t.path() / "clip.mkv";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=25 -t 20 -c:v libx264 "
                         "-preset ultrafast -g 25 -pix_fmt yuv420p '" + clip.string() + "'").c_str()),
            0);
  FileSwarm swarm(clip, std::max<std::size_t>(fs::file_size(clip) / 10, 16384));
  ASSERT_TRUE(swarm.ready()) << "the tracker never handed out the seeder";
  auto [report, log, env] = program_files(t.path(), x.name(), {{"HV_TEST_WATCH", kWatch}, {"HV_TORRENT_LOOPBACK", "1"},
                                                               {"HV_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json"}});
  Proc run({program().string(), swarm.magnet()}, env, log);
  auto win = shown_window(x, report, run.pid, "Halvane", 60s);
  ASSERT_TRUE(win) << read_bytes(log);
  json seen;
  ASSERT_TRUE(page_settles(report, [&](const json& v) { return v["typed"] == swarm.magnet(); }, seen, 90s))
      << seen.dump() << read_bytes(log);
  Pointer hands(x, *win, artifacts("torrent_magnet"));
  hands.shot("1-prefilled");
  hands.key("Return");
  ASSERT_TRUE(plays_past(report, 1.0, 150s)) << seen.dump() << read_bytes(log);
  auto playing = viewable_window(x.dpy(), run.pid);
  ASSERT_TRUE(playing);
  Pointer(x, *playing, artifacts("torrent_magnet")).shot("2-playing");

  // The program's own listen port is among the peers the tracker hands out.
  bool own = false;
  for (const auto& p : hv::torrent::announce_all_trackers(swarm.magnet(), swarm.info_hash(), 1, {}))
    own = own || (p.port() >= 42800 && p.port() <= 42899);
  EXPECT_TRUE(own) << "the tracker never listed the program";
  close_window(x.dpy(), playing->id);
  EXPECT_TRUE(run.wait_exit(60s)) << read_bytes(log);
}
