// A person with a mouse: the real program plays two generated episodes under
// a private X server, its sound going to a null sink of a private server; the pointer shows the controls and clicks play/pause,
// the seek bar, the volume, the chapter, track and queue menus and the
// context menu. Screenshots of each step are kept beside the test's binary.
#include "tests/support/page_driver.h"
#include "tests/support/x_session.h"

using namespace hv::test;

namespace {

void make_episodes(const fs::path& dir) {
  std::ofstream(dir / "chapters.txt") << ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=20000\ntitle=Opening\n"
                                         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=20000\nEND=60000\ntitle=Part A\n";
  std::ofstream(dir / "signs.srt") << "1\n00:00:00,000 --> 00:00:59,000\nA sign\n\n";
  std::string base = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x192:rate=25 -f lavfi -i sine=f=440 "
                     "-f lavfi -i sine=f=880 -i '" + (dir / "signs.srt").string() + "' -t 60 -map 0 -map 1 -map 2 "
                     "-map 3 -metadata:s:a:0 language=eng -metadata:s:a:0 title=Main -metadata:s:a:1 language=jpn "
                     "-metadata:s:a:1 title=Commentary -metadata:s:s:0 language=eng -metadata:s:s:0 title=Signs "
                     "-c:v libx264 -preset ultrafast -c:a aac -c:s srt ";
  ASSERT_EQ(std::system((base + "'" + (dir / "raw.mkv").string() + "'").c_str()), 0);
  ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + (dir / "raw.mkv").string() + "' -i '" +
                         (dir / "chapters.txt").string() + "' -map 0 -map_metadata 1 -map_chapters 1 -c copy '" +
                         (dir / "Show.E01.mkv").string() + "'")
                            .c_str()),
            0);
  fs::copy_file(dir / "raw.mkv", dir / "Show.E02.mkv");
  fs::remove(dir / "raw.mkv");
}

bool wait_change(const fs::path& report, const std::string& name, const std::function<bool(const json&)>& ok,
                 std::size_t after, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    std::vector<json> c = property_changes(report, name);
    for (std::size_t i = after; i < c.size(); ++i)
      if (ok(c[i])) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// What the page shows of its track buttons and open track menu, and mpv's
// `aid` and `sid` as the page's own transport reads them; the program
// evaluates it every 100 ms and reports each new value.
const std::string track_watch = std::string("(async () => {") + kWatchHelpers + R"js(
  const button = (l) => { const e = document.querySelector(`button[aria-label="${l}"]`); return e ? at(e) : null; };
  const spot = (sel) => { const e = document.querySelector(sel); return e ? at(e) : null; };
  return { aid: await get('aid'), sid: await get('sid'), audio: button('Audio track'), subs: button('Subtitles'),
    chapters: spot('.osc-btn.chapters'), queue: spot('.osc-btn.queue'),
    rows: [...document.querySelectorAll('.track-menu .menu-row')].map((e) =>
      [e.querySelector('.menu-label')?.textContent ?? '', ...at(e), e.classList.contains('marked')]) };
})())js";


// The open track menu's row whose label begins with `label`: [label, x, y,
// marked].
std::optional<json> menu_row(const fs::path& report, const std::string& label) {
  std::optional<json> row;
  eventually([&] {
    json w = watched(report);
    if (w.is_object() && w["rows"].is_array())
      for (const json& r : w["rows"])
        if (r.is_array() && r.size() == 4 && r[0].is_string() && r[0].get<std::string>().rfind(label, 0) == 0) row = r;
    return row.has_value();
  }, std::chrono::seconds(10));
  return row;
}


}  // namespace

// A sound server of the test's own with one null sink, so that the clip's
// audio tracks play and can be switched.
using PageControls = ProgramWithSpeakers;

