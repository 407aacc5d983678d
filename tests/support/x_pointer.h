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

class Pointer {
 public:
  Pointer(const XSession& x, const XWin& w, std::filesystem::path shots) : x_(x), w_(w), shots_(std::move(shots)) {}
  void move(int x, int y) { run("mousemove " + std::to_string(w_.x + x) + " " + std::to_string(w_.y + y)); }
  void click(int x, int y, int button = 1) {
    move(x, y);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    run("click " + std::to_string(button));
    // Time for the page to draw what the click opened, on a busy machine too.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
  }
  void click(const std::pair<int, int>& at) { click(at.first, at.second); }
  // The keyboard of the same person: text typed, and keys by their X names.
  void type(const std::string& text) { run("type --delay 8 '" + text + "'"); }
  void key(const std::string& k) { run("key " + k); }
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
  std::filesystem::path shots_;
};

// The program's main window once the program said it is mapped and the X
// server shows it.
inline std::optional<XWin> shown_window(const XSession& x, const std::filesystem::path& report, pid_t pid,
                                        const std::string& title = "Halvane") {
  if (!wait_for(report, [](const json& j) { return j.value("event", "") == "mapped"; })) return std::nullopt;
  std::optional<XWin> win;
  for (int i = 0; i < 100 && !(win && win->viewable); ++i) {
    win = find_x_window(x.dpy(), pid, title);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return win && win->viewable ? win : std::nullopt;
}

}  // namespace hv::test
