// The real program playing clips made with ffmpeg: the storyboard cache file
// it writes, the position and message it resumes with in a second run, the
// update-restart marker, and the poster of the recent list read back from
// its poster file.
#include <gtest/gtest.h>

#include "base/fs/atomic_file.h"
#include "src/thumbs/cache/thumb_cache.h"
#include "tests/support/program_harness.h"

namespace {

using namespace hv::test;
using namespace std::chrono_literals;

struct Player {
  TempDir dir;
  fs::path report = dir.path() / "report.jsonl";
  fs::path log = dir.path() / "log.txt";
  fs::path cache = dir.path() / "cache" / "app.halvane";
  std::unique_ptr<Proc> proc;

  Env env = program_env(dir.path(), report);

  void conf(const std::string& text) { std::ofstream(dir.path() / "config/app.halvane/mpv.conf") << text; }

  fs::path clip(const std::string& name, int seconds, const std::string& size, int rate) {
    fs::path c = dir.path() / name;
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=" + std::to_string(rate) +
                      " -t " + std::to_string(seconds) + " -c:v libx264 -preset ultrafast -g " +
                      std::to_string(rate * 2) + " -pix_fmt yuv420p '" + c.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return c;
  }

  // `watch`: a JavaScript expression the program evaluates in its page every
  // 100 ms, reporting each new value (see watched()).
  void start(const std::vector<std::string>& files, const std::string& watch = "") {
    fs::remove(report);
    std::vector<std::string> argv = {program().string()};
    argv.insert(argv.end(), files.begin(), files.end());
    Env e = env;
    if (!watch.empty()) e["HV_TEST_WATCH"] = watch;
    proc = std::make_unique<Proc>(argv, e, log);
  }

  std::vector<json> watched() const {
    std::vector<json> out;
    for (const json& j : read_report(report))
      if (j.value("event", "") == "watch") out.push_back(j["value"]);
    return out;
  }

  std::optional<json> last_mpv(const std::string& name) const {
    std::optional<json> v;
    for (const json& j : read_report(report))
      if (j.value("event", "") == "mpv" && j["payload"].value("name", json()) == name) v = j["payload"]["data"];
    return v;
  }

  std::vector<double> time_positions() const { return hv::test::time_positions(report); }
  bool plays_past(double secs) const { return hv::test::plays_past(report, secs); }

  // Closes the window as a user would and waits for the program to end,
  // so that the page's storage reaches the disk.
  void close() {
    EXPECT_TRUE(close_main_window(proc->pid)) << "no window of the program";
    EXPECT_TRUE(proc->wait_exit(30s)) << read_bytes(log);
    proc.reset();
  }

  std::vector<fs::path> cache_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(cache / "thumbs", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".ktb") out.push_back(it->path());
    return out;
  }
};

// Moves the pointer over the lower part of the program's window, where the
// control bar holds the seek bar, row by row.
void sweep_controls(pid_t pid) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return;
  if (auto w = find_x_window(dpy, pid)) {
    for (int up = 20; up <= 120; up += 6)
      for (int i = 1; i <= 6; ++i) {
        XWarpPointer(dpy, None, w->id, 0, 0, 0, 0, w->width * (i + 1) / 8, w->height - up);
        XFlush(dpy);
        std::this_thread::sleep_for(30ms);
      }
  }
  XCloseDisplay(dpy);
}

// The share of pixels of the lower half of the program's window within 40
// of `rgb` in each channel.
double colour_share(pid_t pid, int r, int g, int b) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return 0;
  double share = 0;
  if (auto w = find_x_window(dpy, pid); w && w->viewable) {
    if (XImage* img = XGetImage(dpy, w->id, 0, w->height / 2, w->width, w->height / 2, AllPlanes, ZPixmap)) {
      long hits = 0;
      for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x) {
          unsigned long px = XGetPixel(img, x, y);
          int pr = (px >> 16) & 0xff, pg = (px >> 8) & 0xff, pb = px & 0xff;
          hits += std::abs(pr - r) < 40 && std::abs(pg - g) < 40 && std::abs(pb - b) < 40;
        }
      share = static_cast<double>(hits) / (static_cast<double>(img->width) * img->height);
      XDestroyImage(img);
    }
  }
  XCloseDisplay(dpy);
  return share;
}

// Every OSD message the page has shown, as its two lines.
const std::string toast_lines = std::string("(() => {") + kToastCollector + "return window.__hvToasts; })()";

