// The real program under the test's X display: a file dragged onto the
// main window from another X client (speaking the XDND protocol, as a file
// manager does) reaches the page as a drop and plays; the page's mpv scripts
// are found beside the program and publish the subtitle box through the
// bridge; asked to close, the window tells its page before it goes.
#include <glib.h>

#include "tests/support/program_harness.h"

#include <sys/stat.h>

#include <array>

namespace hv::test {
namespace {

using namespace std::chrono_literals;

fs::path make_clip(const fs::path& dir, const std::string& name) {
  std::ofstream(dir / "sub.srt") << "1\n00:00:00,000 --> 00:00:30,000\nA line to measure\n";
  fs::path clip = dir / name;
  std::string cmd = "ffmpeg -v error -y -f lavfi -t 30 -i color=c=green:size=320x240:rate=25 -i '" +
                    (dir / "sub.srt").string() + "' -map 0 -map 1 -c:v libx264 -pix_fmt yuv420p -c:s srt -disposition:s:0 default '" +
                    clip.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return clip;
}

// A drag source of one file: enter, position over the window's middle,
// drop, and the data when the target asks for it.
class XdndSource {
 public:
  explicit XdndSource(Display* dpy) : dpy_(dpy) {
    window_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, window_, PropertyChangeMask);
    for (auto [atom, name] : {std::pair{&selection_, "XdndSelection"}, {&enter_, "XdndEnter"},
                              {&position_, "XdndPosition"}, {&status_, "XdndStatus"}, {&drop_, "XdndDrop"},
                              {&finished_, "XdndFinished"}, {&leave_, "XdndLeave"}, {&copy_, "XdndActionCopy"},
                              {&uri_list_, "text/uri-list"}, {&targets_, "TARGETS"}})
      *atom = XInternAtom(dpy, name, False);
  }
  ~XdndSource() { XDestroyWindow(dpy_, window_); }

  // Answers whether the target accepted the drop and finished it.
  bool drag(Window target, int root_x, int root_y, const std::string& uri_list) {
    data_ = uri_list;
    XSetSelectionOwner(dpy_, selection_, window_, CurrentTime);
    send(target, enter_, {static_cast<long>(window_), 5L << 24, static_cast<long>(uri_list_), 0, 0});
    bool accepted = false;
    auto end = Clock::now() + 20s;
    // The target may answer the first positions before it has looked at the
    // offered types: move until it accepts.
    while (!accepted && Clock::now() < end) {
      send(target, position_, {static_cast<long>(window_), 0, (root_x << 16) | root_y, CurrentTime,
                               static_cast<long>(copy_)});
      accepted = wait_status(target, 1s);
      ++root_x;
    }
    if (!accepted) {
      send(target, leave_, {static_cast<long>(window_), 0, 0, 0, 0});
      return false;
    }
    send(target, drop_, {static_cast<long>(window_), 0, CurrentTime, 0, 0});
    end = Clock::now() + 20s;
    while (Clock::now() < end) {
      XEvent ev;
      if (!next_event(ev, 100ms)) continue;
      if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
      else if (ev.type == ClientMessage && ev.xclient.message_type == finished_) return (ev.xclient.data.l[1] & 1) != 0;
    }
    return false;
  }

 private:
  void send(Window target, Atom type, std::array<long, 5> l) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.display = dpy_;
    ev.xclient.window = target;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    for (int i = 0; i < 5; ++i) ev.xclient.data.l[i] = l[i];
    XSendEvent(dpy_, target, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

  bool next_event(XEvent& ev, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (XPending(dpy_)) {
        XNextEvent(dpy_, &ev);
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  bool wait_status(Window, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      XEvent ev;
      if (!next_event(ev, 50ms)) continue;
      if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
      else if (ev.type == ClientMessage && ev.xclient.message_type == status_) return (ev.xclient.data.l[1] & 1) != 0;
    }
    return false;
  }

  void answer(const XSelectionRequestEvent& req) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = req.display;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    reply.xselection.property = req.property != None ? req.property : req.target;
    if (req.target == uri_list_) {
      XChangeProperty(dpy_, req.requestor, reply.xselection.property, uri_list_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data_.data()), static_cast<int>(data_.size()));
    } else if (req.target == targets_) {
      Atom offered[] = {targets_, uri_list_};
      XChangeProperty(dpy_, req.requestor, reply.xselection.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(offered), 2);
    } else {
      reply.xselection.property = None;
    }
    XSendEvent(dpy_, req.requestor, False, NoEventMask, &reply);
    XFlush(dpy_);
  }

