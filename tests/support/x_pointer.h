#pragma once
// The mouse and keyboard of a person at the program's window: xdotool moves,
// clicks and types in window coordinates, and ffmpeg keeps a screenshot of
// the window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/program_harness.h"
#include "tests/support/x_session.h"

namespace hv::test {

// xdotool on the X server `display`; a failed call fails the test.
inline void xdotool(const std::string& display, const std::string& args) {
  std::string cmd = "DISPLAY=" + display + " xdotool " + args;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A screenshot of `width`x`height` at (`x`, `y`) of the screen of `display`,
// kept as the PNG `file`.
inline void grab(const std::string& display, int x, int y, int width, int height, const std::filesystem::path& file) {
  std::string cmd = "ffmpeg -v error -y -f x11grab -video_size " + std::to_string(width) + "x" + std::to_string(height) +
                    " -i " + display + "+" + std::to_string(x) + "," + std::to_string(y) + " -frames:v 1 '" +
                    file.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class Pointer {
 public:
  Pointer(const XSession& x, const XWin& w, std::filesystem::path shots) : x_(x), w_(w), shots_(std::move(shots)) {}
  // Aimed at the window where it is now: it may have moved or taken a new
  // shape since it was found.
  void move(int x, int y) {
    run("mousemove --window " + std::to_string(w_.id) + " " + std::to_string(x) + " " + std::to_string(y));
  }
  void click(int x, int y, int button = 1) {
    move(x, y);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    run("click " + std::to_string(button));
    // Time for the page to draw what the click opened, on a busy machine too.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
  }
  void click(const std::pair<int, int>& at) { click(at.first, at.second); }
  // The keyboard of the same person: text typed (`delay` ms a key), and
  // keys by their X names.
  void type(const std::string& text, int delay = 8) { run("type --delay " + std::to_string(delay) + " '" + text + "'"); }
  void key(const std::string& k) { run("key " + k); }
  // The window's place and size now.
  const XWin& window() {
    place();
    return w_;
  }
  void shot(const std::string& name) {
    place();
    grab(x_.name(), w_.x, w_.y, w_.width, w_.height, shots_ / (name + ".png"));
  }

 private:
  void run(const std::string& args) { xdotool(x_.name(), args); }
  void place() {
    XWindowAttributes a{};
    Window child;
    int x = 0, y = 0;
    if (XGetWindowAttributes(x_.dpy(), w_.id, &a) &&
        XTranslateCoordinates(x_.dpy(), w_.id, DefaultRootWindow(x_.dpy()), 0, 0, &x, &y, &child))
      w_ = XWin{w_.id, x, y, a.width, a.height, a.map_state == IsViewable};
  }
  const XSession& x_;
  XWin w_;
  std::filesystem::path shots_;
};

// The program's main window once the program said it is mapped and the X
// server shows it.
inline std::optional<XWin> shown_window(const XSession& x, const std::filesystem::path& report, pid_t pid,
                                        const std::string& title = "Halvane",
                                        std::chrono::seconds limit = std::chrono::seconds(10)) {
  if (!wait_for(report, [](const json& j) { return j.value("event", "") == "mapped"; })) return std::nullopt;
  return viewable_window(x.dpy(), pid, limit, title);
}

}  // namespace hv::test
