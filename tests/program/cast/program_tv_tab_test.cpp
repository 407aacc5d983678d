// The settings dialog's TV tab in the real program under a private X server,
// used with the mouse: the size of the prepared copies in the cache folder is
// shown, a limit is picked and kept, and "Delete the copies" removes them
// and says how much it freed (screenshots kept).
#include "tests/support/page_driver.h"
#include "tests/support/x_session.h"

using namespace hv::test;

namespace {

const char* const tv_watch = R"js((async () => {
  const at = (e) => { const r = e.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
  const all = (sel) => [...document.querySelectorAll(sel)].map((e) => [e.dataset.tab ?? e.textContent, ...at(e)]);
  const clear = document.querySelector('.cast-cache-clear');
  return { start: document.querySelector('.start-screen') !== null && document.querySelector('.curtain.on') === null,
    title: document.querySelector('.dialog-title')?.textContent ?? null,
    tabs: all('.set-tab'), ctx: all('.ctx-item'), caps: all('[data-row="cast-cache-cap"] .seg'),
    cap: document.querySelector('[data-row="cast-cache-cap"] .seg.selected')?.textContent ?? null,
    stored: localStorage.getItem('halvane.castCacheCap'),
    size: document.querySelector('[data-row="cast-cache-size"] .set-label')?.textContent ?? null,
    clear: clear ? at(clear) : null,
    toast: document.querySelector('.osd-toast .osd-text')?.textContent ?? null };
})())js";

void write_size(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  write_bytes(p, std::string(bytes, 'x'));
}

}  // namespace

using ProgramCastTvTab = ProgramOnScreen;

TEST_F(ProgramCastTvTab, CountsLimitsAndDeletesThePreparedCopies) {
  const fs::path shots = artifacts("cast");
  auto [report, log, env] = program_files(t.path(), x.name(), {{"LANG", "en_US.UTF-8"}, {"HV_TEST_WATCH", tv_watch},
                                                               {"HV_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json"}});
  // Two prepared copies and one HLS package: 6 MiB in all.
  const fs::path cast = t.path() / "home" / ".cache" / "app.halvane" / "cast";
  write_size(cast / "0123456789abcdef.mp4", 2 << 20);
  write_size(cast / "fedcba9876543210.mp4", 3 << 20);
  write_size(cast / ".hls" / "item-1" / "index.m3u8", 1 << 20);

  Proc program_run({program().string()}, env, log);
  auto win = shown_window(x, report, program_run.pid);
  ASSERT_TRUE(win) << read_bytes(log);
  Pointer m(x, *win, shots);
  json seen;
  ASSERT_TRUE(start_screen_settles(report, seen)) << seen.dump() << read_bytes(log);

  // The settings from the start screen's context menu, then the TV tab.
  m.click(550, 330, 3);
  auto w = watch_until(report, [](const json& w) { return !w["ctx"].empty(); });
  ASSERT_TRUE(w) << watched(report).dump();
  auto item = entry_at(*w, "ctx", "Settings");
  ASSERT_TRUE(item) << w->dump();
  m.click(*item);
  w = watch_until(report, [](const json& w) { return w["tabs"].size() > 3; });
  ASSERT_TRUE(w) << watched(report).dump();
  auto tv = entry_at(*w, "tabs", "tv");
  ASSERT_TRUE(tv) << w->dump();
  m.click(*tv);
  w = watch_until(report, [](const json& w) { return w["size"] == "Taken now: 6 MB"; });
  ASSERT_TRUE(w) << watched(report).dump();
  EXPECT_EQ((*w)["cap"], "20 GB");
  m.shot("tv-tab");

  auto five = entry_at(*w, "caps", "5 GB");
  ASSERT_TRUE(five);
  m.click(*five);
  EXPECT_TRUE(watch_until(report, [](const json& w) { return w["cap"] == "5 GB" && w["stored"] == "5"; })) << watched(report).dump();

  m.click((*w)["clear"][0].get<int>(), (*w)["clear"][1].get<int>());
  w = watch_until(report, [](const json& w) { return w["toast"] == "Freed 6 MB" && w["size"] == "Taken now: 0 MB"; });
  EXPECT_TRUE(w) << watched(report).dump();
  m.shot("tv-tab-cleared");
  EXPECT_FALSE(fs::exists(cast / "0123456789abcdef.mp4"));
  EXPECT_FALSE(fs::exists(cast / "fedcba9876543210.mp4"));
  EXPECT_FALSE(fs::exists(cast / ".hls" / "item-1"));
  ::kill(program_run.pid, SIGTERM);
  EXPECT_TRUE(program_run.wait_exit(std::chrono::seconds(20)));
}