  Display* dpy_;
  Window window_;
  Atom selection_, enter_, position_, status_, drop_, finished_, leave_, copy_, uri_list_, targets_;
  std::string data_;
};

bool mpv_property(const json& j, const std::string& name, const std::function<bool(const json&)>& pred) {
  return j.value("event", "") == "mpv" && j["payload"].value("event", "") == "property-change" &&
         j["payload"].value("name", "") == name && pred(j["payload"]["data"]);
}

}  // namespace

TEST(PageProgram, DroppedFilePlaysAndTheScriptsReportThroughTheBridge) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  TempDir t;
  for (const char* d : {"home", "run", "config", "data", "cache"}) fs::create_directories(t.path() / d);
  ::chmod((t.path() / "run").c_str(), 0700);
  fs::path clip = make_clip(t.path(), "dropped clip.mkv");
  fs::path report = t.path() / "report.jsonl";
  fs::path log = t.path() / "program.log";
  Env env = {{"HOME", (t.path() / "home").string()},         {"XDG_RUNTIME_DIR", (t.path() / "run").string()},
             {"XDG_CONFIG_HOME", (t.path() / "config").string()}, {"XDG_DATA_HOME", (t.path() / "data").string()},
             {"XDG_CACHE_HOME", (t.path() / "cache").string()}, {"HV_TEST_REPORT", report.string()}};
  Proc program_run({program().string()}, env, log);
  ASSERT_TRUE(wait_for(report, [](const json& j) { return is_command(j, "open_file_ready"); }))
      << "the page never ran:\n" << read_bytes(log);

  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  std::optional<XWin> win = viewable_window(dpy, program_run.pid, 30s);
  ASSERT_TRUE(win) << read_bytes(log);

  // The file's URI as a file manager offers it (the blank escaped).
  char* uri = g_filename_to_uri(clip.c_str(), nullptr, nullptr);
  ASSERT_NE(uri, nullptr);
  std::string list = std::string(uri) + "\r\n";
  g_free(uri);
  {
    XdndSource source(dpy);
    EXPECT_TRUE(source.drag(win->id, win->x + win->width / 2, win->y + win->height / 2, list)) << read_bytes(log);
  }

  EXPECT_TRUE(wait_for(report, [&](const json& j) {
    return j.value("event", "") == "drag-drop" && j["payload"]["type"] == "drop" &&
           j["payload"]["paths"] == json::array({clip.string()});
  })) << read_bytes(log);
  // The page opened it: mpv plays the dropped file.
  EXPECT_TRUE(wait_for(report, [&](const json& j) {
    return mpv_property(j, "path", [&](const json& d) { return d == clip.string(); });
  })) << read_bytes(log);
  EXPECT_TRUE(wait_for(report, [&](const json& j) {
    return mpv_property(j, "time-pos", [](const json& d) { return d.is_number() && d.get<double>() > 0.5; });
  })) << read_bytes(log);
  // The subtitle script, found beside the program, measured the line and
  // the bridge carried its box to the page.
  EXPECT_TRUE(wait_for(report, [&](const json& j) {
    return mpv_property(j, "user-data/sublines/main", [](const json& d) {
      if (!d.is_string()) return false;
      std::istringstream in(d.get<std::string>());
      int n = 0;
      for (double v; in >> v;) ++n;
      return n == 6;
    });
  })) << read_bytes(log);

  // Asked to close, the window tells its page first, then the program ends.
  close_window(dpy, win->id);
  XCloseDisplay(dpy);
  EXPECT_TRUE(wait_for(report, [](const json& j) { return j.value("event", "") == "close-requested"; }))
      << read_bytes(log);
  ASSERT_TRUE(program_run.wait_exit(std::chrono::seconds(30))) << read_bytes(log);
  EXPECT_TRUE(WIFEXITED(program_run.status));
}

}  // namespace hv::test
