// `halvane clip` under the test's X display: the clip plays behind the page,
// its picture is on the window and time-pos advances through the bridge.
#include "tests/app/program_harness.h"

#include <memory>

using namespace hv::test;
using namespace std::chrono_literals;

namespace {

// One run of the player with a home of its own. `home` comes first because `dir` refers into it
// and `report` is built from it; `proc` comes last, so it is destroyed before the folder object.
struct PlayerRun {
  TempDir home;
  const fs::path& dir = home.path;
  fs::path report = dir / "report.jsonl";
  std::unique_ptr<Proc> proc;

  explicit PlayerRun(const std::string& conf_text) {
    fs::create_directories(dir / "config/app.halvane");
    fs::create_directories(dir / "run");
    // The XDG rules want the runtime directory open to its owner alone.
    fs::permissions(dir / "run", fs::perms::owner_all);
    // An empty text writes no file at all, which is the case of a user without an mpv.conf.
    if (!conf_text.empty()) std::ofstream(dir / "config/app.halvane/mpv.conf") << conf_text;
  }

  // Thirty seconds of plain red, far longer than the positions the tests wait for, so the picture
  // is still there when the window is grabbed.
  fs::path clip() {
    fs::path c = dir / "clip.mp4";
    std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=0xff0000:size=320x240:rate=25 -t 30 "
                      "-c:v libx264 -pix_fmt yuv420p '" + c.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return c;
  }

  void start(const fs::path& file) {
    // Each of these paths lies in the test's folder, so the user's own settings and data play no
    // part in the run.
    Env env = {{"XDG_CONFIG_HOME", (dir / "config").string()}, {"XDG_DATA_HOME", (dir / "data").string()},
               {"XDG_CACHE_HOME", (dir / "cache").string()},   {"XDG_RUNTIME_DIR", (dir / "run").string()},
               {"HOME", dir.string()},                         {"HV_TEST_REPORT", report.string()}};
    proc = std::make_unique<Proc>(std::vector<std::string>{program().string(), file.string()}, env, dir / "log.txt");
  }
  pid_t pid() const { return proc ? proc->pid : -1; }

  // The event name is tested first, so the payload is looked at for mpv events alone. A time-pos
  // without a number is passed over.
  std::vector<double> time_positions() const {
    std::vector<double> out;
    for (const json& j : read_report(report))
      if (j.value("event", "") == "mpv" && j["payload"].value("name", json()) == "time-pos" &&
          j["payload"]["data"].is_number())
        out.push_back(j["payload"]["data"].get<double>());
    return out;
  }

  int commands(std::string_view name) const {
    int n = 0;
    // The comparison adds 1 for each matching command and 0 otherwise.
    for (const json& j : read_report(report)) n += j.value("event", "") == "command" && j.value("name", "") == name;
    return n;
  }

  std::string log_text() const { return file_text(dir / "log.txt"); }
};

// Waits until time-pos has been reported past `secs`.
bool plays_past(const PlayerRun& r, double secs) {
  // The report is read anew every 100 ms; the generous limit allows for slow machines.
  auto end = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < end) {
    auto t = r.time_positions();
    if (!t.empty() && t.back() > secs) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The share of red pixels in the middle of the window; the grab is kept as
// a PPM beside the test for a look.
double red_share(Display* dpy, Window w, const fs::path& keep) {
  XWindowAttributes a;
  XGetWindowAttributes(dpy, w, &a);
  // The middle half in each direction: a 640x480 window gives x from 160 to 479 and y from 120 to
  // 359, or 76800 pixels.
  int x0 = a.width / 4, y0 = a.height / 4, cw = a.width / 2, ch = a.height / 2;
  XImage* img = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  // No image counts as no red, so the caller's check fails instead of crashing.
  if (img == nullptr) return 0;
  std::ofstream ppm(keep, std::ios::binary);
  ppm << "P6\n" << a.width << " " << a.height << "\n255\n";
  long red = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      // Takes the pixel as 0xRRGGBB, the usual layout of a 24-bit TrueColor visual.
      unsigned char rgb[3] = {static_cast<unsigned char>((p >> 16) & 0xff), static_cast<unsigned char>((p >> 8) & 0xff),
                              static_cast<unsigned char>(p & 0xff)};
      ppm.write(reinterpret_cast<char*>(rgb), 3);
      bool inside = x >= x0 && x < x0 + cw && y >= y0 && y < y0 + ch;
      // The limits leave room for the small colour shift of the YUV conversion: pure red may come
      // back as slightly less than 255,0,0.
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
  // The first and the last reported position must differ, which shows that playback moves.
  EXPECT_LT(t.front(), t.back());

  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  auto w = find_x_window(dpy, r.pid());
  ASSERT_TRUE(w && w->viewable) << "no mapped window";
  double share = red_share(dpy, w->id, fs::current_path() / "player_window.ppm");
  XCloseDisplay(dpy);
  // Less than the full area is enough, as parts of the page may cover the video.
  EXPECT_GT(share, 0.6) << "the video's picture is not on the window";
  // A single init means that the first attempt, with no user options, was accepted.
  EXPECT_EQ(r.commands("plugin:libmpv|init"), 1);
}

TEST(PlayerProgram, UnknownMpvConfOptionStillPlays) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  // A valid option stands beside the unknown one.
  PlayerRun r("volume=50\nno-such-option-here=yes\n");
  r.start(r.clip());
  ASSERT_TRUE(plays_past(r, 0.5)) << r.log_text();
  // Refused with the user's options, started with the defaults alone.
  EXPECT_EQ(r.commands("plugin:libmpv|init"), 2);
}
