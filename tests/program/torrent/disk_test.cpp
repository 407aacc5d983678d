// A torrent of two episodes that the real program downloaded whole from a
// python3-libtorrent seeder on loopback, opened again from the start screen
// once the seeder is gone: the second episode plays from disk without peers;
// then, its have-bitfield removed, the restored torrent checks its files
// again (held half way by a preloaded read shim), the loading box shows the
// check's progress, and the episode plays once the check is let go.
#include <cstdio>

#include "engine/meta/metainfo.h"
#include "tests/program/torrent/play.h"
#include "tests/program/torrent/swarm.h"
#include "tests/support/page_driver.h"

namespace {

using namespace hv::test;
using namespace std::chrono_literals;

// The start screen's torrent rows, the file picker and the loading box; the
// torrent's history record (with its magnet, so that its row opens) is laid
// into the page's storage first.
std::string page_watch(const std::string& hash, const std::string& magnet) {
  const json record = {{hash, {{"infoHash", hash}, {"magnet", magnet}, {"name", "Show"}, {"videos", 2}, {"at", 1}}}};
  return std::string("(() => {\n") + "  if (!localStorage.getItem('halvane.torrents')) localStorage.setItem('halvane.torrents', " +
         json(record.dump()).dump() + ");\n" + kWatchHelpers + R"js(
  const all = (sel) => [...document.querySelectorAll(sel)];
  return {
    start: !!document.querySelector('.overlay.start'),
    rows: all('.torrow-open:not([disabled])').map((e) => [e.textContent.trim(), ...at(e)]),
    picker: all('.torrent-file').map((e) => [e.querySelector('.torrent-file-name').textContent, ...at(e)]),
    loading: document.querySelector('.loading-title')?.textContent ?? null,
    sub: document.querySelector('.loading-sub')?.textContent ?? null,
  };
})())js";
}

}  // namespace

using TorrentDisk = ProgramOnScreen;

