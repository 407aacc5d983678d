#pragma once
// A person at a program's window under the test's X server: the pointer,
// the keyboard, and screenshots of the window kept as artifacts.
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

class XHands {
 public:
  // `after_click`: time for the page to draw what a click opened; `before_shot`:
  // time for it to paint before a screenshot.
  XHands(const XSession& x, const XWin& w, fs::path shots, std::chrono::milliseconds after_click = {},
         std::chrono::milliseconds before_shot = {})
      : x_(x), w_(w), shots_(std::move(shots)), after_click_(after_click), before_shot_(before_shot) {}
  void move(int x, int y) { run("mousemove " + std::to_string(w_.x + x) + " " + std::to_string(w_.y + y)); }
  void click(int x, int y, int button = 1) {
    move(x, y);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    run("click " + std::to_string(button));
    std::this_thread::sleep_for(after_click_);
  }
  void click(const std::pair<int, int>& p) { click(p.first, p.second); }
  void type(const std::string& text) { run("type --delay 8 '" + text + "'"); }
  void key(const std::string& k) { run("key " + k); }
  void shot(const std::string& name) {
    std::this_thread::sleep_for(before_shot_);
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
  std::chrono::milliseconds after_click_, before_shot_;
};

}  // namespace hv::test