// "m:ss" or "h:mm:ss" as seconds; -1 when it is neither.
int clock_seconds(const std::string& text) {
  int a = 0, b = 0, c = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%d:%d:%d%c", &a, &b, &c, &tail) == 3) return a * 3600 + b * 60 + c;
  if (std::sscanf(text.c_str(), "%d:%d%c", &a, &b, &tail) == 2) return a * 60 + b;
  return -1;
}

}  // namespace

TEST(SeekProgram, PlayingFillsTheThumbnailCache) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  Player p;
  fs::path clip = p.clip("clip.mp4", 20, "320x180", 25);
  // Three older cache files of 100 MiB each (sparse) fill the folder past
  // its cap; writing the clip's file pushes out the oldest.
  fs::create_directories(p.cache / "thumbs");
  std::vector<fs::path> old;
  for (int i = 0; i < 3; ++i) {
    fs::path f = p.cache / "thumbs" / ("00000000000000" + std::to_string(10 + i) + ".ktb");
    std::ofstream(f) << "6BTK";
    fs::resize_file(f, 100u << 20);
    fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(72 - 24 * i));
    old.push_back(f);
  }
  p.start({clip.string()});
  ASSERT_TRUE(wait_for(p.report, [](const json& j) { return is_command(j, "thumb_start"); }, 90s)) << read_bytes(p.log);
  // named by the key of the path, size and modification time
  auto file = hv::thumbs::thumb_cache_file_path({p.cache, ""}, clip.string());
  ASSERT_TRUE(file);
  // 20 s gives 80 slots of 0.25 s; the worker saves when it has walked them all.
  ASSERT_TRUE(eventually([&] {
    auto c = hv::thumbs::read_thumb_cache_file(*file);
    return c && c->thumbs.size() == 80;
  }, 120s, every(200ms))) << read_bytes(p.log);
  EXPECT_EQ(read_bytes(*file).substr(0, 4), "6BTK");
  auto contents = hv::thumbs::read_thumb_cache_file(*file);
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->source, clip.string());
  EXPECT_DOUBLE_EQ(contents->interval, 0.25);
  // The trim follows the save: wait for it.
  auto total = [&] {
    uintmax_t sum = 0;
    std::error_code ec;
    for (const auto& f : p.cache_files()) {
      const uintmax_t n = fs::file_size(f, ec);  // a file the trim removes meanwhile counts nothing
      if (!ec) sum += n;
    }
    return sum;
  };
  EXPECT_TRUE(eventually([&] { return total() <= (256u << 20) && !fs::exists(old[0]); }, 30s, every(200ms)))
      << total();
  EXPECT_TRUE(fs::exists(old[1]) && fs::exists(old[2]));
  p.close();
}

