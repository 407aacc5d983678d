// `halvane clip` under the test's X display: the clip plays behind the page,
// its picture is on the window and time-pos advances through the bridge.
#include "tests/support/program_harness.h"

#include <memory>
#include <thread>

using namespace hv::test;
using namespace std::chrono_literals;

namespace {

struct PlayerRun {
  TempDir home;
  const fs::path& dir = home.path();
  fs::path report = dir / "report.jsonl";
  std::unique_ptr<Proc> proc;

  Env env = program_env(dir, report);

  explicit PlayerRun(const std::string& conf_text) {
    if (!conf_text.empty()) std::ofstream(dir / "config/app.halvane/mpv.conf") << conf_text;
  }

  fs::path clip() {
    fs::path c = dir / "clip.mp4";
    std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=0xff0000:size=320x240:rate=25 -t 30 "
                      "-c:v libx264 -pix_fmt yuv420p '" + c.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return c;
  }

  void start(const fs::path& file) {
    proc = std::make_unique<Proc>(std::vector<std::string>{program().string(), file.string()}, env, dir / "log.txt");
  }
  pid_t pid() const { return proc ? proc->pid : -1; }

  std::vector<double> time_positions() const { return hv::test::time_positions(report); }

  int commands(std::string_view name) const {
    int n = 0;
    for (const json& j : read_report(report)) n += j.value("event", "") == "command" && j.value("name", "") == name;
    return n;
  }

  std::string log_text() const { return read_bytes(dir / "log.txt"); }

  // The player's events of one kind that reached the page.
  std::vector<json> mpv_events(std::string_view kind) const {
    std::vector<json> out;
    for (const json& j : read_report(report))
      if (j.value("event", "") == "mpv" && j.contains("payload") && j["payload"].value("event", "") == kind)
        out.push_back(j["payload"]);
    return out;
  }
};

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
  ASSERT_TRUE(plays_past(r.report, 1.0)) << r.log_text();
  auto t = r.time_positions();
  EXPECT_LT(t.front(), t.back());

  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  auto w = find_x_window(dpy, r.pid());
  ASSERT_TRUE(w && w->viewable) << "no mapped window";
  // The file-change curtain fades out a moment after playback starts (later
  // on a busy machine): the picture is looked for until it is clear.
  double share = 0;
  eventually([&] { return (share = red_share(dpy, w->id, fs::current_path() / "player_window.ppm")) > 0.6; }, 20s,
             every(200ms));
  XCloseDisplay(dpy);
  EXPECT_GT(share, 0.6) << "the video's picture is not on the window";
  EXPECT_EQ(r.commands("plugin:libmpv|init"), 1);
  // The clip opened before the page ran, and the page took it over: one
  // load, whose file-loaded the page got once.
  EXPECT_NE(r.log_text().find("took over the player started ahead of the page"), std::string::npos) << r.log_text();
  EXPECT_EQ(r.mpv_events("file-loaded").size(), 1u);
}

TEST(PlayerProgram, ALaunchFileThatFailsIsReportedOnce) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  PlayerRun r("");
  fs::path bad = r.dir / "broken.mp4";
  std::ofstream(bad) << std::string(4096, 'x');
  r.start(bad);
  // The failure opening it ahead of the page is kept back; the page's own
  // load fails and tells it, once.
  ASSERT_TRUE(eventually([&] { return !r.mpv_events("end-file").empty(); }, 30s, every(100ms))) << r.log_text();
  bool page_ready = false, end_before_page = false;
  for (const json& j : read_report(r.report)) {
    page_ready = page_ready || (j.value("event", "") == "command" && j.value("name", "") == "open_file_ready");
    end_before_page = end_before_page || (!page_ready && j.value("event", "") == "mpv" &&
                                          j["payload"].value("event", "") == "end-file");
  }
  EXPECT_FALSE(end_before_page) << "the page heard of a load it had not asked for";
  std::this_thread::sleep_for(1s);  // room for a second report, which must not come
  std::vector<json> ends = r.mpv_events("end-file");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].value("reason", ""), "error");
  EXPECT_TRUE(r.mpv_events("file-loaded").empty());
}

TEST(PlayerProgram, UnknownMpvConfOptionStillPlays) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  PlayerRun r("volume=50\nno-such-option-here=yes\n");
  r.start(r.clip());
  ASSERT_TRUE(plays_past(r.report, 0.5)) << r.log_text();
  // Refused with the user's options, started with the defaults alone.
  EXPECT_EQ(r.commands("plugin:libmpv|init"), 2);
}