TEST_F(PageControls, APersonUsesThePlayerWithTheMouseAlone) {
  fs::create_directories(t.path() / "media");
  make_episodes(t.path() / "media");
  const fs::path shots = artifacts("page_controls");
  auto [report, log, env] = program_files(t.path(), x.name(), {{"PULSE_SERVER", sound.address()}, {"HV_TEST_WATCH", track_watch}});
  Proc program_run({program().string(), (t.path() / "media" / "Show.E01.mkv").string()}, env, log);

  ASSERT_TRUE(wait_change(report, "filename", [](const json& v) { return v == "Show.E01.mkv"; }, 0,
                          std::chrono::seconds(60)))
      << read_bytes(log);
  // The caption names the episode before the program: "Show E01 — Halvane".
  std::optional<XWin> win = shown_window(x, report, program_run.pid);
  ASSERT_TRUE(win) << "no window of the program\n" << read_bytes(log);
  ASSERT_EQ(win->width, 1100);
  ASSERT_EQ(win->height, 660);
  Pointer ptr(x, *win, shots);
  // The page has had time to read the queue, the chapters and the tracks.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // Moving over the picture shows the controls.
  ptr.move(500, 300);
  ptr.move(560, 320);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ptr.shot("1-controls");

  // Play/pause in the middle of the control bar.
  std::size_t n = property_changes(report, "pause").size();
  ptr.click(550, 632);
  EXPECT_TRUE(wait_change(report, "pause", [](const json& v) { return v == true; }, n)) << "pause did not reach mpv";
  ptr.shot("2-paused");
  n = property_changes(report, "pause").size();
  ptr.click(550, 632);
  EXPECT_TRUE(wait_change(report, "pause", [](const json& v) { return v == false; }, n)) << "play did not reach mpv";

  // The seek bar, a quarter of the way along.
  n = property_changes(report, "time-pos").size();
  ptr.click(308, 604);
  EXPECT_TRUE(wait_change(report, "time-pos", [](const json& v) { return v.is_number() && std::abs(v.get<double>() - 15) < 4; }, n))
      << "no seek to a quarter of the way";

  // The volume slider, near its left end.
  n = property_changes(report, "volume").size();
  ptr.click(70, 632);
  EXPECT_TRUE(wait_change(report, "volume", [](const json& v) { return v.is_number() && v.get<double>() < 50; }, n))
      << "the volume did not follow the slider";

  // The chapters menu: its last row is the second chapter. The button's place
  // depends on which other buttons the bar shows.
  n = property_changes(report, "chapter").size();
  json bar = watched(report);
  ASSERT_TRUE(bar.is_object() && bar["chapters"].is_array()) << "no chapters button: " << bar.dump();
  ptr.click(bar["chapters"][0].get<int>(), bar["chapters"][1].get<int>());
  ptr.shot("3-chapters");
  ptr.click(1000, 562);
  EXPECT_TRUE(wait_change(report, "chapter", [](const json& v) { return v == 1; }, n)) << "no jump to the chapter";

  // The audio track menu, then the clip's other audio track.
  json st = watched(report);
  ASSERT_TRUE(st.is_object() && st["audio"].is_array() && st["subs"].is_array()) << "no track buttons: " << st.dump();
  EXPECT_EQ(st["aid"], "1");
  ptr.click(st["audio"][0].get<int>(), st["audio"][1].get<int>());
  ptr.shot("3a-audio-tracks");
  std::optional<json> row = menu_row(report, "Commentary");
  ASSERT_TRUE(row) << "no second audio track in the menu: " << watched(report).dump();
  EXPECT_EQ((*row)[3], false);
  ptr.click((*row)[1].get<int>(), (*row)[2].get<int>());
  EXPECT_TRUE(eventually([&] { return watched(report)["aid"] == "2"; })) << "aid: " << watched(report)["aid"];

  // The subtitles menu: the clip's one subtitle track goes off, or on when it
  // was off.
  json sid0 = watched(report)["sid"];
  ptr.click(st["subs"][0].get<int>(), st["subs"][1].get<int>());
  ptr.shot("3b-subtitles");
  std::string pick = sid0 == "1" ? "Off" : "Signs";
  row = menu_row(report, pick);
  ASSERT_TRUE(row) << "no \"" << pick << "\" in the subtitles menu: " << watched(report).dump();
  ptr.click((*row)[1].get<int>(), (*row)[2].get<int>());
  EXPECT_TRUE(eventually([&] { return watched(report)["sid"] == (pick == "Off" ? "no" : "1"); }))
      << "sid was " << sid0 << ", is " << watched(report)["sid"];

  // The context menu: Playback, then 1.5×.
  n = property_changes(report, "speed").size();
  ptr.click(300, 150, 3);
  ptr.move(320, 223);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ptr.shot("4-context-menu");
  ptr.move(560, 223);
  ptr.click(560, 466);
  EXPECT_TRUE(wait_change(report, "speed", [](const json& v) { return v.is_number() && std::abs(v.get<double>() - 1.5) < 0.01; }, n))
      << "the speed from the context menu did not reach mpv";

  // The queue menu: its second row is the next episode.
  n = property_changes(report, "filename").size();
  bar = watched(report);
  ASSERT_TRUE(bar.is_object() && bar["queue"].is_array()) << "no queue button: " << bar.dump();
  ptr.click(bar["queue"][0].get<int>(), bar["queue"][1].get<int>());
  ptr.shot("5-queue");
  ptr.click(1000, 562);
  EXPECT_TRUE(wait_change(report, "filename", [](const json& v) { return v == "Show.E02.mkv"; }, n))
      << "the queue entry did not play";
  ptr.shot("6-next-episode");

  close_window(x.dpy(), win->id);
  EXPECT_TRUE(program_run.wait_exit(std::chrono::seconds(30))) << read_bytes(log);
}
