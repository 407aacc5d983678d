#pragma once
// The casting screens of the real program as a person meets them: what the
// page shows (the HV_TEST_WATCH expression below), the program started on
// one file under its own X server, and the control bar woken by the pointer.
#include <algorithm>
#include <optional>
#include <string>

#include "tests/support/page_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_session.h"

namespace hv::test {

// The toasts seen so far, the control bar, the cast menu's rows (name,
// summary, centre, and the gear's centre or nulls), the settings panel, the
// cast screen, the device check dialog, the local player's volume and its
// audio track menu.
inline const std::string kCastWatch = std::string("(async () => {") + kWatchHelpers + R"js(
  if (!window.__hvToasts) {
    const seen = (window.__hvToasts = []);
    new MutationObserver(() => {
      const v = document.querySelector('.osd-toast .osd-text')?.textContent ?? '';
      if (v && seen.at(-1) !== v) seen.push(v);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  }
  // What is read below has been drawn (the page paints behind its DOM on a
  // busy machine), without waiting for ever on a page that draws no frames.
  await new Promise((done) => { requestAnimationFrame(() => requestAnimationFrame(done)); setTimeout(done, 250); });
  const q = (s) => document.querySelector(s);
  const box = (s) => {
    const e = q(s);
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)] : null;
  };
  const t = Number(await get('time-pos'));
  return {
    shown: q('.curtain.on') === null && Number.isFinite(t),
    bar: q('.osc:not(.idle):not(.gone)') !== null,
    cast: box('.osc-btn.cast'), castOn: q('.osc-btn.cast.cast-on') !== null,
    play: box('.osc-btn.play'), seek: box('.seek-wrap'), volume: box('input.volume'),
    rows: [...document.querySelectorAll('.castmenu .tv-row')].map((r) => {
      const g = r.querySelector('.tv-gear');
      return [r.querySelector('.cast-name')?.textContent ?? '', r.querySelector('.cast-model')?.textContent ?? '',
        ...at(r.querySelector('.cast-device')), ...(g ? at(g) : [null, null])];
    }),
    disconnect: box('.castmenu .cast-disconnect'),
    settingsHint: q('.tv-settings .tv-settings-hint')?.textContent ?? null,
    diagnose: box('.tv-settings .tv-diagnose'),
    screen: q('.castscreen-title')?.textContent ?? null,
    screenState: q('.castscreen-state')?.textContent ?? null,
    check: q('.dialog-diag') === null ? null : {
      device: q('.dialog-diag .diag-device')?.textContent ?? '',
      sub: q('.dialog-diag .diag-sub')?.textContent ?? '',
      waiting: q('.dialog-diag .diag-wait') !== null,
      lines: [...document.querySelectorAll('.dialog-diag .diag-line')].map((l) => [l.dataset.check,
        [...l.classList].filter((c) => c !== 'diag-line').join(' '), l.querySelector('.diag-name')?.textContent ?? '',
        l.querySelector('.diag-note')?.textContent ?? '', l.querySelector('.diag-detail')?.textContent ?? '']),
      close: box('.dialog-diag .dialog-close'),
    },
    toasts: window.__hvToasts,
    time: Number.isFinite(t) ? Math.floor(t) : null,
    paused: await get('pause'),
    level: Number(await get('volume')),
    aid: await get('aid'), audio: box('button[aria-label="Audio track"]'),
    tracks: [...document.querySelectorAll('.track-menu .menu-row')].map((e) =>
      [e.querySelector('.menu-label')?.textContent ?? '', ...at(e)]),
  };
})())js";

// The point at `fraction` of a box's width, in its middle row.
inline std::pair<int, int> along(const json& box, double fraction) {
  return {box[0].get<int>() + static_cast<int>(box[2].get<int>() * fraction), box[1].get<int>() + box[3].get<int>() / 2};
}

