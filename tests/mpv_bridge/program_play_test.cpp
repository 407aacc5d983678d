// `halvane clip` under the test's X display: the clip plays behind the page,
// its picture is on the window and time-pos advances through the bridge.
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
#include <nlohmann/json.hpp>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct PlayerRun {
  fs::path dir, report;
  pid_t pid = -1;

  explicit PlayerRun(const std::string& conf_text) {
    std::string tmpl = (fs::temp_directory_path() / "hv-play-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    report = dir / "report.jsonl";
    fs::create_directories(dir / "config/app.halvane");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    if (!conf_text.empty()) std::ofstream(dir / "config/app.halvane/mpv.conf") << conf_text;
  }
  ~PlayerRun() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }

  fs::path clip() {
    fs::path c = dir / "clip.mp4";
    std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=0xff0000:size=320x240:rate=25 -t 30 "
                      "-c:v libx264 -pix_fmt yuv420p '" + c.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return c;
  }

  void start(const fs::path& file) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (auto [k, v] : {std::pair<std::string, fs::path>{"XDG_CONFIG_HOME", dir / "config"},
                        {"XDG_DATA_HOME", dir / "data"}, {"XDG_CACHE_HOME", dir / "cache"},
                        {"XDG_RUNTIME_DIR", dir / "run"}, {"HOME", dir}, {"HV_TEST_REPORT", report}})
      env.push_back(k + "=" + v.string());
    std::vector<char*> envp, argv;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = (fs::path(std::getenv("HV_TEST_BINARY_DIR")) / "src/app/halvane").string();
    std::string arg = file.string();
    argv = {prog.data(), arg.data(), nullptr};
    std::string log = (dir / "log.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  std::vector<json> lines() const {
    std::vector<json> out;
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
    return out;
  }

  std::vector<double> time_positions() const {
    std::vector<double> out;
    for (const json& j : lines())
      if (j.value("event", "") == "mpv" && j["payload"].value("name", json()) == "time-pos" &&
          j["payload"]["data"].is_number())
        out.push_back(j["payload"]["data"].get<double>());
    return out;
  }

  int commands(std::string_view name) const {
    int n = 0;
    for (const json& j : lines()) n += j.value("event", "") == "command" && j.value("name", "") == name;
    return n;
  }

  std::string log_text() const {
    std::ifstream in(dir / "log.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Waits until time-pos has been reported past `secs`.
bool plays_past(const PlayerRun& r, double secs) {
  auto end = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < end) {
    auto t = r.time_positions();
    if (!t.empty() && t.back() > secs) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

Window find_window(Display* dpy, pid_t pid) {
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
  Window root = DefaultRootWindow(dpy), parent, *children = nullptr, found = 0;
  unsigned n = 0;
  if (pid_atom == None || !XQueryTree(dpy, root, &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success && data && items == 1 &&
        static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
      XWindowAttributes a;
      XGetWindowAttributes(dpy, children[i], &a);
      if (a.map_state == IsViewable) found = children[i];
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

// The share of red pixels in the middle of the window; the grab is kept as
// a PPM beside the test for a look.
double red_share(Display* dpy, Window w, const fs::path& keep) {
  XWindowAttributes a;
  XGetWindowAttributes(dpy, w, &a);
  int x0 = a.width / 4, y0 = a.height / 4, cw = a.width / 2, ch = a.height / 2;
  XImage* img = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (img == nullptr) return 0;
  std::ofstream ppm(keep, std::ios::binary);
  ppm << "P6\n" << a.width << " " << a.height << "\n255\n";
  long red = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      unsigned char rgb[3] = {static_cast<unsigned char>((p >> 16) & 0xff), static_cast<unsigned char>((p >> 8) & 0xff),
                              static_cast<unsigned char>(p & 0xff)};
      ppm.write(reinterpret_cast<char*>(rgb), 3);
      bool inside = x >= x0 && x < x0 + cw && y >= y0 && y < y0 + ch;
      if (inside && rgb[0] > 180 && rgb[1] < 90 && rgb[2] < 90) ++red;
    }
  XDestroyImage(img);
  return static_cast<double>(red) / (static_cast<double>(cw) * ch);
}

}  // namespace

TEST(PlayerProgram, PlaysTheClipBehindThePage) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  PlayerRun r("");
  r.start(r.clip());
  ASSERT_TRUE(plays_past(r, 1.0)) << r.log_text();
  auto t = r.time_positions();
  EXPECT_LT(t.front(), t.back());

  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  Window w = find_window(dpy, r.pid);
  ASSERT_NE(w, 0u) << "no mapped window";
  double share = red_share(dpy, w, fs::current_path() / "player_window.ppm");
  XCloseDisplay(dpy);
  EXPECT_GT(share, 0.6) << "the video's picture is not on the window";
  EXPECT_EQ(r.commands("plugin:libmpv|init"), 1);
}

TEST(PlayerProgram, UnknownMpvConfOptionStillPlays) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  PlayerRun r("volume=50\nno-such-option-here=yes\n");
  r.start(r.clip());
  ASSERT_TRUE(plays_past(r, 0.5)) << r.log_text();
  // Refused with the user's options, started with the defaults alone.
  EXPECT_EQ(r.commands("plugin:libmpv|init"), 2);
}
