#pragma once
// Helpers for tests that run the real program: a child process with its own
// environment, the program's HV_TEST_REPORT lines, and the X server's view
// of its windows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/home.h"
#include "tests/support/sound_server.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

// Last: Xlib's macros clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/support/x_session.h"

namespace hv::test {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;


inline fs::path program() { return fs::path(std::getenv("HV_TEST_BINARY_DIR")) / "src/app/halvane"; }

struct Proc {
  pid_t pid = -1;
  int status = -1;
  bool exited = false;

  // The program in a process group of its own, tied to the test: its web
  // processes and helpers end with it, and it with the test.
  Proc(const std::vector<std::string>& argv, const Env& changes, const fs::path& log, const fs::path& cwd = {}) {
    SpawnIo io;
    io.in_path = "/dev/null";
    io.out_path = log.string();
    io.cwd = cwd.string();
    pid = spawn_tied(argv, environment_with(changes), io);
    EXPECT_GT(pid, 0);
  }
  bool wait_exit(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!exited) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) exited = true;
      else if (Clock::now() > end) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Every thread's stack of a live process, to say where a hang sits.
  std::string stacks() const {
    if (exited) return "";
    return command_output("gdb -p " + std::to_string(pid) + " -batch -nx -ex 'thread apply all bt' 2>&1");
  }
  // Ends it and what it left behind in its group.
  ~Proc() {
    if (pid <= 0) return;
    const int st = stop_group(pid, SIGKILL, std::chrono::milliseconds(0));
    if (!exited) status = st;
  }
};

inline std::vector<json> read_report(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  std::string line;
  // A line still being written does not parse yet; the next read has it whole.
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// The newest value the program reported of its HV_TEST_WATCH expression.
inline json watched(const fs::path& report) {
  json last;
  for (const json& j : read_report(report))
    if (j.value("event", "") == "watch") last = j["value"];
  return last;
}

inline bool wait_for(const fs::path& report, const std::function<bool(const json&)>& pred,
              std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    for (const json& j : read_report(report))
      if (pred(j)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Polls until `done` holds or `limit` passes; `step` runs between polls
// (by default a 10 ms sleep).
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30),
                       const std::function<void()>& step = {}) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    if (step) step();
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A step for eventually() that sleeps: for polls that read the whole report.
inline std::function<void()> every(std::chrono::milliseconds pause) {
  return [pause] { std::this_thread::sleep_for(pause); };
}

// Waits until the page's watch shows what `ok` wants; `seen` keeps the last
// view for messages.
inline bool page_shows(const fs::path& report, const std::function<bool(const json&)>& ok, json& seen,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  return eventually([&] {
    seen = watched(report);
    return seen.is_object() && ok(seen);
  }, limit, every(std::chrono::milliseconds(100)));
}

// The same, and the view the same for half a second: the layout has
// settled, so what it says is where things are.
inline bool page_settles(const fs::path& report, const std::function<bool(const json&)>& ok, json& seen,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
  json before;
  return eventually([&] {
    seen = watched(report);
    bool same = seen.is_object() && ok(seen) && seen == before;
    before = seen;
    return same;
  }, limit, every(std::chrono::milliseconds(500)));
}

// The start screen drawn and settled, for a watch that reports it as
// "start": true. On a loaded machine the window shows before the page has its
// start screen, and a click then meets no menu.
inline bool start_screen_settles(const fs::path& report, json& seen) {
  return page_settles(report, [](const json& w) { return w["start"] == true; }, seen);
}

// Whether the file (a log) holds `text` within `limit`.
inline bool file_shows(const fs::path& file, const std::string& text, std::chrono::seconds limit) {
  return eventually([&] { return read_bytes(file).find(text) != std::string::npos; }, limit,
                    every(std::chrono::milliseconds(100)));
}

// The newest watch value for which `ok` holds, read every 100 ms until
// `limit`.
inline std::optional<json> watch_until(const fs::path& report, const std::function<bool(const json&)>& ok,
                                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::optional<json> got;
  eventually([&] {
    json w = watched(report);
    if (w.is_object() && ok(w)) got = w;
    return got.has_value();
  }, limit, every(std::chrono::milliseconds(100)));
  return got;
}

// The positions the player reported, in order.
inline std::vector<double> time_positions(const fs::path& report) {
  std::vector<double> out;
  for (const json& j : read_report(report))
    if (j.value("event", "") == "mpv" && j["payload"].value("name", json()) == "time-pos" &&
        j["payload"]["data"].is_number())
      out.push_back(j["payload"]["data"].get<double>());
  return out;
}

// Whether the player reports a position past `secs` within `limit`.
inline bool plays_past(const fs::path& report, double secs, std::chrono::seconds limit = std::chrono::seconds(90)) {
  return eventually([&] {
    auto t = time_positions(report);
    return !t.empty() && t.back() > secs;
  }, limit, every(std::chrono::milliseconds(100)));
}

inline bool is_command(const json& j, const char* name) { return j.value("event", "") == "command" && j.value("name", "") == name; }

// The values the player reported of its property `name`, oldest first.
inline std::vector<json> property_changes(const fs::path& report, const std::string& name) {
  std::vector<json> out;
  for (const json& j : read_report(report)) {
    if (!j.is_object() || j.value("event", "") != "mpv" || !j.contains("payload")) continue;
    const json& p = j["payload"];
    if (p.value("event", "") == "property-change" && p.value("name", "") == name) out.push_back(p["data"]);
  }
  return out;
}

// The newest of them, or null.
inline json last_change(const fs::path& report, const std::string& name) {
  std::vector<json> all = property_changes(report, name);
  return all.empty() ? json() : all.back();
}

// Whether the newest value of `name` satisfies `ok` within `limit`.
inline bool wait_change_to(const fs::path& report, const std::string& name, const std::function<bool(const json&)>& ok,
                           std::chrono::seconds limit = std::chrono::seconds(20)) {
  return eventually([&] { return ok(last_change(report, name)); }, limit, every(std::chrono::milliseconds(100)));
}

// The fixture of a test of the real program on an X server of its own
// (with a window manager) and with a folder of its own; the test's name
// stays its own: `using SuiteName = ProgramOnScreen;` then TEST_F.
class ProgramOnScreen : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(x.error(), ""); }
  XSession x;
  TempDir t;
};

