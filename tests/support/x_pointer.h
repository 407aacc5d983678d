#pragma once
// The mouse of a person at the program's window: xdotool moves and clicks
// in window coordinates, and ffmpeg keeps a screenshot of the window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

}  // namespace hv::test
