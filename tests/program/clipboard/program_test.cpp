// Report a problem → Copy in the real program, then a paste by an X client
// that asks for the clipboard and never reads what it is given: the report
// is large (the player logs everything), so it goes out in increments, each
// waiting for the reader. The window goes on answering keys and clicks.
// Screenshots are kept.
#include "tests/support/page_driver.h"

using namespace hv::test;
using namespace std::chrono_literals;

namespace {

const std::string watch = std::string("(async () => {") + kWatchHelpers + R"js(
  const open = document.querySelector('.report-open');
  if (open) open.scrollIntoView({ block: 'nearest' });
  const text = document.querySelector('.report-text');
  const copy = document.querySelector('.report-copy');
  return { open: open ? at(open) : null, copy: copy && !copy.disabled ? at(copy) : null,
    length: text ? text.textContent.length : 0, toast: document.querySelector('.osd-toast .osd-text')?.textContent ?? null,
    sheet: !!document.querySelector('.report-intro'), failed: document.querySelector('.report-failed')?.textContent ?? null,
    settings: !!document.querySelector('.settings'), ctx: !!document.querySelector('[data-ctx-menu]'),
    tick: Date.now() };
})())js";

// An X client that asks for the clipboard's text into a property of its own
// window and then never reads it nor deletes it.
struct StuckPaste {
  Display* dpy = nullptr;
  Window win = 0;
  Atom type = None;  // the type of the answer, once it came
  explicit StuckPaste(const std::string& display) {
    dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, win, PropertyChangeMask);
    XConvertSelection(dpy, XInternAtom(dpy, "CLIPBOARD", False), XInternAtom(dpy, "UTF8_STRING", False),
                      XInternAtom(dpy, "HV_PASTE", False), win, CurrentTime);
    XFlush(dpy);
  }
  // Waits for the owner's answer (for a large text: the start of an
  // increment transfer), without touching the property.
  bool answered(std::chrono::seconds limit) {
    return eventually([&] {
      while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == SelectionNotify) {
          Atom t = None;
          int format = 0;
          unsigned long items = 0, after = 0;
          unsigned char* data = nullptr;
          XGetWindowProperty(dpy, win, ev.xselection.property, 0, 0, False, AnyPropertyType, &t, &format, &items,
                             &after, &data);
          if (data) XFree(data);
          type = t;
          return true;
        }
      }
      return false;
    }, limit, every(20ms));
  }
  ~StuckPaste() {
    if (dpy) XCloseDisplay(dpy);
  }
};

}  // namespace

using ClipboardProgram = ProgramOnScreen;

TEST_F(ClipboardProgram, APasteThatNeverReadsLeavesTheWindowAnswering) {
  const fs::path clip = t.path() / "clip.mp4";
  // 16:9 as the window: a window that took the video's shape would move
  // what the test clicks.
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 60 -c:v libx264 "
                         "-preset ultrafast '" + clip.string() + "'").c_str()),
            0);
  auto [report, log, env] = program_files(t.path(), x.name(), {{"HV_TEST_WATCH", watch}});
  // Everything the player says goes to its log, which the report carries.
  fs::create_directories(t.path() / "home/.config/app.halvane");
  std::ofstream(t.path() / "home/.config/app.halvane/mpv.conf") << "msg-level=all=trace\n";
  Proc program_run({program().string(), clip.string()}, env, log);
  std::optional<XWin> win = shown_window(x, report, program_run.pid, "Halvane", 30s);
  ASSERT_TRUE(win) << read_bytes(log);
  const fs::path shots = artifacts("clipboard");
  Pointer mouse(x, *win, shots);
  ASSERT_TRUE(plays_past(report, 3.0)) << read_bytes(log);

  // Settings → Report a problem.
  std::optional<json> w;
  for (int attempt = 0; attempt < 3 && !w; ++attempt) {
    mouse.move(win->width / 2, win->height / 2);
    mouse.key("ctrl+comma");
    w = watch_until(report, [](const json& v) { return v["open"].is_array(); }, 10s);
  }
  ASSERT_TRUE(w) << watched(report).dump() << "\n" << read_bytes(log);
  std::optional<json> sheet;
  for (int attempt = 0; attempt < 3 && !sheet; ++attempt) {
    std::this_thread::sleep_for(500ms);
    w = watched(report);
    if (!w->contains("open") || !(*w)["open"].is_array()) break;
    mouse.shot("settings-" + std::to_string(attempt));
    mouse.click((*w)["open"][0].get<int>(), (*w)["open"][1].get<int>());
    sheet = watch_until(report, [](const json& v) { return v["sheet"] == true; }, 10s);
  }
  ASSERT_TRUE(sheet) << watched(report).dump();
  mouse.shot("report-sheet");
  // More than GTK sends in one X request (256 KiB): the copy goes out in
  // increments.
  w = watch_until(report, [](const json& v) { return v["copy"].is_array() && v["length"].get<long>() > 262144; }, 60s);
  ASSERT_TRUE(w) << watched(report).dump() << "\n" << read_bytes(log);
  mouse.shot("report");
  mouse.click((*w)["copy"][0].get<int>(), (*w)["copy"][1].get<int>());
  ASSERT_TRUE(watch_until(report, [](const json& v) { return v["toast"] == "Report copied"; }, 10s))
      << watched(report).dump();

  StuckPaste paste(x.name());
  ASSERT_NE(paste.dpy, nullptr);
  ASSERT_TRUE(paste.answered(20s)) << "the program did not answer the paste";
  EXPECT_EQ(paste.type, XInternAtom(paste.dpy, "INCR", False)) << "the report went out whole: nothing to wait for";

  // The page still runs and a key still reaches it: Escape closes Settings.
  const long before = watched(report)["tick"].get<long>();
  ASSERT_TRUE(watch_until(report, [&](const json& v) { return v["tick"].get<long>() > before + 500; }, 20s))
      << "the page stopped\n" << program_run.stacks();
  for (int i = 0; i < 3 && watched(report)["settings"] == true; ++i) {
    mouse.key("Escape");
    watch_until(report, [](const json& v) { return v["settings"] == false; }, 5s);
  }
  mouse.shot("after-paste");
  EXPECT_EQ(watched(report)["settings"], false) << program_run.stacks();
  // And a click: the context menu opens on the video.
  mouse.click(win->width / 2, win->height / 2, 3);
  EXPECT_TRUE(watch_until(report, [](const json& v) { return v["ctx"] == true; }, 10s)) << program_run.stacks();
  mouse.shot("menu-after-paste");
}
