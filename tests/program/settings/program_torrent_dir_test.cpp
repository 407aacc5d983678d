// The Torrents tab's download-folder row of the real program, used with the
// mouse under a private X server: it shows the default folder with its note
// and no reset, changes through the folder dialog (which opens at the current
// folder), and goes back to the default with the reset. Screenshots of each
// state are kept.
#include "tests/support/page_driver.h"
#include "tests/support/x_session.h"

using namespace hv::test;

namespace {

const char* const row_watch = R"js((() => {
  const at = (e) => { const r = e.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
  const all = (sel) => [...document.querySelectorAll(sel)].map((e) => [e.dataset.tab ?? e.textContent, ...at(e)]);
  const row = document.querySelector('[data-row="torrent_dir"]');
  const change = row ? [...row.querySelectorAll('button')].find((b) => !b.classList.contains('dir-reset')) : null;
  const reset = row?.querySelector('.dir-reset');
  return { start: document.querySelector('.start-screen') !== null && document.querySelector('.curtain.on') === null,
    title: document.querySelector('.dialog-title')?.textContent ?? null, tabs: all('.set-tab'), ctx: all('.ctx-item'),
    path: row?.querySelector('.torrent-dir-path')?.textContent ?? null,
    note: row?.querySelector('.torrent-dir .set-note')?.textContent ?? null,
    change: change ? at(change) : null, reset: reset ? at(reset) : null,
    failed: row?.querySelector('.warn')?.textContent ?? null };
})())js";

std::optional<json> open_torrents_tab(Pointer& m, const fs::path& report) {
  m.click(550, 330, 3);
  auto w = watch_until(report, [](const json& w) { return w["ctx"].is_array() && !w["ctx"].empty(); });
  if (!w) return std::nullopt;
  for (const json& e : (*w)["ctx"])
    if (e[0].get<std::string>().rfind("Settings", 0) == 0) m.click(e[1].get<int>(), e[2].get<int>());
  w = watch_until(report, [](const json& w) { return w["title"].is_string() && w["tabs"].size() > 3; });
  if (!w) return std::nullopt;
  auto tab = entry_at(*w, "tabs", "torrents");
  if (!tab) return std::nullopt;
  m.click(*tab);
  return watch_until(report, [](const json& w) { return w["path"].is_string() && !w["path"].get<std::string>().empty(); });
}

// Turns the wheel over the dialog until the row's buttons are in the window,
// as a person scrolls down to the storage section.
std::optional<json> scroll_to_row(Pointer& m, const fs::path& report, int height) {
  auto visible = [height](const json& w) { return w["change"].is_array() && w["change"][1].get<int>() < height - 40; };
  for (int turn = 0; turn < 30; ++turn) {
    if (auto w = watch_until(report, visible, std::chrono::seconds(2))) return w;
    m.click(550, 400, 5);
  }
  return std::nullopt;
}

// Picks `name` in the open folder dialog by typing it into its location
// field, relative to the folder the dialog shows.
void pick_in_dialog(Pointer& m, const std::string& name, const std::string& shot) {
  // The dialog takes a moment to map and take the keyboard.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  m.key("ctrl+l");
  m.type(name);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  m.shot(shot);
  m.key("Return");
}

}  // namespace

using ProgramTorrentDir = ProgramOnScreen;

TEST_F(ProgramTorrentDir, TheDownloadFolderRowShowsChangesAndResetsTheFolder) {
  const fs::path shots = artifacts("torrent_dir");
  auto [report, log, env] = program_files(t.path(), x.name(), {{"LANG", "en_US.UTF-8"}, {"HV_TEST_WATCH", row_watch},
                                                               {"HV_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json"}});
  Proc program_run({program().string()}, env, log);
  auto win = shown_window(x, report, program_run.pid);
  ASSERT_TRUE(win) << read_bytes(log);
  Pointer m(x, *win, shots);

  json seen;
  ASSERT_TRUE(start_screen_settles(report, seen)) << seen.dump() << read_bytes(log);

  // The default folder, with its note and no reset.
  auto w = open_torrents_tab(m, report);
  ASSERT_TRUE(w) << "no download-folder row: " << watched(report).dump() << read_bytes(log);
  w = scroll_to_row(m, report, win->height);
  ASSERT_TRUE(w) << "the row did not scroll into the window: " << watched(report).dump();
  const std::string original = (*w)["path"].get<std::string>();
  EXPECT_EQ(fs::path(original).filename(), "torrents") << original;
  EXPECT_TRUE((*w)["note"].is_string()) << w->dump();
  EXPECT_TRUE((*w)["reset"].is_null()) << w->dump();
  m.shot("1-default");

  // Another folder through the dialog: it opens at the current folder, so a
  // name relative to it picks the sibling made beside it.
  const fs::path films = fs::path(original).parent_path() / "films";
  fs::create_directories(films / "series");
  m.click((*w)["change"][0].get<int>(), (*w)["change"][1].get<int>());
  pick_in_dialog(m, "../films", "2-dialog");
  w = watch_until(report, [&](const json& v) { return v["path"] == films.string(); }, std::chrono::seconds(30));
  ASSERT_TRUE(w) << "the folder did not change: " << watched(report).dump();
  EXPECT_TRUE((*w)["note"].is_null()) << w->dump();
  ASSERT_TRUE((*w)["reset"].is_array()) << w->dump();
  EXPECT_TRUE((*w)["failed"].is_null()) << w->dump();
  m.shot("3-changed");

  // Opened again, the dialog starts in the chosen folder.
  m.click((*w)["change"][0].get<int>(), (*w)["change"][1].get<int>());
  pick_in_dialog(m, "series", "4-dialog-again");
  w = watch_until(report, [&](const json& v) { return v["path"] == (films / "series").string(); }, std::chrono::seconds(30));
  ASSERT_TRUE(w) << "the dialog did not open at the chosen folder: " << watched(report).dump();
  m.shot("5-changed-again");

  // Back to the default.
  m.click((*w)["reset"][0].get<int>(), (*w)["reset"][1].get<int>());
  w = watch_until(report, [&](const json& v) { return v["path"] == original && v["reset"].is_null(); });
  ASSERT_TRUE(w) << "the reset did not return to the default: " << watched(report).dump();
  EXPECT_TRUE((*w)["note"].is_string()) << w->dump();
  m.shot("6-reset");
}
