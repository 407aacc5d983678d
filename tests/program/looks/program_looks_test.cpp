// The start screen and every tab of Settings of the real program in English,
// Russian and Chinese, and the licences dialog, driven with the mouse and the
// keyboard; a screenshot of each is kept for a look. What can be measured is
// checked: the start buttons stand on one line, the tab row stays where it is
// on every tab, the notices are drawn as text with headings. Beside it,
// Settings stays open and in place while the next file of a folder starts.
#include "tests/support/page_driver.h"

using namespace hv::test;
using namespace std::chrono_literals;

namespace {

const std::string watch = std::string("(async () => {") + kWatchHelpers + R"js(
  const all = (sel, name) => [...document.querySelectorAll(sel)].map((e) => [name(e), ...at(e)]);
  const top = (e) => Math.round(e.getBoundingClientRect().top);
  const panel = document.querySelector('.dialog-settings .set-panel');
  const tabs = document.querySelector('.dialog-settings .set-tabs');
  const notices = document.querySelector('.notices-text');
  const open = document.querySelector('.licenses-open');
  const kept = Object.keys(JSON.parse(localStorage.getItem('halvane.positions') ?? '{}'));
  return { lang: document.documentElement.lang, pos: await get('time-pos'), path: await get('path'), kept,
    size: [innerWidth, innerHeight],
    start: document.querySelector('.start-screen') ? [...document.querySelectorAll('.start-actions > button')].map(top) : null,
    cards: [...document.querySelectorAll('.rail-card')].map((c) => !!c.querySelector('.rail-poster img')),
    settings: !!document.querySelector('.dialog-settings'), panel: panel?.dataset.panel ?? null,
    tabsY: tabs ? top(tabs) : null, tabs: all('.dialog-settings .set-tab', (e) => e.dataset.tab),
    langs: all('[data-row="language"] .seg', (e) => e.textContent),
    ctx: all('.ctx-item', (e) => e.querySelector('.ctx-label')?.textContent ?? e.textContent),
    // A link that wraps has two boxes: the middle of its first.
    open: open?.getClientRects().length ? (([r]) => [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)])(open.getClientRects()) : null,
    licences: notices ? { headings: notices.querySelectorAll('h3, h4').length,
      raw: [...notices.querySelectorAll('p')].some((p) => p.textContent.startsWith('#')) } : null };
})())js";

void make(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

double number(const json& v) { return v.is_string() ? std::atof(v.get<std::string>().c_str()) : -1; }

bool ends_with(const json& v, const std::string& tail) {
  return v.is_string() && v.get<std::string>().size() >= tail.size() &&
         v.get<std::string>().compare(v.get<std::string>().size() - tail.size(), tail.size(), tail) == 0;
}

struct Language {
  std::string button, lang, about, tag;
};

}  // namespace

using LooksProgram = ProgramOnScreen;