// The same with a sound server of the test's own that has one null sink,
// "speakers", for clips whose sound must play.
class ProgramWithSpeakers : public ProgramOnScreen {
 protected:
  void SetUp() override {
    ProgramOnScreen::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sound.up()) << "the test's sound server did not start";
    ASSERT_FALSE(sound.add_sink("speakers", "Speakers").empty());
  }
  SoundServer sound;
};

// The folder a test keeps its screenshots in, made: artifacts/<name> beside
// the test binaries.
inline fs::path artifacts(const std::string& name) {
  const fs::path dir = fs::path(std::getenv("HV_TEST_BINARY_DIR")) / "artifacts" / name;
  fs::create_directories(dir);
  return dir;
}

// One run of the program kept in a test's folder: its report, its log, and
// the environment that gives it a home of its own there (home_env) on the
// X server `display`, with `more` on top.
struct ProgramFiles {
  fs::path report, log;
  Env env;
};
inline ProgramFiles program_files(const fs::path& dir, const std::string& display, const Env& more = {},
                                  const std::string& report_name = "report.jsonl",
                                  const std::string& log_name = "program.log") {
  ProgramFiles f{dir / report_name, dir / log_name, {}};
  f.env = home_env(dir, f.report);
  f.env["DISPLAY"] = display;
  for (const auto& [name, value] : more) f.env[name] = value;
  return f;
}

// A copy of the program in `dir` with what it reads beside itself (its Lua
// scripts and notices), for tests that lay or swap files there. Gives the
// copy's executable.
inline fs::path copy_program(const fs::path& dir) {
  fs::create_directories(dir);
  fs::copy_file(program(), dir / "halvane");
  fs::copy(program().parent_path() / "lua", dir / "lua", fs::copy_options::recursive);
  fs::copy_file(program().parent_path() / "THIRD-PARTY-NOTICES.md", dir / "THIRD-PARTY-NOTICES.md");
  return dir / "halvane";
}

// The program started with a home of its own in `dir`, its page making
// `calls` (HV_TEST_INVOKE: a list of calls, or {"contract":true}); it keeps
// running for a test's later checks until the run ends.
struct PageCalls {
  fs::path report, log;
  std::unique_ptr<Proc> program;

  PageCalls(const fs::path& dir, const json& calls) {
    fs::create_directories(dir / "out");
    const fs::path calls_file = dir / "out" / "calls.json";
    std::ofstream(calls_file) << calls.dump();
    report = dir / "out" / "report.jsonl";
    log = dir / "out" / "program.log";
    Env env = home_env(dir, report);
    env["HV_TEST_INVOKE"] = calls_file.string();
    env["HV_UPDATE_ENDPOINT"] = "http://127.0.0.1:9/latest.json";
    program = std::make_unique<Proc>(std::vector<std::string>{hv::test::program().string()}, env, log);
  }

