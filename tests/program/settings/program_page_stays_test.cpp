// The page is the player's own for good: a right-click inside the settings
// dialog brings no menu of the web engine, and neither that menu's Reload
// nor the engine's reload keys (F5, Ctrl+R, Shift+F5) throw the page away.
// The film goes on playing under the dialog (screenshots kept).
#include "tests/support/page_driver.h"
#include "tests/support/x_session.h"

using namespace hv::test;
using namespace std::chrono_literals;

namespace {

// A value the page keeps for its life, the player's position, and where the
// dialog and the page's own menu are.
std::string watch_js() {
  return std::string("(async () => {") + kWatchHelpers + R"js(
  window.hvBorn ??= String(Math.random());
  const title = document.querySelector('.dialog-title');
  return { born: window.hvBorn, pos: Number(await get('time-pos') ?? 'NaN'),
    start: document.querySelector('.start-screen') !== null,
    title: title?.textContent ?? null, titleAt: title ? at(title) : null,
    ctx: [...document.querySelectorAll('.ctx-item')].map((e) => [e.textContent, ...at(e)]) };
})())js";
}

}  // namespace

using ProgramPageStays = ProgramOnScreen;

TEST_F(ProgramPageStays, NoClickOrKeyOfAPersonReloadsThePage) {
  const fs::path film = t.path() / "film.mkv";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 300 -c:v libx264 "
                         "-preset ultrafast -g 50 '" + film.string() + "'").c_str()),
            0);
  const fs::path shots = artifacts("page_stays");
  auto [report, log, env] = program_files(t.path(), x.name(), {{"LANG", "en_US.UTF-8"}, {"HV_TEST_WATCH", watch_js()},
                                                               {"HV_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json"}});
  Proc program_run({program().string(), film.string()}, env, log);
  auto win = shown_window(x, report, program_run.pid);
  ASSERT_TRUE(win) << read_bytes(log);
  Pointer m(x, *win, shots);
  auto playing = watch_until(report, [](const json& w) { return w["pos"].is_number() && w["pos"].get<double>() > 1; }, 60s);
  ASSERT_TRUE(playing) << "the film did not play: " << watched(report).dump() << read_bytes(log);
  const json born = (*playing)["born"];

  // The settings from the page's own menu, over the playing film.
  const XWin& place = m.window();
  m.click(place.width / 2, place.height / 2, 3);
  auto menu = watch_until(report, [](const json& w) { return entry_at(w, "ctx", "Settings").has_value(); });
  ASSERT_TRUE(menu) << "no menu of the page: " << watched(report).dump();
  m.click(*entry_at(*menu, "ctx", "Settings"));
  auto dialog = watch_until(report, [](const json& w) { return w["title"] == "Settings" && w["titleAt"].is_array(); });
  ASSERT_TRUE(dialog) << "no settings dialog: " << watched(report).dump();

  // A right-click inside the dialog, on its title left of the middle, then a
  // click where the engine's menu has its Reload (below and right of the
  // pointer: Back, Forward, Stop, Reload); nothing of the page lies there.
  const json title_at = (*dialog)["titleAt"];
  const int rx = title_at[0].get<int>() - 200, ry = title_at[1].get<int>();
  m.click(rx, ry, 3);
  m.shot("1-right-click-in-settings");
  m.click(rx + 40, ry + 112);
  m.shot("2-after-the-menu-place");
  // The engine's reload keys.
  for (const char* k : {"F5", "ctrl+r", "shift+F5"}) m.key(k);
  m.shot("3-after-reload-keys");
  const double pos_after_keys = watched(report)["pos"].is_number() ? watched(report)["pos"].get<double>() : 0;

  // The same page, its dialog still open, and the film further on.
  auto later = watch_until(report, [&](const json& w) {
    return w["pos"].is_number() && w["pos"].get<double>() > pos_after_keys + 2 && w["title"] == "Settings";
  }, 60s);
  m.shot("4-still-playing");
  ASSERT_TRUE(later) << "the film stopped or the dialog went: " << watched(report).dump() << read_bytes(log);
  EXPECT_EQ((*later)["born"], born) << "the page was loaded again";
  EXPECT_EQ((*later)["start"], false);
}