TEST_F(LooksProgram, StartScreenAndSettingsInEachLanguageAndTheLicences) {
  const fs::path shots = artifacts("looks");
  const fs::path clip = t.path() / "media" / "Film.mkv";
  fs::create_directories(clip.parent_path());
  make("ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 60 -c:v libx264 -preset ultrafast '" +
       clip.string() + "'");
  auto [report, log, env] = program_files(t.path(), x.name(), {{"LANG", "en_US.UTF-8"}, {"HV_TEST_WATCH", watch},
                                                               {"HV_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json"}});
  Proc program_run({program().string(), clip.string()}, env, log);
  auto win = shown_window(x, report, program_run.pid);
  ASSERT_TRUE(win) << read_bytes(log);

  // A few seconds of the film, then back to the start screen: it is listed
  // under "Continue watching" with its picture. The window took the film's
  // shape meanwhile, so the pointer starts from where it is now.
  ASSERT_TRUE(watch_until(report, [](const json& w) { return number(w["pos"]) > 4 && w["kept"].size() == 1; }, 90s))
      << watched(report).dump() << read_bytes(log);
  auto placed = viewable_window(x.dpy(), program_run.pid, 10s, "Halvane");
  ASSERT_TRUE(placed);
  Pointer m(x, *placed, shots);
  m.key("ctrl+w");
  auto home = watch_until(report, [](const json& w) {
    return w["start"].is_array() && w["cards"].size() == 1 && w["cards"][0] == true;
  }, 30s);
  ASSERT_TRUE(home) << watched(report).dump() << read_bytes(log);

  const std::vector<Language> langs = {
      {"English", "en", "About", "1-en"}, {"Русский", "ru", "О программе", "2-ru"}, {"中文", "zh-CN", "关于", "3-zh"}};
  for (const Language& l : langs) {
    SCOPED_TRACE(l.lang);
    m.key("ctrl+comma");
    auto w = watch_until(report, [](const json& v) { return v["settings"] == true && v["panel"] == "general"; });
    ASSERT_TRUE(w) << watched(report).dump() << read_bytes(log);
    if (l.lang != "en") {
      auto at = entry_at(*w, "langs", l.button);
      ASSERT_TRUE(at) << w->dump();
      m.click(*at);
      w = watch_until(report, [&](const json& v) { return v["lang"] == l.lang && v["panel"] == "general"; });
      ASSERT_TRUE(w) << watched(report).dump() << read_bytes(log);
    }

    // Every tab, the tab row where it was on the first.
    const json tabs = (*w)["tabs"];
    ASSERT_GT(tabs.size(), 5u) << w->dump();
    const json row = (*w)["tabsY"];
    for (const json& tab : tabs) {
      const std::string id = tab[0].get<std::string>();
      m.click(tab[1].get<int>(), tab[2].get<int>());
      auto shown = watch_until(report, [&](const json& v) { return v["settings"] == true && v["panel"] == id; });
      ASSERT_TRUE(shown) << id << ": " << watched(report).dump() << read_bytes(log);
      EXPECT_EQ((*shown)["tabsY"], row) << id;
      m.shot("settings-" + l.tag + "-" + id);
    }
    // The key editor keeps Escape for itself: leave it first.
    m.click(tabs[0][1].get<int>(), tabs[0][2].get<int>());
    ASSERT_TRUE(watch_until(report, [](const json& v) { return v["panel"] == "general"; }));
    m.key("Escape");

    // The start screen: its three buttons on one line.
    auto start = watch_until(report, [&](const json& v) {
      return v["settings"] == false && v["start"].is_array() && v["start"].size() == 3 && v["lang"] == l.lang;
    });
    ASSERT_TRUE(start) << watched(report).dump() << read_bytes(log);
    const json& tops = (*start)["start"];
    EXPECT_EQ(tops[0], tops[1]) << tops.dump();
    EXPECT_EQ(tops[0], tops[2]) << tops.dump();
    m.shot("start-" + l.tag);

    // About from the context menu, then the licences (their text is the
    // notices file's, the same in every language: seen once).
    if (l.lang != "en") continue;
    m.click(550, 120, 3);
    // The menu moves once it has measured itself: read where it settled.
    json ctx;
    ASSERT_TRUE(page_settles(report, [](const json& v) { return !v["ctx"].empty(); }, ctx)) << ctx.dump();
    auto about = entry_at(ctx, "ctx", l.about);
    ASSERT_TRUE(about) << ctx.dump();
    m.click(*about);
    // The version lines fill in above the link and move it: clicked once still.
    json link;
    ASSERT_TRUE(page_settles(report, [](const json& v) { return v["settings"] == true && v["open"].is_array(); }, link))
        << link.dump();
    m.click(link["open"][0].get<int>(), link["open"][1].get<int>());
    auto lic = watch_until(report, [](const json& v) { return v["licences"].is_object(); });
    ASSERT_TRUE(lic) << link.dump() << "\n" << watched(report).dump() << read_bytes(log);
    EXPECT_GT((*lic)["licences"]["headings"].get<int>(), 3) << lic->dump();
    EXPECT_EQ((*lic)["licences"]["raw"], false) << lic->dump();
    m.shot("licences-" + l.tag);
    m.key("Escape");
    ASSERT_TRUE(watch_until(report, [](const json& v) { return v["licences"].is_null() && v["settings"] == true; }));
    m.key("Escape");
    ASSERT_TRUE(watch_until(report, [](const json& v) { return v["settings"] == false; }));
  }
  ::kill(program_run.pid, SIGTERM);
  EXPECT_TRUE(program_run.wait_exit(20s));
}

