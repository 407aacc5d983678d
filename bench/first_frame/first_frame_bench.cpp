// Time from process start to the first video frame: ours until the clip's
// picture is on the window, mpv (--vo=null --frames=1) until it exits.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// A mapped top-level window of `pid` whose centre pixel is the clip's red.
bool red_window(Display* dpy, pid_t pid) {
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
  Window root = DefaultRootWindow(dpy), parent, *kids = nullptr;
  unsigned n = 0;
  bool red = false;
  if (pid_atom == None || !XQueryTree(dpy, root, &root, &parent, &kids, &n)) return false;
  for (unsigned i = 0; i < n && !red; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success && data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
      XWindowAttributes wa;
      XGetWindowAttributes(dpy, kids[i], &wa);
      if (wa.map_state == IsViewable) {
        if (XImage* img = XGetImage(dpy, kids[i], wa.width / 2, wa.height / 2, 1, 1, AllPlanes, ZPixmap)) {
          unsigned long p = XGetPixel(img, 0, 0);
          red = ((p >> 16) & 0xff) > 180 && ((p >> 8) & 0xff) < 90 && (p & 0xff) < 90;
          XDestroyImage(img);
        }
      }
    }
    if (data) XFree(data);
  }
  if (kids) XFree(kids);
  return red;
}

double ours(const fs::path& clip, const fs::path& home, Display* dpy) {
  fs::remove_all(home);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  auto t0 = Clock::now();
  pid_t pid = spawn({HV_PROGRAM, clip.string()},
                    {"XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_DATA_HOME=" + (home / "data").string(),
                     "XDG_CACHE_HOME=" + (home / "cache").string(), "XDG_RUNTIME_DIR=" + (home / "run").string()});
  double secs = -1;
  while (Clock::now() - t0 < std::chrono::seconds(60)) {
    if (red_window(dpy, pid)) {
      secs = std::chrono::duration<double>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return secs;
}

double mpv(const fs::path& clip) {
  auto t0 = Clock::now();
  pid_t pid = spawn({"mpv", "--no-config", "--vo=null", "--ao=null", "--frames=1", clip.string()}, {});
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::chrono::duration<double>(Clock::now() - t0).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  Display* dpy = XOpenDisplay(nullptr);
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
  std::printf("%-6s %14s %14s\n", "round", "halvane (s)", "mpv null (s)");
  for (int i = 0; i < rounds; ++i)
    std::printf("%-6d %14.3f %14.3f\n", i + 1, ours(clip, dir / "home", dpy), mpv(clip));
  XCloseDisplay(dpy);
  fs::remove_all(dir);
  return 0;
}
