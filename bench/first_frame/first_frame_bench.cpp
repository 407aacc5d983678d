// Time from process start to the file's first frame on screen: the real
// program beside mpv opening the same file in its own window of the same
// size, on the same display and software GL. Both are watched the same way:
// the centre pixel of the process's window read from the X server every
// 2 ms until it is the clip's red. Rounds alternate which goes first.
//   build/bench/first_frame/first_frame_bench [rounds]
// HV_BENCH_PROGRAM names another build of the program to measure.
// It starts its own X server (Xvfb with openbox).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/figures.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_session.h"
// Last: Xlib's macros.
#include "bench/support/player_windows.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Run {
  hv::test::XSession& x;
  fs::path dir;

  // A fresh profile each time, the caches (the GL driver's compiled
  // shaders among them) kept, for both alike.
  hv::test::Env env(const std::string& side) const {
    fs::path home = dir / side;
    fs::remove_all(home);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    return {{"DISPLAY", x.name()},
            {"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (dir / "cache").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"HV_TEST_REPORT", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }

  // Seconds from spawning `argv` to its window's centre being red; -1
  // after 60 s.
  double time_to_red(const std::vector<std::string>& argv, const hv::test::Env& changes) const {
    hv::test::SpawnIo io;
    io.in_path = "/dev/null";
    io.out_path = (dir / "player.log").string();
    io.truncate = true;
    const auto t0 = Clock::now();
    pid_t pid = hv::test::spawn_tied(argv, hv::test::environment_with(changes), io);
    double secs = -1;
    Window w = 0;
    while (pid > 0 && Clock::now() - t0 < 60s) {
      if (w == 0) w = hv::bench::window_of_pid(x.dpy(), pid);
      if (w != 0 && hv::bench::is_red(hv::bench::centre_pixel(x.dpy(), w))) {
        secs = std::chrono::duration<double>(Clock::now() - t0).count();
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    if (pid > 0) hv::test::stop_group(pid, SIGKILL, 0ms);
    return secs;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  hv::test::XSession x;
  if (!x.error().empty()) {
    std::fprintf(stderr, "%s\n", x.error().c_str());
    return 2;
  }
  // A window may go between listing and reading it: no error here.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  hv::test::TempDir dir;
  const fs::path clip = dir.path() / "red.mp4";
  const std::string make = "ffmpeg -v error -y -f lavfi -i color=c=0xff0000:size=1920x1080:rate=25 -t 10 "
                           "-c:v libx264 -preset veryfast -pix_fmt yuv420p '" + clip.string() + "'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "could not make the clip with ffmpeg\n");
    return 2;
  }
  Run run{x, dir.path()};
  // mpv's window as large as ours opens.
  const std::vector<std::string> mpv{"mpv",        "--no-config",   "--vo=gpu",           "--gpu-sw",
                                     "--gpu-context=x11egl", "--hwdec=no", "--no-terminal", "--geometry=1100x660",
                                     clip.string()};
  // HV_BENCH_PROGRAM: another build of the program to measure.
  const char* program = std::getenv("HV_BENCH_PROGRAM");
  const std::vector<std::string> ours{program ? program : HV_PROGRAM, clip.string()};

  std::printf("load average at start: %s\n", hv::bench::load_average().c_str());
  std::printf("%-6s %16s %16s %8s\n", "round", "ours (s)", "mpv (s)", "ratio");
  std::vector<double> o, m;
  // The first round warms the caches and is not counted.
  for (int i = 0; i <= rounds; ++i) {
    double a, b;
    if (i % 2) {
      a = run.time_to_red(ours, run.env("ours"));
      b = run.time_to_red(mpv, run.env("mpv"));
    } else {
      b = run.time_to_red(mpv, run.env("mpv"));
      a = run.time_to_red(ours, run.env("ours"));
    }
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "round %d: no first frame from %s within 60 s\n", i, a < 0 ? "our program" : "mpv");
      return 1;
    }
    if (i == 0) continue;
    o.push_back(a);
    m.push_back(b);
    std::printf("%-6d %16.3f %16.3f %8.2f\n", i, a, b, a / b);
    std::fflush(stdout);
  }
  std::printf("\n");
  hv::bench::print_header();
  hv::bench::print_row("start to first frame, s", o, m);
  std::printf("%-34s %s\n", "", "target: ratio <= 1.3");
  std::printf("load average at end: %s\n", hv::bench::load_average().c_str());
  return 0;
}