  // The outcomes of the calls once the page reported them; null when no
  // report came within `limit`.
  json outcomes(std::chrono::seconds limit = std::chrono::seconds(60)) const {
    json got;
    wait_for(report, [&](const json& j) {
      if (j.value("event", "") != "test-outcome") return false;
      got = j["outcomes"];
      return true;
    }, limit);
    return got;
  }
};

// The window's UTF-8 name (_NET_WM_NAME), else its WM_NAME; nothing when it
// has neither.
inline std::optional<std::string> window_name(Display* dpy, Window w) {
  std::string out;
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) == Success &&
      data != nullptr && type == utf8)
    out.assign(reinterpret_cast<char*>(data), items);
  if (data) XFree(data);
  if (!out.empty()) return out;
  char* name = nullptr;
  bool named = XFetchName(dpy, w, &name) && name != nullptr;
  if (named) out = name;
  if (name) XFree(name);
  if (!named) return std::nullopt;
  return out;
}

struct XWin {
  Window id = 0;
  int x = 0, y = 0;  // root coordinates
  int width = 0, height = 0;
  bool viewable = false;
};

// A window can vanish between listing and reading it; Xlib's default handler
// would end the test for that, so errors are ignored (failed reads just miss).
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The X server's view of a top-level window of `pid` with this title (or a
// caption "… — title"), searched below the root's children too, since a
// window manager puts each managed window into a frame of its own.
inline std::optional<XWin> find_x_window(Display* dpy, pid_t pid, const std::string& title = "Halvane",
                                         Window under = 0, int depth = 0) {
  static const bool quiet = (XSetErrorHandler(ignore_x_error), true);
  (void)quiet;
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
  if (pid_atom == None || depth > 2) return std::nullopt;
  Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, under ? under : root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<XWin> found;
  for (unsigned i = 0; i < n && !found; ++i) {
    std::optional<std::string> name = window_name(dpy, children[i]);
    // The main window's caption names the playing file before the program.
    bool titled = name && (*name == title || (!title.empty() && name->size() > title.size() + 5 &&
                                              name->ends_with(" \u2014 " + title)));
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (titled &&
        XGetWindowProperty(dpy, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
      XWindowAttributes a{};
      Window child;
      int x = 0, y = 0;
      if (XGetWindowAttributes(dpy, children[i], &a) &&
          XTranslateCoordinates(dpy, children[i], root, 0, 0, &x, &y, &child))
        found = XWin{children[i], x, y, a.width, a.height, a.map_state == IsViewable};
    }
    if (data) XFree(data);
    if (!found) found = find_x_window(dpy, pid, title, children[i], depth + 1);
  }
  if (children) XFree(children);
  return found;
}

inline void close_window(Display* dpy, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XFlush(dpy);
}

// The program's window once the X server shows it, within `limit`.
inline std::optional<XWin> viewable_window(Display* dpy, pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30),
                                           const std::string& title = "Halvane") {
  std::optional<XWin> win;
  eventually([&] {
    win = find_x_window(dpy, pid, title);
    return win && win->viewable;
  }, limit, every(std::chrono::milliseconds(100)));
  return win && win->viewable ? win : std::nullopt;
}

// Asks the program's main window on the default display (the one ctest's
// xvfb-run gives) to close, as a user would, once it is there within
// `limit`; false when there is no display or no such window.
inline bool close_main_window(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(0)) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return false;
  std::optional<XWin> w;
  eventually([&] { return (w = find_x_window(dpy, pid)).has_value(); }, limit, every(std::chrono::milliseconds(100)));
  if (w) close_window(dpy, w->id);
  XCloseDisplay(dpy);
  return w.has_value();
}


// A statement for a watch expression: from then on an observer in the page
// keeps every OSD message it shows, as its two lines, in
// window.__hvToasts, so that none is missed between two evaluations.
inline constexpr const char* kToastCollector = R"js(
  if (!window.__hvToasts) {
    const seen = (window.__hvToasts = []);
    new MutationObserver(() => {
      const t = document.querySelector('.osd-toast');
      if (!t) return;
      const v = [t.querySelector('.osd-text')?.textContent ?? '', t.querySelector('.osd-sub')?.textContent ?? ''];
      if (JSON.stringify(seen.at(-1)) !== JSON.stringify(v)) seen.push(v);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  }
)js";

}  // namespace hv::test
