// Time from process start to the first video frame on our window, beside a
// bare GTK 4 + WebKitGTK window's time from process start to being mapped.
// Both are whole processes on the same display, watched the same way (the X
// server polled every 2 ms), run alternately so load falls on both alike.
//   xvfb-run -a build/bench/first_frame/first_frame_bench [rounds]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A viewable top-level window of `pid`; with `want_red`, only one whose
// centre pixel is the clip's red.
bool window_of(Display* dpy, pid_t pid, bool want_red) {
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
  Window root = DefaultRootWindow(dpy), parent, *kids = nullptr;
  unsigned n = 0;
  bool found = false;
  if (pid_atom == None || !XQueryTree(dpy, root, &root, &parent, &kids, &n)) return false;
  for (unsigned i = 0; i < n && !found; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success && data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
      XWindowAttributes wa;
      if (!XGetWindowAttributes(dpy, kids[i], &wa)) wa.map_state = IsUnmapped;
      if (wa.map_state == IsViewable && !want_red) {
        found = true;
      } else if (wa.map_state == IsViewable) {
        if (XImage* img = XGetImage(dpy, kids[i], wa.width / 2, wa.height / 2, 1, 1, AllPlanes, ZPixmap)) {
          unsigned long p = XGetPixel(img, 0, 0);
          found = ((p >> 16) & 0xff) > 180 && ((p >> 8) & 0xff) < 90 && (p & 0xff) < 90;
          XDestroyImage(img);
        }
      }
    }
    if (data) XFree(data);
  }
  if (kids) XFree(kids);
  return found;
}

// Seconds from spawning `argv` to the window state asked for; -1 after 60 s.
double time_to_window(Display* dpy, std::vector<std::string> argv, const std::vector<std::string>& env,
                      bool want_red) {
  auto t0 = Clock::now();
  pid_t pid = spawn(std::move(argv), env);
  double secs = -1;
  while (pid > 0 && Clock::now() - t0 < std::chrono::seconds(60)) {
    if (window_of(dpy, pid, want_red)) {
      secs = std::chrono::duration<double>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return secs;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A fresh profile each round, but the caches kept, as the bare window keeps
// the user's own (the GL driver's compiled shaders among them).
double ours(const fs::path& clip, const fs::path& home, Display* dpy) {
  for (const char* d : {"config", "data", "run"}) fs::remove_all(home / d);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  return time_to_window(dpy, {HV_PROGRAM, clip.string()},
                        {"XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_DATA_HOME=" + (home / "data").string(),
                         "XDG_CACHE_HOME=" + (home / "cache").string(), "XDG_RUNTIME_DIR=" + (home / "run").string()},
                        true);
}

double bare(const fs::path& dir, Display* dpy) {
  return time_to_window(dpy, {HV_BARE_WINDOW, (dir / "bare.txt").string()}, {}, false);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  Display* dpy = XOpenDisplay(nullptr);
  // A window may go between listing and reading it: that is no error here.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (dpy == nullptr) {
    std::fprintf(stderr, "needs an X display (xvfb-run -a)\n");
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "hv-first-frame-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  fs::path clip = dir / "clip.mp4";
  std::string make = "ffmpeg -v error -y -f lavfi -i color=c=0xff0000:size=1280x720:rate=30 -t 10 -c:v libx264 "
                     "-pix_fmt yuv420p '" + clip.string() + "'";
  if (std::system(make.c_str()) != 0) return 2;
  std::printf("load average at start: %s\n", load_average().c_str());
  std::printf("%-6s %18s %18s %8s\n", "round", "halvane frame (s)", "bare mapped (s)", "ratio");
  std::vector<double> o, b;
  // The first round warms the caches and is not counted.
  for (int i = 0; i <= rounds; ++i) {
    double a = ours(clip, dir / "home", dpy);
    double r = bare(dir, dpy);
    if (a < 0 || r < 0) {
      std::fprintf(stderr, "round %d: no %s within 60 s\n", i, a < 0 ? "frame" : "bare window");
      return 1;
    }
    if (i == 0) continue;
    o.push_back(a);
    b.push_back(r);
    std::printf("%-6d %18.3f %18.3f %8.2f\n", i, a, r, a / r);
  }
  double omin = *std::min_element(o.begin(), o.end()), bmin = *std::min_element(b.begin(), b.end());
  std::printf("%-26s %10s %10s\n", "", "min s", "median s");
  std::printf("%-26s %10.3f %10.3f\n", "halvane first frame", omin, median(o));
  std::printf("%-26s %10.3f %10.3f\n", "bare GTK+WebKit mapped", bmin, median(b));
  std::printf("ratio  min %.2f  median %.2f   target <= 1.15\n", omin / bmin, median(o) / median(b));
  std::printf("load average at end: %s\n", load_average().c_str());
  XCloseDisplay(dpy);
  fs::remove_all(dir);
  return 0;
}
