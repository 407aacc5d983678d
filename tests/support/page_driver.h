#pragma once
// Driving the real program's page as a person would: the pointer moved and
// clicked with xdotool on the program's X server, screenshots of its window,
// and what the page reports through the HV_TEST_WATCH hook.
#include "tests/support/program_harness.h"
#include "tests/support/x_session.h"

namespace hv::test {

// The opening of a watch expression: `get(name)` reads an mpv property
// through the page's own transport, `at(e)` gives an element's centre.
inline constexpr const char* kWatchHelpers = R"js(
  const hv = window.webkit.messageHandlers.hv;
  const get = async (name) => {
    try {
      return JSON.parse(await hv.postMessage({ id: 0, cmd: 'plugin:libmpv|get_property',
        args: JSON.stringify({ name, format: 'string', windowLabel: 'main' }) }));
    } catch (e) { return null; }
  };
  const at = (e) => { const r = e.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
)js";

// The newest value the program reported of its watch expression.
inline json watched(const fs::path& report) {
  json last;
  for (const json& j : read_report(report))
    if (j.value("event", "") == "watch") last = j["value"];
  return last;
}

class Pointer {
 public:
  Pointer(const XSession& x, const XWin& w, fs::path shots) : x_(x), w_(w), shots_(std::move(shots)) {}
  void move(int x, int y) { run("mousemove " + std::to_string(w_.x + x) + " " + std::to_string(w_.y + y)); }
  void click(int x, int y, int button = 1) {
    move(x, y);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    run("click " + std::to_string(button));
    // Time for the page to draw what the click opened, on a busy machine too.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
  }
  void shot(const std::string& name) {
    std::string cmd = "ffmpeg -v error -y -f x11grab -video_size " + std::to_string(w_.width) + "x" +
                      std::to_string(w_.height) + " -i " + x_.name() + "+" + std::to_string(w_.x) + "," +
                      std::to_string(w_.y) + " -frames:v 1 '" + (shots_ / (name + ".png")).string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

 private:
  void run(const std::string& args) {
    std::string cmd = "DISPLAY=" + x_.name() + " xdotool " + args;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  const XSession& x_;
  XWin w_;
  fs::path shots_;
};

}  // namespace hv::test