inline bool toasted(const json& w, const std::string& start) {
  for (const json& t : w["toasts"])
    if (t.get<std::string>().rfind(start, 0) == 0) return true;
  return false;
}

// The program on one file with the cast watch, in English, without sound,
// its window found once the file plays.
class CastProgram {
 public:
  CastProgram(const XSession& x, const TempDir& t, const fs::path& file, const fs::path& shots)
      : report(t.path() / "report.jsonl"), log(t.path() / "program.log"), env_(program_env(t.path(), report)) {
    std::ofstream(t.path() / "config/app.halvane/mpv.conf") << "ao=null\n";
    env_["DISPLAY"] = x.name();
    env_["LANG"] = "en_US.UTF-8";
    env_["HV_TEST_WATCH"] = kCastWatch;
    env_["HV_UPDATE_ENDPOINT"] = "http://127.0.0.1:9/latest.json";
    proc_.emplace(std::vector<std::string>{program().string(), file.string()}, env_, log);
    if (!shown_window(x, report, proc_->pid)) {
      failed("the window was not shown");
      return;
    }
    if (!watch_until(report, [](const json& w) { return w["shown"] == true && w["time"].is_number() && w["time"] >= 1; },
                     std::chrono::seconds(60))) {
      failed("the page did not show the file playing");
      return;
    }
    // The window takes the video's shape once it plays: its place is read now.
    std::optional<XWin> win;
    if (!eventually([&] { return (win = find_x_window(x.dpy(), proc_->pid, "Halvane")) && win->viewable; },
                    std::chrono::seconds(10), every(std::chrono::milliseconds(100)))) {
      failed("the window went away");
      return;
    }
    pointer_.emplace(x, *win, shots);
  }
  // The window plays the file and can be pointed at.
  bool ok() const { return pointer_.has_value(); }
  // What went wrong: the failed start step, what the page showed last (kept
  // as a screenshot too) and the program's log.
  std::string why() {
    if (pointer_) pointer_->shot("failed-" + std::to_string(++failures_));
    return start_failure_ + watched(report).dump() + "\n" + read_bytes(log);
  }
  Pointer& m() { return *pointer_; }
  // Wakes the control bar, then waits for `what` on it, shown and taking clicks.
  std::optional<json> bar(const char* what) {
    // Never the same point twice running: the bar wakes on motion.
    const XWin& w = pointer_->window();
    pointer_->move(w.width / 2 + (++moves_ % 2 ? 8 : -8), w.height - 30);
    return watch_until(report, [&](const json& w) { return w["bar"] == true && !w[what].is_null(); },
                       std::chrono::seconds(20));
  }
  std::optional<json> until(const std::function<bool(const json&)>& ok, std::chrono::seconds limit) const {
    return watch_until(report, ok, limit);
  }
  // Empty while the program runs; else how it ended.
  std::string ended() {
    if (!proc_->wait_exit(std::chrono::milliseconds(0))) return "";
    const int st = proc_->status;
    return WIFSIGNALED(st) ? "the program died of signal " + std::to_string(WTERMSIG(st))
                           : "the program ended with status " + std::to_string(WEXITSTATUS(st));
  }
  bool quit() {
    ::kill(proc_->pid, SIGTERM);
    return proc_->wait_exit(std::chrono::seconds(20));
  }

  const fs::path report, log;

 private:
  Env env_;
  std::optional<Proc> proc_;
  // Which step of the start failed, and where the program was then.
  void failed(const std::string& step) {
    start_failure_ = step + "; ";
    if (proc_->wait_exit(std::chrono::milliseconds(0)))
      start_failure_ += "the program ended with status " + std::to_string(proc_->status) + "\n";
    else
      start_failure_ += "the program runs; its threads:\n" + proc_->stacks() + "\n";
  }
  std::string start_failure_;
  std::optional<Pointer> pointer_;
  int moves_ = 0;
  int failures_ = 0;
};

}  // namespace hv::test