TEST(SeekProgram, ResumesInTheNextRunAndListsThePoster) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  Player p;
  fs::path clip = p.clip("long.mp4", 600, "64x36", 5);
  // Played fast so that the run gets well past the resume threshold.
  p.conf("speed=16\n");
  p.start({clip.string()});
  // Positions are saved every 5 s while playing: by 120 s of the clip one
  // save is well past the threshold.
  ASSERT_TRUE(p.plays_past(120)) << read_bytes(p.log);
  // the page's storage reaches the disk a moment after a save
  std::this_thread::sleep_for(2s);
  p.close();
  double left_at = p.time_positions().back();

  p.conf("");
  p.start({clip.string()}, toast_lines);
  // Where playback starts: the first position once unpaused (the file is
  // opened paused ahead of the page, showing its first picture).
  double first = -1;
  ASSERT_TRUE(eventually([&] {
    bool paused = true;
    for (const json& j : read_report(p.report)) {
      if (j.value("event", "") != "mpv" || j["payload"].value("event", "") != "property-change") continue;
      const json& d = j["payload"]["data"];
      if (j["payload"].value("name", "") == "pause" && d.is_boolean()) paused = d.get<bool>();
      if (j["payload"].value("name", "") == "time-pos" && d.is_number() && !paused) return (first = d.get<double>()), true;
    }
    return false;
  }, 90s, every(100ms))) << read_bytes(p.log);
  EXPECT_GT(first, 50.0) << "started at " << first << ", left at " << left_at;
  EXPECT_LT(first, left_at);
  // The page says so: "Resuming", with the stored position (3 s after where
  // it starts) and the clip's length.
  std::optional<json> shown;
  EXPECT_TRUE(eventually([&] {
    for (const json& list : p.watched())
      if (list.is_array())
        for (const json& v : list)
          if (v.is_array() && v.size() == 2 && v[0] == "Resuming") shown = v;
    return shown.has_value();
  }, 20s, every(200ms))) << "no \"Resuming\" message; the page showed: " << json(p.watched()).dump();
  if (shown) {
    std::string sub = (*shown)[1];
    auto slash = sub.find(" / ");
    ASSERT_NE(slash, std::string::npos) << sub;
    EXPECT_EQ(sub.substr(slash + 3), "10:00");
    EXPECT_NEAR(clock_seconds(sub.substr(0, slash)), first + 3, 1.5) << sub;
  }
  p.close();

  // The recent list on the start screen shows the poster saved for the clip.
  std::string jpeg_path = (p.dir.path() / "poster.jpg").string();
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i color=c=0x00c000:size=320x180 -frames:v 1 '" + jpeg_path +
                         "'").c_str()), 0);
  auto poster = hv::thumbs::poster_file_path({p.cache, ""}, clip.string());
  ASSERT_TRUE(poster);
  fs::create_directories(poster->parent_path());
  ASSERT_FALSE(hv::fs::write_file_atomic(*poster, hv::thumbs::encode_poster_blob(clip.string(), read_bytes(jpeg_path))));
  p.start({});
  // The list asks for the saved poster of its one item; had the file not
  // been read back, the page would have asked for a frame of the video.
  ASSERT_TRUE(wait_for(p.report, [](const json& j) { return is_command(j, "poster_saved"); }, 90s)) << read_bytes(p.log);
  std::this_thread::sleep_for(2s);
  int frames = 0;
  for (const json& j : read_report(p.report)) frames += is_command(j, "poster_frame");
  EXPECT_EQ(frames, 0);
  EXPECT_TRUE(eventually([&] { return colour_share(p.proc->pid, 0, 0xc0, 0) > 0.02; }, 30s, every(200ms)))
      << "the poster is not on the start screen";
  EXPECT_TRUE(fs::exists(*poster)) << "the poster of a listed item was pruned";
  p.close();
}

// The marker an update install leaves (the file, its position and whether it
// was paused) reopens that file in the next run, 3 s before, paused, and is
// used once.
TEST(SeekProgram, TheResumeMarkerReopensTheFileInTheNextRun) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  Player p;
  fs::path clip = p.clip("long.mp4", 600, "64x36", 5);
  // The install writes the marker through the page's storage as the program
  // goes down; here the page's own storage gets it while the clip plays.
  std::string marker = json{{"path", clip.string()}, {"pos", 200.0}, {"paused", true}}.dump();
  std::string write = "(localStorage.setItem('halvane.resume', " + json(marker).dump() +
                      "), localStorage.getItem('halvane.resume'))";
  p.start({clip.string()}, write);
  ASSERT_TRUE(p.plays_past(1)) << read_bytes(p.log);
  ASSERT_TRUE(eventually([&] {
    auto w = p.watched();
    return !w.empty() && w.back() == marker;
  }, 20s, every(200ms))) << json(p.watched()).dump();
  p.close();

  // Started with no file: the marker's file opens at 197 s, paused.
  p.start({}, "localStorage.getItem('halvane.resume') ?? 'gone'");
  ASSERT_TRUE(eventually([&] { return !p.time_positions().empty(); }, 90s, every(200ms))) << read_bytes(p.log);
  double first = p.time_positions().front();
  EXPECT_NEAR(first, 197.0, 1.0);
  EXPECT_TRUE(eventually([&] {
    auto paused = p.last_mpv("pause");
    return paused && *paused == true;
  }, 20s, every(200ms))) << "not paused";
  std::this_thread::sleep_for(2s);
  EXPECT_LT(p.time_positions().back(), 199.0) << "it played on";
  EXPECT_EQ(p.last_mpv("path").value_or(json()), clip.string());
  auto w = p.watched();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.back(), "gone") << "the marker is still stored";
  p.close();
}

TEST(SeekProgram, HoveringTheSeekBarAsksForPictures) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  Player p;
  fs::path clip = p.clip("clip.mp4", 20, "320x180", 25);
  p.start({clip.string()});
  ASSERT_TRUE(wait_for(p.report, [](const json& j) { return is_command(j, "thumb_start"); }, 90s)) << read_bytes(p.log);
  auto asked = [&] {
    for (const json& j : read_report(p.report))
      if (is_command(j, "thumb_get")) return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] {
    sweep_controls(p.proc->pid);
    return asked();
  }, 60s, every(200ms))) << "no preview asked for while the pointer crossed the controls";
  p.close();
}
