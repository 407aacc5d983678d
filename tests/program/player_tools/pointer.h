#pragma once
// A person at the real program: the page's visible entries found by their
// labels (through the program's watch), the pointer and keys through xdotool,
// screenshots kept as artifacts.
#include <optional>
#include <string>

#include "tests/support/page_driver.h"
#include "tests/support/x_session.h"

namespace hv::test {

// Reports {rows: [[label, x, y, disabled]...], state: {...}} of the page.
extern const char* const page_watch;

class Person {
 public:
  Person(const XSession& x, pid_t pid, const XWin& w, fs::path report, fs::path shots);
  void move(int x, int y);
  void click(int x, int y, int button = 1);
  void key(const std::string& keys);
  void shot(const std::string& name);
  // The centre of the visible entry whose label begins with `label`, once
  // drawn. The watch that reports the entries also reads mpv's values, and a
  // loaded machine answers those late: the deadline is generous.
  std::optional<std::pair<int, int>> find(const std::string& label, std::chrono::seconds limit = std::chrono::seconds(40));
  // Hovers (for a submenu head) or clicks the entry; false when it is not there.
  bool hover(const std::string& label);
  bool press(const std::string& label);
  // Right click on the picture, then the submenu head and the entry.
  bool menu(const std::string& head, const std::string& label);
  json state() const;

 private:
  void run(const std::string& args);
  // The window follows the video's shape: its place and size are read anew.
  void refresh();
  const XSession& x_;
  pid_t pid_;
  XWin w_;
  fs::path report_, shots_;
};

// The main window once the program plays `file` (mpv's filename) and the X
// server shows it.
std::optional<XWin> playing_window(const XSession& x, pid_t pid, const fs::path& report, const std::string& file);

}  // namespace hv::test
