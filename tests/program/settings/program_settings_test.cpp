// The settings dialog of the real program under a private X server, used
// with the mouse: the language buttons change the visible texts at once (a
// screenshot in each language is kept), and the subtitle size slider changes
// the running player's sub-scale, lands in mpv.conf and is back after a
// restart.
#include "tests/support/page_driver.h"
#include "tests/support/x_session.h"

using namespace hv::test;

namespace {

// What the page shows of the settings dialog, and mpv's sub-scale as the
// page's own transport reads it; the program evaluates it every 100 ms and
// reports each new value.
const char* const settings_watch = R"js((async () => {
  const hv = window.webkit.messageHandlers.hv;
  let scale = null;
  try {
    scale = JSON.parse(await hv.postMessage('plugin:libmpv|get_property\n' +
      JSON.stringify({ name: 'sub-scale', format: 'string', windowLabel: 'main' })));
  } catch (e) {}
  const at = (e) => { const r = e.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
  const all = (sel) => [...document.querySelectorAll(sel)].map((e) => [e.dataset.tab ?? e.textContent, ...at(e)]);
  const range = document.querySelector('[data-row="sub-scale"] input[type=range]');
  const r = range?.getBoundingClientRect();
  return { scale, start: document.querySelector('.start-screen') !== null && document.querySelector('.curtain.on') === null,
    title: document.querySelector('.dialog-title')?.textContent ?? null, lang: document.documentElement.lang,
    tabs: all('.set-tab'), langs: all('[data-row="language"] .seg'), ctx: all('.ctx-item'),
    range: r ? [Math.round(r.x), Math.round(r.y + r.height / 2), Math.round(r.width)] : null,
    shown: document.querySelector('[data-row="sub-scale"] .slider-value')?.textContent ?? null };
})())js";



// Opens the settings from the context menu of the start screen.
std::optional<json> open_settings(Pointer& m, const fs::path& report) {
  m.click(550, 330, 3);
  auto w = watch_until(report, [](const json& w) { return w["ctx"].is_array() && !w["ctx"].empty(); });
  if (!w) return std::nullopt;
  for (const json& e : (*w)["ctx"])
    if (e[0].get<std::string>().rfind("Settings", 0) == 0) m.click(e[1].get<int>(), e[2].get<int>());
  return watch_until(report, [](const json& w) { return w["title"].is_string() && w["tabs"].size() > 3; });
}

}  // namespace

using ProgramSettings = ProgramOnScreen;

TEST_F(ProgramSettings, LanguageAndSubtitleSizeFollowTheDialogAndSurviveARestart) {
  const fs::path shots = artifacts("settings");
  auto [report, log, env] = program_files(t.path(), x.name(), {{"LANG", "en_US.UTF-8"}, {"HV_TEST_WATCH", settings_watch},
                                                               {"HV_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json"}});
  const fs::path conf = t.path() / "home" / ".config" / "app.halvane" / "mpv.conf";

  std::string chosen;
  {
    Proc program_run({program().string()}, env, log);
    auto win = shown_window(x, report, program_run.pid);
    ASSERT_TRUE(win) << read_bytes(log);
    Pointer m(x, *win, shots);
    auto first = watch_until(report, [](const json& w) { return w["scale"].is_string(); }, std::chrono::seconds(60));
    ASSERT_TRUE(first) << "the player did not start: " << read_bytes(log);
    const json initial = (*first)["scale"];
    json seen;
    ASSERT_TRUE(start_screen_settles(report, seen)) << seen.dump() << read_bytes(log);
    auto w = open_settings(m, report);
    ASSERT_TRUE(w) << "no settings dialog: " << watched(report).dump();
    EXPECT_EQ((*w)["title"], "Settings");

    // Each language at once, every text of the dialog with it.
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> langs = {
        {"Русский", "Настройки", "ru", "1-ru"}, {"中文", "设置", "zh-CN", "2-zh"}, {"English", "Settings", "en", "3-en"}};
    for (const auto& [button, title, lang, shot] : langs) {
      auto at = entry_at(watched(report), "langs", button);
      ASSERT_TRUE(at) << button << ": " << watched(report).dump();
      m.click(at->first, at->second);
      auto now = watch_until(report, [&, title = title, lang = lang](const json& v) { return v["title"] == title && v["lang"] == lang; });
      ASSERT_TRUE(now) << button << ": " << watched(report).dump();
      m.shot(shot);
    }

    // The subtitle size slider, three quarters along.
    auto subs = entry_at(watched(report), "tabs", "subs");
    ASSERT_TRUE(subs);
    m.click(subs->first, subs->second);
    auto r = watch_until(report, [](const json& v) { return v["range"].is_array(); });
    ASSERT_TRUE(r) << watched(report).dump();
    const json range = (*r)["range"];
    m.click(range[0].get<int>() + range[2].get<int>() * 3 / 4, range[1].get<int>());
    auto moved = watch_until(report, [&](const json& v) { return v["scale"].is_string() && v["scale"] != initial && v["shown"].is_string(); });
    ASSERT_TRUE(moved) << "sub-scale did not change: " << watched(report).dump();
    chosen = (*moved)["shown"].get<std::string>();
    m.shot("4-subs");
    // The line is written once the slider rests.
    ASSERT_TRUE(file_shows(conf, "sub-scale=", std::chrono::seconds(10)))
        << read_bytes(log);
    const double written = std::stod(read_bytes(conf).substr(read_bytes(conf).find("sub-scale=") + 10));
    EXPECT_NEAR(written, std::stod(chosen), 1e-9) << chosen;
    EXPECT_NEAR(std::stod((*moved)["scale"].get<std::string>()), written, 1e-6);
    ::kill(program_run.pid, SIGTERM);
    ASSERT_TRUE(program_run.wait_exit(std::chrono::seconds(20)));
  }

  // A new start takes the size from mpv.conf.
  fs::remove(report);
  Proc again({program().string()}, env, log);
  auto win = shown_window(x, report, again.pid);
  ASSERT_TRUE(win) << read_bytes(log);
  auto w = watch_until(report, [](const json& v) { return v["scale"].is_string(); }, std::chrono::seconds(60));
  ASSERT_TRUE(w) << read_bytes(log);
  EXPECT_NEAR(std::stod((*w)["scale"].get<std::string>()), std::stod(chosen), 1e-6);
}
