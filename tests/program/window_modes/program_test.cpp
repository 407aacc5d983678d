// The real program's window modes under a private X server with openbox:
// the window glides to each video's shape, "f" goes fullscreen behind the
// veil and Escape comes back to the same rectangle, and the mini player
// snaps to the screen's edges. Screenshots of each step are kept beside the
// test's binary.
#include "tests/support/program_harness.h"
#include "tests/support/x_pointer.h"
#include "tests/support/x_session.h"


using namespace hv::test;
using namespace std::chrono_literals;

namespace {

void make_clip(const fs::path& file, const std::string& size) {
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size +
                    ":rate=25 -t 60 -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + file.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

struct Session {
  XSession& x;
  TempDir t;
  ProgramFiles files = program_files(t.path(), x.name(), {{"PULSE_SERVER", "unix:" + (t.path() / "no-pulse").string()}});
  const fs::path& report = files.report;
  const fs::path& log = files.log;
  Env& env = files.env;
  fs::path shots = artifacts("window_modes");
  std::unique_ptr<Proc> program;

  explicit Session(XSession& xs) : x(xs) { fs::create_directories(t.path() / "media"); }
  fs::path media(const std::string& name) const { return t.path() / "media" / name; }

  void start(const fs::path& file) { program = std::make_unique<Proc>(std::vector<std::string>{hv::test::program().string(), file.string()}, env, log); }
  // A second launch hands its file to the running copy.
  void open(const fs::path& file) {
    Proc second({hv::test::program().string(), file.string()}, env, t.path() / "second.log");
    EXPECT_TRUE(second.wait_exit(30s)) << read_bytes(t.path() / "second.log");
  }

  std::optional<XWin> main() const { return find_x_window(x.dpy(), program->pid, "Halvane"); }
  // The veil: the program's nameless window that belongs to "main".
  std::optional<Window> veil_window() const {
    auto m = main();
    if (!m) return std::nullopt;
    std::function<std::optional<Window>(Window, int)> walk = [&](Window under, int depth) -> std::optional<Window> {
      Window root, parent, *children = nullptr;
      unsigned n = 0;
      if (depth > 2 || !XQueryTree(x.dpy(), under, &root, &parent, &children, &n)) return std::nullopt;
      std::optional<Window> found;
      for (unsigned i = 0; i < n && !found; ++i) {
        Window owner = 0;
        if (XGetTransientForHint(x.dpy(), children[i], &owner) && owner == m->id &&
            window_name(x.dpy(), children[i]).value_or("?").empty())
          found = children[i];
        else
          found = walk(children[i], depth + 1);
      }
      if (children) XFree(children);
      return found;
    };
    return walk(x.root(), 0);
  }
  std::optional<XWin> veil() const { return find_x_window(x.dpy(), program->pid, ""); }

  void xdotool(const std::string& args) const { hv::test::xdotool(x.name(), args); }
  void key(const std::string& name) const {
    if (auto w = main()) xdotool("windowactivate --sync " + std::to_string(w->id) + " key " + name);
  }
  void shot(const std::string& name) const { grab(x.name(), 0, 0, 1920, 1080, shots / (name + ".png")); }
  bool playing(const std::string& filename, std::chrono::seconds limit = 60s) const {
    return wait_for(report, [&](const json& j) {
      if (j.value("event", "") != "mpv" || !j.contains("payload") || !j["payload"].is_object()) return false;
      const json& p = j["payload"];
      return p.contains("name") && p["name"] == "filename" && p.contains("data") && p["data"] == filename;
    }, limit);
  }
  std::string where() const { return read_bytes(log); }
};

// Polls the main window until `ok` holds for it, noting every size it had.
bool main_becomes(const Session& s, const std::function<bool(const XWin&)>& ok, std::vector<std::pair<int, int>>* sizes = nullptr,
                  std::chrono::seconds limit = 20s) {
  return eventually(
      [&] {
        auto w = s.main();
        if (!w) return false;
        if (sizes && (sizes->empty() || sizes->back() != std::pair{w->width, w->height}))
          sizes->push_back({w->width, w->height});
        return ok(*w);
      },
      limit, [] { std::this_thread::sleep_for(2ms); });
}

bool near(int a, int b, int tolerance = 2) { return std::abs(a - b) <= tolerance; }

std::string sizes_text(const std::vector<std::pair<int, int>>& sizes) {
  std::string out;
  for (auto [w, h] : sizes) out += (out.empty() ? "" : ", ") + std::to_string(w) + "x" + std::to_string(h);
  return out;
}

std::string describe(const std::optional<XWin>& w) {
  if (!w) return "no window";
  return std::to_string(w->width) + "x" + std::to_string(w->height) + "+" + std::to_string(w->x) + "+" +
         std::to_string(w->y) + (w->viewable ? "" : " (hidden)");
}

}  // namespace

TEST(WindowModes, GlideFullscreenAndTheMiniPlayer) {
  XSession x;
  ASSERT_EQ(x.error(), "");
  // Windows come and go while the test looks at them.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Session s(x);

  make_clip(s.media("wide.mkv"), "320x180");
  make_clip(s.media("cinema.mkv"), "480x200");
  s.start(s.media("wide.mkv"));
  ASSERT_TRUE(s.playing("wide.mkv")) << s.where();

  // 1100 x 660 keeps its area and takes the 16:9 shape: 1136 x 639.
  ASSERT_TRUE(main_becomes(s, [](const XWin& w) { return w.viewable && near(w.width, 1136) && near(w.height, 639); }))
      << describe(s.main()) << s.where();
  // The caption names the file; the taskbar progress is kept as state.
  EXPECT_TRUE(eventually([&] {
    auto w = s.main();
    std::string name = w ? window_name(x.dpy(), w->id).value_or("") : "";
    return name.find("wide") != std::string::npos && name.ends_with(" \u2014 Halvane");
  }, 10s)) << "caption not set";
  EXPECT_TRUE(wait_for(s.report, [](const json& j) {
    return j.value("event", "") == "progress-bar" && j.value("status", "") == "normal";
  }, 10s)) << "no taskbar progress";
  std::this_thread::sleep_for(500ms);
  s.shot("1-wide");

  // Another shape glides there.
  auto glides = [&] {
    std::vector<json> out;
    for (const json& j : read_report(s.report))
      if (j.value("event", "") == "glide") out.push_back(j);
    return out;
  };
  const std::size_t glided_before = glides().size();
  std::vector<std::pair<int, int>> sizes;
  s.open(s.media("cinema.mkv"));
  ASSERT_TRUE(s.playing("cinema.mkv")) << s.where();
  ASSERT_TRUE(main_becomes(s, [](const XWin& w) { return near(w.width, 1320) && near(w.height, 550); }, &sizes))
      << describe(s.main()) << s.where();
  // The native glide moved the window in steps (how many depends on how
  // busy the machine is).
  EXPECT_TRUE(eventually([&] {
    auto g = glides();
    for (std::size_t i = glided_before; i < g.size(); ++i)
      if (g[i].value("ms", 0) == 240 && g[i].value("steps", 0) >= 2 && g[i].value("moved", false)) return true;
    return false;
  }, 10s)) << "no glide";
  // The shape holds while the window manager resizes it.
  XSizeHints hints{};
  long supplied = 0;
  auto cinema = s.main();
  ASSERT_TRUE(cinema);
  EXPECT_TRUE(eventually([&] {
    return XGetWMNormalHints(x.dpy(), cinema->id, &hints, &supplied) && (hints.flags & PAspect) &&
           hints.min_aspect.x == 480 && hints.min_aspect.y == 200 && hints.max_aspect.x == 480;
  }, 10s)) << "no aspect hint";
  std::this_thread::sleep_for(500ms);
  s.shot("2-cinema");
  const XWin before = *s.main();

  // "f": the veil covers the screen during the change, then main fills it.
  // The veil's own map and configure events are watched, however briefly
  // it shows.
  std::optional<Window> veil = s.veil_window();
  ASSERT_TRUE(veil) << "no veil window";
  XSelectInput(x.dpy(), *veil, StructureNotifyMask);
  XSync(x.dpy(), False);
  s.key("f");
  bool mapped = false, veiled = false;
  int vw = 0, vh = 0;
  {
    XWindowAttributes a;
    if (XGetWindowAttributes(x.dpy(), *veil, &a)) vw = a.width, vh = a.height;
  }
  eventually([&] {
    while (XPending(x.dpy())) {
      XEvent ev;
      XNextEvent(x.dpy(), &ev);
      if (ev.xany.window != *veil) continue;
      if (ev.type == MapNotify) mapped = true;
      if (ev.type == UnmapNotify) mapped = false;
      if (ev.type == ConfigureNotify) vw = ev.xconfigure.width, vh = ev.xconfigure.height;
      if (mapped && vw == 1920 && vh == 1080 && !veiled) {
        veiled = true;
        s.shot("3-veil");
      }
    }
    return veiled;
  }, 10s, [] { std::this_thread::sleep_for(1ms); });
  EXPECT_TRUE(veiled) << "the veil never covered the screen: " << vw << "x" << vh << (mapped ? " mapped" : "");
  ASSERT_TRUE(main_becomes(s, [](const XWin& w) { return w.width == 1920 && w.height == 1080 && w.x == 0 && w.y == 0; }))
      << describe(s.main());
  EXPECT_TRUE(x.has_atom(s.main()->id, "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN"));
  EXPECT_TRUE(eventually([&] { auto v = s.veil(); return !v || !v->viewable; }, 10s)) << "the veil stayed";
  std::this_thread::sleep_for(300ms);
  s.shot("4-fullscreen");

  // Escape: back where it was.
  s.key("Escape");
  ASSERT_TRUE(main_becomes(s, [&](const XWin& w) {
    return near(w.width, before.width) && near(w.height, before.height) && near(w.x, before.x) && near(w.y, before.y);
  })) << describe(s.main()) << " instead of " << describe(before);
  EXPECT_FALSE(x.has_atom(s.main()->id, "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN"));
  std::this_thread::sleep_for(300ms);
  s.shot("5-restored");

  // "p": the mini player, 420 wide at the video's shape, in the bottom-right
  // corner 24 px from the edges, above other windows.
  s.key("p");
  ASSERT_TRUE(main_becomes(s, [](const XWin& w) {
    return w.width == 420 && w.height == 175 && w.x == 1920 - 420 - 24 && w.y == 1080 - 175 - 24;
  })) << describe(s.main());
  EXPECT_TRUE(eventually([&] { return x.has_atom(s.main()->id, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"); }, 10s));
  s.shot("6-mini");

  // Let go 40 px from the left edge and 300 px from the top: it snaps to
  // 24 px from the left and stays where it is vertically.
  auto mini = s.main();
  s.xdotool("windowmove " + std::to_string(mini->id) + " 40 300");
  ASSERT_TRUE(main_becomes(s, [](const XWin& w) { return w.x == 24 && w.y == 300; })) << describe(s.main());
  std::this_thread::sleep_for(300ms);
  s.shot("7-snapped-left");
  // And near the bottom edge it snaps there too.
  s.xdotool("windowmove " + std::to_string(mini->id) + " 700 " + std::to_string(1080 - 175 - 60));
  ASSERT_TRUE(main_becomes(s, [](const XWin& w) { return w.x == 700 && w.y == 1080 - 175 - 24; })) << describe(s.main());
  s.shot("8-snapped-bottom");

  // "p" again: the window it was.
  std::vector<std::pair<int, int>> back;
  s.key("p");
  ASSERT_TRUE(main_becomes(s, [&](const XWin& w) {
    return near(w.width, before.width) && near(w.height, before.height) && near(w.x, before.x) && near(w.y, before.y);
  }, &back)) << describe(s.main()) << " instead of " << describe(before) << ", after " << sizes_text(back);
  EXPECT_TRUE(eventually([&] { return !x.has_atom(s.main()->id, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"); }, 10s))
      << "still above the others";

  close_window(x.dpy(), s.main()->id);
  EXPECT_TRUE(s.program->wait_exit(30s)) << s.where();
}
