// The real program playing a torrent's file from a paced python3-libtorrent
// seeder on loopback until the whole file is there: every block comes once,
// so the seeder's own count of the payload it sent stays within 2 % of the
// file.
#include "engine/meta/metainfo.h"
#include "tests/program/torrent/play.h"
#include "tests/program/torrent/swarm.h"
#include "tests/support/page_driver.h"

namespace {

using namespace hv::test;
using namespace std::chrono_literals;

}  // namespace

using TorrentPayload = ProgramOnScreen;

TEST_F(TorrentPayload, PlayingToTheEndFetchesEachBlockOnce) {
  const fs::path clip = t.path() / "clip.mkv";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 60 -c:v libx264 "
                         "-preset ultrafast -g 25 -pix_fmt yuv420p '" + clip.string() + "'").c_str()),
            0);
  const auto size = fs::file_size(clip);
  // About 20 s for the whole file, three times as fast as it plays.
  FileSwarm swarm(clip, std::max<std::size_t>(size / 20, 16384));
  ASSERT_TRUE(swarm.ready()) << "the tracker never handed out the seeder";
  const std::size_t pieces = hv::engine::torrent_file_decode(swarm.torrent_bytes()).meta.lengths.total_pieces();
  auto [report, log, env] = program_files(t.path(), x.name(), {{"HV_TEST_INVOKE", add_magnet_calls(t.path(), swarm.magnet()).string()},
                                                               {"HV_TORRENT_LOOPBACK", "1"},
                                                               {"HV_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json"}});
  Proc run({program().string()}, env, log);
  ASSERT_NO_FATAL_FAILURE(play_added_file(t.path(), report, log, env));

  // To the end while it plays; the program stores every piece once it
  // closes.
  std::optional<fs::path> bitv;
  ASSERT_TRUE(eventually([&] {
    if (!bitv) bitv = find_file_ending(t.path() / "home", swarm.info_hash() + ".bitv");
    return bitv && bitfield_ones(*bitv) >= pieces;
  }, 240s, every(200ms))) << read_bytes(log);
  EXPECT_LT(time_positions(report).back(), 55.0) << "the file played to its end before it was all there";
  auto win = viewable_window(x.dpy(), run.pid);
  ASSERT_TRUE(win);
  close_window(x.dpy(), win->id);
  ASSERT_TRUE(run.wait_exit(60s)) << read_bytes(log);
  // The seeder writes its count five times a second.
  std::this_thread::sleep_for(1s);
  const std::uint64_t sent = swarm.uploaded();
  std::printf("seeder sent %llu payload bytes for a file of %llu: %.3f\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(size), double(sent) / double(size));
  EXPECT_GE(sent, size);
  EXPECT_LE(double(sent), 1.02 * double(size)) << "blocks fetched more than once" << read_bytes(log);
}
