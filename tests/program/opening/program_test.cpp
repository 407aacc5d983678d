// Opening files the way a user does, from the command line of the real
// program: each kind of file that cannot be played shows its message with
// the reason and leaves a log line; a Matroska file cut in half ends where
// its data ends, and its end card offers no empty file; a film's subtitle in
// a "Subs" folder beside it is listed and drawn. Screenshots are kept.
#include "tests/support/page_driver.h"

using namespace hv::test;
using namespace std::chrono_literals;

namespace {

// Every OSD message the page has shown, as its two lines (an observer in the
// page keeps them, so that none is missed between two evaluations), the file
// and the end card.
const std::string watch = std::string("(async () => {") + kWatchHelpers + kToastCollector + R"js(
  const card = document.querySelector('.end-card');
  return { toasts: window.__hvToasts, start: !!document.querySelector('.start-screen, .start'),
    card: !!card, entries: card ? [...card.querySelectorAll('.end-card-title')].map((e) => e.textContent) : [],
    eof: await get('eof-reached'), pos: await get('time-pos'),
    menu: [...document.querySelectorAll('.track-menu .menu-row')].map((e) =>
      [e.querySelector('.menu-label')?.textContent ?? '', e.classList.contains('marked'), ...at(e)]),
    subs: (() => { const b = document.querySelector('button[aria-label="Subtitles"]'); return b ? at(b) : null; })(),
    sid: await get('sid'), text: await get('sub-text') };
})())js";

