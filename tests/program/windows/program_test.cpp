// The real program's windows under a window manager, when the page never
// gets to show "main" itself.
#include <gtest/gtest.h>

#include "base/fs/atomic_file.h"

#include <atomic>
#include <set>

#include "tests/support/program_harness.h"
#include "tests/support/x_session.h"

using namespace hv::test;

namespace {

// Stops the program's web processes as soon as they appear, so that its
// pages never run: the page that is "slow or failed to load".
class PageStopper {
 public:
  explicit PageStopper(pid_t program) : program_(program), thread_([this] { loop(); }) {}
  ~PageStopper() {
    done_ = true;
    thread_.join();
    for (pid_t p : stopped_) ::kill(p, SIGKILL);
  }
  std::size_t stopped() const { return count_; }

 private:
  // A process may end while we read its files: that reads as empty (a
  // stream would throw from inside its buffer).
  static std::string slurp(const fs::path& p) {
    std::string text;
    if (hv::fs::read_file(p, text, 1 << 20)) text.clear();
    return text;
  }
  static pid_t parent_of(const std::string& stat) {
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
  }
  void loop() {
    while (!done_) {
      std::map<pid_t, pid_t> parent;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc", ec)) {
        pid_t pid = std::atoi(e.path().filename().c_str());
        if (pid > 0) parent[pid] = parent_of(slurp(e.path() / "stat"));
      }
      for (const auto& [pid, ppid] : parent) {
        if (stopped_.count(pid)) {
          continue;
        }
        bool ours = false;
        for (pid_t up = ppid; up > 1 && !ours; up = parent.count(up) ? parent[up] : -1) {
          ours = up == program_;
        }
        if (ours && slurp("/proc/" + std::to_string(pid) + "/cmdline").find("WebKitWebProcess") != std::string::npos &&
            ::kill(pid, SIGSTOP) == 0) {
          stopped_.insert(pid);
          ++count_;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  pid_t program_;
  std::atomic<bool> done_{false};
  std::set<pid_t> stopped_;
  std::atomic<std::size_t> count_{0};
  std::thread thread_;
};

}  // namespace

using Windows = ProgramOnScreen;

TEST_F(Windows, MainStartsHiddenAndIsShownWithoutFocusAfterThreeSeconds) {
  Display* dpy = x.dpy();

  // Another application has the focus.
  Window other = XCreateSimpleWindow(dpy, x.root(), 0, 0, 300, 200, 0, 0, 0);
  XStoreName(dpy, other, "other");
  XMapWindow(dpy, other);
  XFlush(dpy);
  ASSERT_TRUE(eventually([&] {
    x.activate(other);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return x.active() == other;
  })) << "the window manager never focused our window";

  auto [report, log, env] = program_files(t.path(), x.name(), {}, "report.jsonl", "halvane.log");
  auto started = Clock::now();
  Proc program({hv::test::program().string()}, env, log);
  PageStopper stopper(program.pid);

  std::optional<XWin> main;
  ASSERT_TRUE(eventually([&] { return (main = find_x_window(dpy, program.pid)).has_value(); }))
      << read_bytes(log);
  // Built hidden; only the fallback may show it, and not before 3 s.
  if (main->viewable) {
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(3));
  }
  std::optional<XWin> veil = find_x_window(dpy, program.pid, "");
  ASSERT_TRUE(veil) << "no veil window";
  EXPECT_FALSE(veil->viewable);

  ASSERT_TRUE(eventually([&] { return (main = find_x_window(dpy, program.pid)) && main->viewable; }))
      << read_bytes(log);
  EXPECT_GE(Clock::now() - started, std::chrono::seconds(3));
  ASSERT_GE(stopper.stopped(), 1u);
  for (const json& j : read_report(report))
    ASSERT_NE(j.value("event", ""), "command") << "the page ran after all: " << j.dump();

  // Once the window manager has it: where it was put, centred on the
  // screen, and the focus stays where it was.
  EXPECT_TRUE(eventually([&] {
    for (long w : x.longs(x.root(), "_NET_CLIENT_LIST", XA_WINDOW))
      if (static_cast<Window>(w) == main->id) return true;
    return false;
  })) << "the window manager never took main";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  main = find_x_window(dpy, program.pid);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->width, 1100);
  EXPECT_EQ(main->height, 660);
  EXPECT_EQ(main->x, (1920 - 1100) / 2);
  EXPECT_EQ(main->y, (1080 - 660) / 2);
  EXPECT_EQ(x.active(), other);
  EXPECT_FALSE(find_x_window(dpy, program.pid, "")->viewable) << "veil was shown too";

  // No frame, and the smallest size it may be made.
  std::vector<long> motif = x.longs(main->id, "_MOTIF_WM_HINTS", XInternAtom(dpy, "_MOTIF_WM_HINTS", False));
  ASSERT_GE(motif.size(), 3u);
  EXPECT_TRUE(motif[0] & 2) << "decorations not given";
  EXPECT_EQ(motif[2], 0) << "decorated";
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(dpy, main->id, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 480);
  EXPECT_EQ(hints.min_height, 320);
}