TEST_F(TorrentDisk, CompleteFileOpensFromDiskAndARestoredCheckShowsAndPlays) {
  const fs::path show = t.path() / "media" / "Show";
  fs::create_directories(show);
  for (const char* name : {"Show.E01.mkv", "Show.E02.mkv"})
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=25 -t 20 -c:v libx264 "
                           "-preset veryfast -crf 30 -g 25 -pix_fmt yuv420p '" + (show / name).string() + "'").c_str()),
              0);
  auto swarm = std::make_unique<FileSwarm>(show, 4u << 20);
  ASSERT_TRUE(swarm->ready()) << "the tracker never handed out the seeder";
  const std::string hash = swarm->info_hash();
  const std::string magnet = swarm->magnet();
  const json prefs = test_torrent_prefs();
  auto prefetch = [&](int index) {
    return json{{"cmd", "torrent_prefetch"}, {"args", {{"infoHash", hash}, {"index", index}}}};
  };
  const json steps = {{"steps", json::array({
                          {{"calls", json::array({{{"cmd", "torrent_add"}, {"args", {{"source", magnet}, {"prefs", prefs}}}}})}},
                          {{"calls", json::array({prefetch(0), prefetch(1)})}},
                      })}};
  const fs::path calls = t.path() / "calls.json";
  std::ofstream(calls) << steps.dump();
  const fs::path shots = artifacts("torrent_disk");
  const Env extra = {{"HV_TEST_WATCH", page_watch(hash, magnet)}, {"HV_TORRENT_LOOPBACK", "1"},
                     {"HV_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json"}};
  auto files = program_files(t.path(), x.name(), extra);
  json seen;

  auto end_run = [&](Proc& run, const fs::path& log) {
    auto win = viewable_window(x.dpy(), run.pid);
    ASSERT_TRUE(win);
    close_window(x.dpy(), win->id);
    ASSERT_TRUE(run.wait_exit(60s)) << read_bytes(log);
  };
  auto shot = [&](Proc& run, const std::string& name) {
    auto win = viewable_window(x.dpy(), run.pid);
    ASSERT_TRUE(win);
    Pointer(x, *win, shots).shot(name);
  };

  // Both episodes downloaded, and stored as verified when the program ends.
  const std::size_t pieces = hv::engine::torrent_file_decode(swarm->torrent_bytes()).meta.lengths.total_pieces();
  std::optional<fs::path> bitv;
  {
    Env env = files.env;
    env["HV_TEST_INVOKE"] = calls.string();
    Proc run({program().string()}, env, files.log);
    ASSERT_TRUE(eventually([&] {
      if (!bitv) bitv = find_file_ending(t.path() / "home", hash + ".bitv");
      return bitv && bitfield_ones(*bitv) >= pieces;
    }, 180s, every(200ms))) << read_bytes(files.log);
    ASSERT_TRUE(page_shows(files.report, [](const json& v) { return v["start"] == true; }, seen)) << seen.dump();
    ASSERT_NO_FATAL_FAILURE(end_run(run, files.log));
  }
  swarm.reset();  // no seeder, no tracker: nobody to wait for

  const fs::path e02 = *find_file_ending(t.path() / "home", "/Show.E02.mkv");
  // The torrent's row on the start screen, clicked; `episode` picked when
  // the file picker opens (the row may resume its last episode instead).
  Clock::time_point clicked;
  auto open_from_start = [&](const ProgramFiles& f, Proc& run, const std::string& episode, const std::string& shot,
                             const std::function<bool(const json&)>& opened) {
    auto win = shown_window(x, f.report, run.pid, "Halvane", 60s);
    ASSERT_TRUE(win) << read_bytes(f.log);
    Pointer hands(x, *win, shots);
    ASSERT_TRUE(page_settles(f.report, [](const json& v) { return v["start"] == true && v["rows"].size() == 1; }, seen, 90s))
        << seen.dump() << read_bytes(f.log);
    clicked = Clock::now();
    hands.click(*entry_at(seen, "rows", "Show"));
    ASSERT_TRUE(page_shows(f.report, [&](const json& v) { return v["picker"].size() == 2 || opened(v); }, seen, 90s))
        << seen.dump() << read_bytes(f.log);
    if (seen["picker"].size() != 2) return;
    ASSERT_TRUE(page_settles(f.report, [](const json& v) { return v["picker"].size() == 2; }, seen)) << seen.dump();
    hands.shot(shot);
    clicked = Clock::now();
    hands.click(*entry_at(seen, "picker", episode));
  };
  // The second episode plays from disk.
  {
    auto f = program_files(t.path(), x.name(), extra, "report2.jsonl", "program2.log");
    Proc run({program().string()}, f.env, f.log);
    ASSERT_NO_FATAL_FAILURE(open_from_start(f, run, "Show E02", "1-picker", [](const json&) { return false; }));
    // The player reports positions once the file's first frame is out.
    ASSERT_TRUE(eventually([&] { return !time_positions(f.report).empty(); }, 60s, every(20ms))) << read_bytes(f.log);
    std::printf("first picture of the second episode %lld ms after the click on it\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked).count()));
    ASSERT_TRUE(plays_past(f.report, 1.0)) << read_bytes(f.log);
    shot(run, "2-second-episode");
    ASSERT_NO_FATAL_FAILURE(end_run(run, f.log));
  }

  // Without its bitfield the torrent checks its files when it is restored;
  // reads of the second half of the second episode wait for the test.
  fs::remove(*bitv);
  const fs::path release = t.path() / "release";
  Env held = extra;
  held["LD_PRELOAD"] = HV_HOLD_READS_LIB;
  held["HV_HOLD_READS_NAME"] = "/Show.E02.mkv";
  held["HV_HOLD_READS_FROM"] = std::to_string(fs::file_size(e02) / 2);
  held["HV_HOLD_READS_RELEASE"] = release.string();
  auto f = program_files(t.path(), x.name(), held, "report3.jsonl", "program3.log");
  Proc run({program().string()}, f.env, f.log);
  auto checking = [](const json& v) {
    return v["loading"].is_string() && v["loading"].get<std::string>().starts_with("Checking the downloaded parts… ") &&
           v["loading"].get<std::string>().ends_with("%");
  };
  ASSERT_NO_FATAL_FAILURE(open_from_start(f, run, "Show E01", "3-picker-while-checking", checking));
  ASSERT_TRUE(page_shows(f.report, checking, seen, 90s)) << seen.dump() << read_bytes(f.log);
  shot(run, "4-checking");
  std::ofstream(release) << "go";
  ASSERT_TRUE(plays_past(f.report, 2.0)) << seen.dump() << read_bytes(f.log);
  shot(run, "5-playing-after-check");
  ASSERT_NO_FATAL_FAILURE(end_run(run, f.log));
  EXPECT_EQ(bitfield_ones(*bitv), pieces) << "the check did not store every piece";
  // One check: the pause of the restored torrent did not stop it, so the
  // stream's start did not begin it again.
  const std::string text = read_bytes(f.log);
  std::size_t checks = 0;
  for (auto at = text.find("Doing initial checksum validation"); at != std::string::npos;
       at = text.find("Doing initial checksum validation", at + 1))
    ++checks;
  EXPECT_EQ(checks, 1u) << text;
}
