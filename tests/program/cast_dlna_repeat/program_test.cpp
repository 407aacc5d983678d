// Casting a file to gmediarender and choosing "Disconnect and continue
// here", thirty times running. While it starts, the renderer opens the file
// several times (a plain GET, then ranges near the end and from the start)
// and drops connections mid-read, so a disconnect often ends the media
// server's reads while their jobs run on the file pool. The program lives
// through every one, and the renderer is told to stop each time. The real
// program runs under its own X server in a network namespace, gmediarender
// on the other side of a veth pair.
#include <sstream>

#include "tests/support/cast_page.h"
#include "tests/support/gmediarender.h"
#include "tests/support/netns.h"

namespace {

using namespace hv::test;
using namespace std::chrono_literals;

constexpr int kCycles = 30;

std::optional<json> row_named(const json& w, const std::string& name) {
  for (const json& r : w["rows"])
    if (r[0] == name) return r;
  return std::nullopt;
}

int toasts_starting(const json& w, const std::string& start) {
  int n = 0;
  for (const json& t : w["toasts"]) n += t.get<std::string>().rfind(start, 0) == 0;
  return n;
}

fs::path shots_for(const char* name) {
  const fs::path p = fs::path(std::getenv("HV_TEST_BINARY_DIR")) / "artifacts" / name;
  fs::create_directories(p);
  return p;
}

}  // namespace

TEST(CastDlnaRepeatProgram, DisconnectsThirtyTimesInARow) {
  Namespace ns({1}, {2}, "hvcdlnr", "10.89.0");
  ASSERT_TRUE(ns.ok && ns.enter());
  XSession x;
  ASSERT_EQ(x.error(), "");
  TempDir t;
  // Motion JPEG and PCM in QuickTime, which the renderer decodes, with the
  // index at the end: the renderer reads the start, then the end, then from
  // the start again.
  const fs::path clip = make_clip(t, "clip.mov", "-c:v mjpeg -q:v 8 -c:a pcm_s16le");
  ASSERT_FALSE(clip.empty());
  Renderer renderer(ns, t, "Kitchen Renderer");
  ASSERT_TRUE(renderer.ready()) << read_bytes(renderer.log);

  CastProgram app(x, t, clip, shots_for("cast_dlna_repeat"));
  ASSERT_TRUE(app.ok()) << "display " << x.name() << "\n" << app.why();
  Pointer& m = app.m();
  const std::string stopped = "STOPPED";

  for (int i = 0; i < kCycles; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    auto w = app.bar("cast");
    ASSERT_TRUE(w) << app.ended() << app.why();
    m.click(along((*w)["cast"], 0.5));
    w = app.until([](const json& w) {
      auto r = row_named(w, "Kitchen Renderer");
      return r && (*r)[1] == "Plays as it is";
    }, 40s);
    ASSERT_TRUE(w) << app.ended() << app.why();
    if (i == 0) m.shot("1-cast-menu");
    m.click({(*row_named(*w, "Kitchen Renderer"))[2].get<int>(), (*row_named(*w, "Kitchen Renderer"))[3].get<int>()});
    // Cast: the renderer has the file's address and is fetching it.
    w = app.until([&](const json& w) {
      return w["screen"] == "Playing on Kitchen Renderer" && w["castOn"] == true &&
             toasts_starting(w, "Playing on Kitchen Renderer") == i + 1;
    }, 60s);
    ASSERT_TRUE(w) << app.ended() << app.why() << read_bytes(renderer.log);
    if (i == 0 || i == kCycles - 1) m.shot(std::to_string(i + 1) + "-playing-on-renderer");

    // Back here: the renderer is stopped and the program goes on.
    w = app.bar("cast");
    ASSERT_TRUE(w) << app.ended() << app.why();
    m.click(along((*w)["cast"], 0.5));
    w = app.until([](const json& w) { return !w["disconnect"].is_null(); }, 10s);
    ASSERT_TRUE(w) << app.ended() << app.why();
    m.click(along((*w)["disconnect"], 0.5));
    w = app.until([&](const json& w) {
      return w["screen"].is_null() && toasts_starting(w, "Casting stopped") == i + 1;
    }, 30s);
    ASSERT_TRUE(w) << app.ended() << app.why();
    ASSERT_TRUE(eventually([&] { return renderer.state(ns.ours) == stopped; }, 15s, every(300ms)))
        << renderer.state(ns.ours) << "\n" << app.ended();
    ASSERT_EQ(app.ended(), "");
    if (i == 0 || i == kCycles - 1) m.shot(std::to_string(i + 1) + "-back-here");
  }
  // Stopped every time, and cleanly: never left on a stream that broke off.
  const std::string log = read_bytes(renderer.log);
  int stops = 0;
  for (std::size_t at = 0; (at = log.find("TransportState: STOPPED", at)) != std::string::npos; ++at) ++stops;
  EXPECT_GE(stops, kCycles) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.starts_with("ERROR") && line.find("| gstreamer]") != std::string::npos) << line;
  EXPECT_TRUE(app.quit());
}
