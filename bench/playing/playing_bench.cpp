// CPU and memory while playing a 1080p file: the real program beside mpv
// rendering to a window of the same size on the same display, on the same
// software GL. Each round plays the file in each, one after the other, and
// measures the CPU seconds (user + system) of the whole process tree over
// the same stretch of playback and the summed PSS of that tree at its end.
// First with the interface idle (controls hidden, no menu, the pointer off
// the window), then with the pointer moving over the window, which keeps our
// controls (and mpv's own) shown with the seek bar moving. The idle rounds
// also measure a window holding only a bare web view on a one-line page: the
// least any web interface costs here, which ours pays before it plays.
//   build/bench/playing/bench_playing [rounds] [seconds]
// HV_BENCH_PROGRAM names another build of the program to measure.
// It starts its own X server (Xvfb with openbox).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/figures.h"
#include "tests/support/home.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_session.h"
// Last: Xlib's macros.
#include "bench/support/player_windows.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// 45 s of 1080p at 25 frames a second, no audio; made once per machine.
std::string make_clip() {
  fs::path path = fs::temp_directory_path() / "hv-bench-1080p-play.mp4";
  std::error_code ec;
  if (fs::exists(path, ec)) return path.string();
  std::string part = path.string() + "." + std::to_string(::getpid()) + ".part.mp4";
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=s=1920x1080:r=25:d=45 -c:v libx264 -preset veryfast "
                    "-pix_fmt yuv420p '" + part + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  fs::rename(part, path, ec);
  return ec ? std::string() : path.string();
}

struct Sample {
  double cpu_s = 0;
  double pss_mib = 0;
  int width = 0, height = 0;
};

struct Run {
  hv::test::XSession& x;
  fs::path dir;
  std::string clip;
  int round = 0;