// The next file of the folder has another shape. While Settings is open the
// window keeps its own, so a click on a tab where it was shown still lands on
// that tab; the window takes the new shape once Settings is closed.
TEST_F(LooksProgram, SettingsStayInPlaceWhileTheNextFileStarts) {
  const fs::path shots = artifacts("looks");
  const fs::path dir = t.path() / "folder";
  fs::create_directories(dir);
  make("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 4 -c:v libx264 -preset ultrafast '" +
       (dir / "a.mkv").string() + "'");
  make("ffmpeg -v error -y -f lavfi -i testsrc=size=640x240:rate=25 -t 30 -c:v libx264 -preset ultrafast '" +
       (dir / "b.mkv").string() + "'");
  auto [report, log, env] = program_files(t.path(), x.name(), {{"LANG", "en_US.UTF-8"}, {"HV_TEST_WATCH", watch},
                                                               {"HV_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json"}});
  Proc program_run({program().string(), (dir / "a.mkv").string()}, env, log);
  auto win = shown_window(x, report, program_run.pid);
  ASSERT_TRUE(win) << read_bytes(log);
  ASSERT_TRUE(watch_until(report, [](const json& w) { return ends_with(w["path"], "a.mkv") && number(w["pos"]) > 0.5; }, 90s))
      << read_bytes(log);
  // The window has the first file's shape (4:3) before Settings opens.
  auto fitted = watch_until(report, [](const json& w) {
    return w["size"][1].get<int>() > 0 && std::abs(w["size"][0].get<double>() / w["size"][1].get<double>() - 4.0 / 3) < 0.02;
  });
  ASSERT_TRUE(fitted) << watched(report).dump();
  auto placed = viewable_window(x.dpy(), program_run.pid, 10s, "Halvane");
  ASSERT_TRUE(placed);
  Pointer m(x, *placed, shots);
  m.key("ctrl+comma");
  auto open = watch_until(report, [](const json& v) { return v["settings"] == true && v["panel"] == "general"; });
  ASSERT_TRUE(open) << watched(report).dump();
  const json size = (*open)["size"];
  auto audio = entry_at(*open, "tabs", "audio");
  ASSERT_TRUE(audio) << open->dump();

  auto next = watch_until(report, [](const json& v) { return ends_with(v["path"], "b.mkv") && number(v["pos"]) > 1; }, 60s);
  ASSERT_TRUE(next) << watched(report).dump() << read_bytes(log);
  EXPECT_EQ((*next)["settings"], true);
  EXPECT_EQ((*next)["size"], size) << next->dump();
  m.click(*audio);
  auto picked = watch_until(report, [](const json& v) { return v["settings"] == true && v["panel"] == "audio"; });
  m.shot("next-file-settings");
  ASSERT_TRUE(picked) << watched(report).dump();
  m.key("Escape");
  auto refit = watch_until(report, [](const json& w) {
    return w["settings"] == false && std::abs(w["size"][0].get<double>() / w["size"][1].get<double>() - 8.0 / 3) < 0.03;
  });
  ASSERT_TRUE(refit) << watched(report).dump();
  ::kill(program_run.pid, SIGTERM);
  EXPECT_TRUE(program_run.wait_exit(20s));
}