void make(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

bool shows_toast(const json& w, const std::string& text, const std::string& sub_start) {
  if (!w.contains("toasts") || !w["toasts"].is_array()) return false;
  for (const json& t : w["toasts"])
    if (t.is_array() && t.size() == 2 && t[0] == text && t[1].get<std::string>().rfind(sub_start, 0) == 0) return true;
  return false;
}

// Whether the message's corner of the window (its top left, where the start
// screen has nothing) shows light text.
bool message_drawn(Display* dpy, Window w) {
  XImage* img = XGetImage(dpy, w, 24, 48, 360, 56, AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  long light = 0;
  for (int y = 0; y < img->height; ++y)
    for (int x = 0; x < img->width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      light += ((p >> 16) & 0xff) > 200 && ((p >> 8) & 0xff) > 200 && (p & 0xff) > 200;
    }
  XDestroyImage(img);
  return light > 100;
}

}  // namespace

using OpeningProgram = ProgramOnScreen;

// Four files that cannot be played, each given on the command line of its own
// run: the message names the file and says why, long enough to be read, and
// the log says it too.
TEST_F(OpeningProgram, EachFileThatCannotBePlayedSaysWhy) {
  const fs::path media = t.path() / "media";
  fs::create_directories(media);
  const fs::path whole = media / "whole.mp4";
  make("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 10 -c:v libx264 -preset ultrafast '" +
       whole.string() + "'");
  // An MP4 cut in half: its index (the moov box) is written last.
  const std::string bytes = read_bytes(whole);
  std::ofstream(media / "cut.mp4", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  fs::remove(whole);
  std::ofstream(media / "notes.mkv") << "these are notes, not a film\n";
  std::ofstream(media / "empty.mkv").close();

  const std::string damaged = "The file is damaged, still downloading, or in a format the player cannot read";
  struct Case {
    std::string name, why;
  } cases[] = {
      {"gone.mkv", "The file is no longer there"},
      {"cut.mp4", damaged},
      {"notes.mkv", damaged},
      {"empty.mkv", damaged},
  };
  const fs::path shots = artifacts("opening");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path run = t.path() / ("run-" + c.name);
    fs::create_directories(run);
    auto [report, log, env] = program_files(run, x.name(), {{"HV_TEST_WATCH", watch}});
    Proc program_run({program().string(), (media / c.name).string()}, env, log);
    std::optional<XWin> win = shown_window(x, report, program_run.pid, "Halvane", 30s);
    ASSERT_TRUE(win) << read_bytes(log);
    const std::string text = "Could not open \u201c" + c.name + "\u201d";
    std::optional<json> w = watch_until(report, [&](const json& v) { return shows_toast(v, text, c.why); }, 40s);
    ASSERT_TRUE(w) << watched(report).dump() << "\n" << read_bytes(log);
    // Drawn where it can be read, over whatever the window shows then (the
    // start screen comes back at once).
    EXPECT_TRUE(eventually([&] { return message_drawn(x.dpy(), win->id); }, 10s, every(100ms)));
    Pointer(x, *win, shots).shot("failed-" + c.name);
    // The native log says what failed without its name: the problem report carries that log.
    const std::string kind = "a " + fs::path(c.name).extension().string() + " file";
    EXPECT_TRUE(file_shows(log, "[libmpv] could not open " + kind, 10s)) << read_bytes(log);
    EXPECT_EQ(read_bytes(log).find("could not open " + c.name), std::string::npos) << read_bytes(log);
  }
}

// A Matroska file cut in half plays what it has and then ends there: the end
// is reached (the end card shows) and the empty file beside it is not
// offered as the next one.
TEST_F(OpeningProgram, AFilmCutInHalfEndsWhereItsDataEnds) {
  const fs::path media = t.path() / "cut";
  fs::create_directories(media);
  const fs::path whole = t.path() / "whole.mkv";
  make("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 8 "
       "-c:v libx264 -preset ultrafast -g 25 -c:a libopus -shortest '" + whole.string() + "'");
  const std::string bytes = read_bytes(whole);
  std::ofstream(media / "a-half.mkv", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  std::ofstream(media / "b-empty.mkv").close();

  auto [report, log, env] = program_files(t.path(), x.name(), {{"HV_TEST_WATCH", watch}});
  Proc program_run({program().string(), (media / "a-half.mkv").string()}, env, log);
  std::optional<XWin> win = shown_window(x, report, program_run.pid, "Halvane", 30s);
  ASSERT_TRUE(win) << read_bytes(log);
  std::optional<json> end = watch_until(report, [](const json& v) { return v["card"] == true; }, 60s);
  Pointer(x, *win, artifacts("opening")).shot("cut-in-half-end");
  ASSERT_TRUE(end) << watched(report).dump() << "\n" << read_bytes(log);
  EXPECT_EQ((*end)["eof"], "yes");
  EXPECT_LT(std::stod((*end)["pos"].get<std::string>()), 7.0);
  for (const json& e : (*end)["entries"]) EXPECT_EQ(e.get<std::string>().find("empty"), std::string::npos) << e;
}

// A film with its subtitle in "Subs/" beside it: the track is listed in the
// subtitle menu and its line is drawn.
TEST_F(OpeningProgram, ASubtitleInASubsFolderIsListedAndShown) {
  constexpr const char* line = "HELLO FROM THE SUBS FOLDER";
  const fs::path media = t.path() / "films";
  fs::create_directories(media / "Subs");
  make("ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 60 -c:v libx264 -preset ultrafast '" +
       (media / "Film.mkv").string() + "'");
  std::ofstream(media / "Subs" / "Film.srt") << "1\n00:00:00,200 --> 00:00:59,000\n" << line << "\n";

  const fs::path shots = artifacts("opening");
  auto [report, log, env] = program_files(t.path(), x.name(), {{"HV_TEST_WATCH", watch}});
  Proc program_run({program().string(), (media / "Film.mkv").string()}, env, log);
  std::optional<XWin> win = shown_window(x, report, program_run.pid, "Halvane", 30s);
  ASSERT_TRUE(win) << read_bytes(log);
  Pointer mouse(x, *win, shots);
  std::optional<json> w = watch_until(report, [](const json& v) { return v["subs"].is_array(); }, 60s);
  ASSERT_TRUE(w) << read_bytes(log);
  // The menu lists the folder's track beside "Off".
  std::optional<json> menu;
  for (int attempt = 0; attempt < 3 && !menu; ++attempt) {
    mouse.move(400, 300);
    // Where the button is now: the window takes the film's shape after it opens.
    if (json now = watched(report); now.is_object() && now["subs"].is_array()) w = now;
    mouse.click((*w)["subs"][0].get<int>(), (*w)["subs"][1].get<int>());
    menu = watch_until(report, [](const json& v) { return v["menu"].size() >= 2; }, 10s);
  }
  mouse.shot("subs-folder-menu");
  ASSERT_TRUE(menu) << watched(report).dump() << "\n" << read_bytes(log);
  // Chosen by mpv itself, or from the menu when it was not.
  if ((*menu)["sid"] == "no") {
    const json& row = (*menu)["menu"][1];
    mouse.click(row[2].get<int>(), row[3].get<int>());
  }
  std::optional<json> shown = watch_until(report, [&](const json& v) { return v["text"] == line; }, 20s);
  mouse.shot("subs-folder-line");
  ASSERT_TRUE(shown) << watched(report).dump() << "\n" << read_bytes(log);
}