  // A clean home each time (so our storyboard of seek-bar pictures is made
  // afresh, as at a file's first play); the GL driver's compiled shaders
  // kept, for both players alike.
  hv::test::Env env(const std::string& side) const {
    fs::path home = dir / (side + "-" + std::to_string(round));
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    return {{"DISPLAY", x.name()},
            {"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"MESA_SHADER_CACHE_DIR", (dir / "mesa").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"HV_TEST_REPORT", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
  }

  void pointer_to(int x_px, int y_px) const {
    XWarpPointer(x.dpy(), None, x.root(), 0, 0, 0, 0, x_px, y_px);
    XFlush(x.dpy());
  }

  // Starts argv, waits for its window to show moving video, lets it settle,
  // then measures over `seconds`; nothing when it did not play.
  std::optional<Sample> measure(const std::vector<std::string>& argv, const hv::test::Env& changes, double seconds,
                                bool pointer_moving, double settle_s = 3) const {
    pointer_to(0, 0);
    hv::test::SpawnIo io;
    io.in_path = "/dev/null";
    io.out_path = (dir / "player.log").string();
    io.truncate = true;
    pid_t pid = hv::test::spawn_tied(argv, hv::test::environment_with(changes), io);
    if (pid <= 0) return std::nullopt;
    std::optional<Sample> out;
    Window w = 0;
    unsigned long long last = 0;
    int changes_seen = 0;
    for (auto end = Clock::now() + 60s; Clock::now() < end && changes_seen < 3;) {
      if (w == 0) w = hv::bench::window_of_pid(x.dpy(), pid);
      unsigned long long s = hv::bench::centre_signature(x.dpy(), w);
      if (s != 0 && last != 0 && s != last) ++changes_seen;
      last = s;
      std::this_thread::sleep_for(40ms);
    }
    if (changes_seen >= 3) {
      XWindowAttributes wa{};
      XGetWindowAttributes(x.dpy(), w, &wa);
      Window child;
      int wx = 0, wy = 0;
      XTranslateCoordinates(x.dpy(), w, x.root(), 0, 0, &wx, &wy, &child);
      int step = 0;
      auto wait = [&](double secs) {
        for (auto end = Clock::now() + std::chrono::duration<double>(secs); Clock::now() < end;) {
          if (pointer_moving) pointer_to(wx + wa.width / 2 + (++step % 2) * 4, wy + wa.height / 2);
          std::this_thread::sleep_for(pointer_moving ? 250ms : 100ms);
        }
      };
      wait(settle_s);
      const unsigned long long before = hv::bench::centre_signature(x.dpy(), w);
      const double cpu0 = hv::bench::tree_cpu_seconds(pid);
      wait(seconds);
      const double cpu1 = hv::bench::tree_cpu_seconds(pid);
      const double pss = hv::bench::tree_pss_mib(pid);
      if (hv::bench::centre_signature(x.dpy(), w) != before) out = Sample{cpu1 - cpu0, pss, wa.width, wa.height};
    }
    pointer_to(0, 0);
    hv::test::stop_group(pid, SIGTERM, 3s);
    return out;
  }
};

void print_with_target(const std::string& what, const std::vector<double>& ours, const std::vector<double>& ref,
                       const char* target) {
  hv::bench::print_row(what, ours, ref);
  std::printf("%-34s %s\n", "", target);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 30;
  hv::test::XSession x;
  if (!x.error().empty()) {
    std::fprintf(stderr, "%s\n", x.error().c_str());
    return 2;
  }
  // A window may go between listing and reading it: no error here.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const std::string clip = make_clip();
  if (clip.empty()) {
    std::fprintf(stderr, "could not make the 1080p clip with ffmpeg\n");
    return 2;
  }
  hv::test::TempDir dir;
  Run run{x, dir.path(), clip};
  auto mpv = [&](int w, int h) {
    return std::vector<std::string>{"mpv",          "--no-config",          "--vo=gpu",
                                    "--gpu-sw",     "--gpu-context=x11egl", "--hwdec=no",
                                    "--no-terminal", "--geometry=" + std::to_string(w) + "x" + std::to_string(h),
                                    clip};
  };
  // HV_BENCH_PROGRAM: another build of the program to measure.
  const char* program = std::getenv("HV_BENCH_PROGRAM");
  const std::vector<std::string> ours{program ? program : HV_PROGRAM, clip};

  std::printf("load average at start: %s\n", hv::bench::load_average().c_str());
  // A first run of each warms the caches, and gives our window's size.
  std::optional<Sample> warm = run.measure(ours, run.env("ours"), 2, false, 1);
  if (!warm) {
    std::fprintf(stderr, "our program did not play %s\n", clip.c_str());
    return 1;
  }
  std::optional<Sample> warm_mpv = run.measure(mpv(warm->width, warm->height), run.env("mpv"), 2, false, 1);
  if (!warm_mpv) {
    std::fprintf(stderr, "mpv did not play %s\n", clip.c_str());
    return 1;
  }
  std::printf("windows: ours %dx%d, mpv %dx%d; %.0f s measured after 3 s of playback\n", warm->width, warm->height,
              warm_mpv->width, warm_mpv->height, seconds);

  const std::vector<std::string> bare{HV_BARE_WEBVIEW, std::to_string(warm->width), std::to_string(warm->height)};

  std::vector<double> cpu_o, cpu_m, pss_o, pss_m, shown_cpu_o, shown_cpu_m, shown_pss_o, shown_pss_m;
  std::vector<double> pss_bare, pss_beyond, pss_mpv_beside_bare;
  for (int i = 1; i <= rounds; ++i) {
    run.round = i;
    for (bool moving : {false, true}) {
      // Alternating which goes first, so neither always follows the other.
      // Each mode in a home of its own: the shown round makes its storyboard
      // afresh too, as the idle one did.
      const std::string mode = moving ? "-shown" : "-idle";
      std::optional<Sample> o, m;
      if (i % 2) {
        o = run.measure(ours, run.env("ours" + mode), seconds, moving);
        m = run.measure(mpv(warm->width, warm->height), run.env("mpv" + mode), seconds, moving);
      } else {
        m = run.measure(mpv(warm->width, warm->height), run.env("mpv" + mode), seconds, moving);
        o = run.measure(ours, run.env("ours" + mode), seconds, moving);
      }
      if (!o || !m) {
        // A round where one side showed no moving picture (its window not
        // read while the machine was overloaded, say) is left out whole.
        std::printf("round %d %-6s %s showed no moving picture: round left out\n", i, moving ? "shown" : "idle",
                    !o ? "ours" : "mpv");
        continue;
      }
      std::optional<Sample> b;
      if (!moving) b = run.measure(bare, run.env("bare"), seconds, false);
      std::printf("round %d %-6s ours %6.2f CPU-s %6.1f MiB   mpv %6.2f CPU-s %6.1f MiB", i, moving ? "shown" : "idle",
                  o->cpu_s, o->pss_mib, m->cpu_s, m->pss_mib);
      if (b) std::printf("   bare web view %6.1f MiB", b->pss_mib);
      std::printf("   load %s\n", hv::bench::load_average().c_str());
      if (b) {
        pss_bare.push_back(b->pss_mib);
        pss_beyond.push_back(o->pss_mib - b->pss_mib);
        pss_mpv_beside_bare.push_back(m->pss_mib);
      }
      std::fflush(stdout);
      (moving ? shown_cpu_o : cpu_o).push_back(o->cpu_s);
      (moving ? shown_cpu_m : cpu_m).push_back(m->cpu_s);
      (moving ? shown_pss_o : pss_o).push_back(o->pss_mib);
      (moving ? shown_pss_m : pss_m).push_back(m->pss_mib);
    }
  }
  std::printf("\n");
  hv::bench::print_header();
  print_with_target("CPU-s while playing, idle", cpu_o, cpu_m, "target: ratio <= 1.5");
  print_with_target("PSS MiB while playing, idle", pss_o, pss_m, "target: ratio <= 2.0");
  hv::bench::print_row("CPU-s, controls shown", shown_cpu_o, shown_cpu_m);
  hv::bench::print_row("PSS MiB, controls shown", shown_pss_o, shown_pss_m);
  hv::bench::print_row("PSS MiB, a bare web view", pss_bare, pss_mpv_beside_bare);
  hv::bench::print_row("PSS MiB, ours less the bare view", pss_beyond, pss_mpv_beside_bare);
  std::printf("%-34s %s\n", "", "a bare web view's ratio is the least any web interface can have");
  std::printf("load average at end: %s\n", hv::bench::load_average().c_str());
  return 0;
}
