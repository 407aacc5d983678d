// Runs the real program under the test's X display (ctest runs under Xvfb).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/program_harness.h"

using namespace hv::test;

namespace {

// Writes a one-second test clip of ten 64x48 frames (rate 10, -t 1) into dir and returns its path.
// The single quotes keep a path with spaces in one piece for the shell. A failed ffmpeg is
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, so the
// path comes back even then and the test goes on.
fs::path make_clip(const fs::path& dir) {
  fs::path clip = dir / "clip.mkv";
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -t 1 '" + clip.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return clip;
}

}  // namespace

TEST(Program, MapsMainWithThePageAndTakesASecondLaunch) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  TempDir t;
  fs::path clip = make_clip(t.path());
  fs::path report = t.path() / "report.jsonl";
  fs::path log = t.path() / "first.log";
  Env env = home_env(t.path(), report);

  Proc first({program().string()}, env, log);
  ASSERT_TRUE(wait_for(report, [](const json& j) { return is_command(j, "open_file_ready"); }))
      << "the page never ran:\n" << read_bytes(log);
  ASSERT_TRUE(wait_for(report, [](const json& j) {
    return j.value("event", "") == "mapped" && j.value("window", "") == "main";
  })) << read_bytes(log);
  // This filter looks at the event alone, so each window reported as mapped so far is held to
  // 1100x660, whatever name it carries.
  for (const json& j : read_report(report))
    if (j.value("event", "") == "mapped") {
      EXPECT_EQ(j["width"], 1100);
      EXPECT_EQ(j["height"], 660);
    }

  // Asks the X server itself, so the size and visibility are checked independently of what the
  // program wrote in its report.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  std::optional<XWin> win = find_x_window(dpy, first.pid);
  ASSERT_TRUE(win) << "no X window of the program";
  EXPECT_TRUE(win->viewable);
  EXPECT_EQ(win->width, 1100);
  EXPECT_EQ(win->height, 660);

  // A later launch hands over its file and the fullscreen flag, then ends
  // (how fast it does is bench/startup's figure).
  Proc second({program().string(), clip.string(), "-f", "magnet:?xt=urn:btih:1"}, env, t.path() / "second.log");
  ASSERT_TRUE(second.wait_exit(std::chrono::seconds(30))) << read_bytes(t.path() / "second.log") << second.stacks();
  // WEXITSTATUS means something only for a process that exited by itself, so a death by signal has
  // to stop the test here.
  ASSERT_TRUE(WIFEXITED(second.status));
  EXPECT_EQ(WEXITSTATUS(second.status), 0);
  EXPECT_TRUE(wait_for(report, [&](const json& j) {
    // The event name is tested first because indexing a const json by a key it lacks is undefined,
    // and other events need not have these fields. The list must equal exactly [clip], so the
    // magnet link from the same command line may not turn up among the files.
    return j.value("event", "") == "pending" && j["files"] == json::array({clip.string()}) && j["fullscreen"] == true;
  })) << read_bytes(log);
  // The page was told and took them.
  EXPECT_TRUE(wait_for(report, [](const json& j) { return is_command(j, "take_fullscreen_request"); }));
  std::string first_log = read_bytes(log);
  // The soft limit was raised to the hard one, and the line says so.
  rlimit files{};
  // A child inherits its parent's hard limit, so the test's own value is the one the program
  // should have reached.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const std::string limit = files.rlim_max == RLIM_INFINITY ? std::to_string(UINT64_MAX) : std::to_string(files.rlim_max);
  // The newline ends the number: without it an expected 4096 would also match a logged 40960.
  EXPECT_NE(first_log.find("[startup] open-file limit: " + limit + "\n"), std::string::npos) << first_log;
  EXPECT_NE(first_log.find("[webview2] runtime "), std::string::npos) << first_log;

  // Closing "main" ends the process with status 0 although "veil" exists.
  close_window(dpy, win->id);
  // The connection is closed only now because close_window still needed it.
  XCloseDisplay(dpy);
  ASSERT_TRUE(first.wait_exit(std::chrono::seconds(30))) << read_bytes(log) << first.stacks();
  ASSERT_TRUE(WIFEXITED(first.status));
  EXPECT_EQ(WEXITSTATUS(first.status), 0);
}

// Local clients that connect to the running copy's channel and say nothing.
std::vector<int> silent_clients(const fs::path& sock, int n) {
  // Holds only the descriptors that connected, so it may be shorter than n or empty. The caller
  // has to close them.
  std::vector<int> out;
  for (int i = 0; i < n; ++i) {
    // Close-on-exec keeps these sockets out of programs the test launches later; an inherited copy
    // would hold the connection open after the test closed its own.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed first, because the path is copied below without its terminating NUL.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.c_str(), sock.native().size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) out.push_back(fd);
    else ::close(fd);
  }
  return out;
}

TEST(Program, BusyCopyStillTakesALaterLaunchAndAKilledOneIsReplaced) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  TempDir t;
  fs::path clip = make_clip(t.path());
  fs::path report = t.path() / "report.jsonl";
  Env env = home_env(t.path(), report);
  Proc first({program().string()}, env, t.path() / "first.log");
  ASSERT_TRUE(wait_for(report, [](const json& j) { return is_command(j, "open_file_ready"); }))
      << read_bytes(t.path() / "first.log");

  // With its channel held busy, a later launch still hands its file over
  // instead of starting a second copy.
  const fs::path sock = t.path() / "run" / "app.halvane" / "instance.sock";
  std::vector<int> silent = silent_clients(sock, 24);
  // With no client connected the channel would not be busy, and the launch below would prove
  // nothing.
  ASSERT_FALSE(silent.empty());
  Proc second({program().string(), clip.string()}, env, t.path() / "second.log");
  ASSERT_TRUE(second.wait_exit(std::chrono::seconds(30))) << read_bytes(t.path() / "second.log") << second.stacks();
  ASSERT_TRUE(WIFEXITED(second.status));
  EXPECT_EQ(WEXITSTATUS(second.status), 0) << read_bytes(t.path() / "second.log");
  EXPECT_TRUE(wait_for(report, [&](const json& j) {
    return j.value("event", "") == "pending" && j["files"] == json::array({clip.string()});
  })) << read_bytes(t.path() / "first.log");
  // Kept open until the file has arrived, so the whole hand-over happens while the channel is
  // held.
  for (int fd : silent) ::close(fd);

  // Killed, the first copy leaves its socket file; the next start takes over.
  ::kill(first.pid, SIGKILL);
  ASSERT_TRUE(first.wait_exit(std::chrono::seconds(10)));
  // SIGKILL gives the program no chance to tidy up. The leftover file is the condition the next
  // start is tested under, so it is checked first.
  EXPECT_TRUE(fs::exists(sock));
  // A separate report, so an event the first copy wrote earlier cannot satisfy the waits on the
  // third.
  fs::path report3 = t.path() / "report3.jsonl";
  Env env3 = home_env(t.path(), report3);
  Proc third({program().string()}, env3, t.path() / "third.log");
  ASSERT_TRUE(wait_for(report3, [](const json& j) { return is_command(j, "open_file_ready"); }))
      << read_bytes(t.path() / "third.log");
  // Shows that the third copy really owns the channel: this launch must end and its file must
  // reach the third copy's page.
  Proc fourth({program().string(), clip.string()}, env3, t.path() / "fourth.log");
  ASSERT_TRUE(fourth.wait_exit(std::chrono::seconds(30))) << read_bytes(t.path() / "fourth.log");
  EXPECT_EQ(WEXITSTATUS(fourth.status), 0);
  EXPECT_TRUE(wait_for(report3, [&](const json& j) {
    return j.value("event", "") == "pending" && j["files"] == json::array({clip.string()});
  })) << read_bytes(t.path() / "third.log");
}

TEST(Program, PortableCopyWritesOnlyUnderItsDataFolder) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  TempDir t;
  fs::path exe_dir = t.path() / "copy";
  fs::create_directories(exe_dir);
  fs::copy_file(program(), exe_dir / "halvane");
  std::ofstream(exe_dir / ".portable").flush();
  // Made beforehand because the walk further down throws on a directory that does not exist.
  for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/cache", "tmp", "out"}) fs::create_directories(t.path() / d);
  // The clip, report and logs go under "out", which is not walked, so the test's own files are not
  // mistaken for the program's.
  fs::path clip = make_clip(t.path() / "out");
  fs::path report = t.path() / "out/report.jsonl";
  fs::path log = t.path() / "out/first.log";
  // HOME, the XDG folders and TMPDIR lead into the walked directories, where a stray write shows
  // up as an unexpected file.
  Env env = {{"HOME", (t.path() / "home").string()},
             {"XDG_CONFIG_HOME", (t.path() / "xdg/config").string()},
             {"XDG_DATA_HOME", (t.path() / "xdg/data").string()},
             {"XDG_CACHE_HOME", (t.path() / "xdg/cache").string()},
             {"XDG_RUNTIME_DIR", std::nullopt},
             {"TMPDIR", (t.path() / "tmp").string()},
             {"HV_TEST_REPORT", report.string()}};

  {
    // Both processes belong to this block, so their Proc objects are gone before the folders are
    // examined.
    Proc first({(exe_dir / "halvane").string()}, env, log, exe_dir);
    ASSERT_TRUE(wait_for(report, [](const json& j) { return is_command(j, "open_file_ready"); })) << read_bytes(log);
    Proc second({(exe_dir / "halvane").string(), clip.string()}, env, t.path() / "out/second.log", exe_dir);
    ASSERT_TRUE(second.wait_exit(std::chrono::seconds(10)));
    EXPECT_TRUE(wait_for(report, [&](const json& j) { return j.value("event", "") == "pending"; }))
        << read_bytes(log);
    EXPECT_NE(read_bytes(log).find("[portable] state in " + (exe_dir / ".data").string()), std::string::npos);
  }

  // Outside its folder it writes only what makes it the desktop's handler,
  // which a portable copy takes by default.
  std::set<std::string> outside;
  // Paths are kept relative to the temporary folder, as in "xdg/config/mimeapps.list", to compare
  // with the list below. Directories are skipped, so an empty one left behind does not fail the
  // test.
  for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/cache", "tmp"})
    for (const auto& e : fs::recursive_directory_iterator(t.path() / d))
      if (!e.is_directory()) outside.insert(fs::relative(e.path(), t.path()).string());
  const std::set<std::string> handler = {
      "xdg/config/mimeapps.list", "xdg/config/app.halvane/xdg-defaults", "xdg/config/app.halvane/registry",
      "xdg/config/app.halvane/registry.lock", "xdg/data/applications/app.halvane.desktop",
      "xdg/data/applications/mimeinfo.cache"};
  // Checked in one direction only: a file off the list fails, while a listed file that was never
  // written does not.
  for (const auto& f : outside) EXPECT_TRUE(handler.count(f)) << f << " written outside the copy's folder";
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(exe_dir)) beside.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. Sorted, the dot names come before "halvane", and the
  // exact comparison fails on one extra entry beside the program.
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{".data", ".portable", "halvane"}));
  EXPECT_TRUE(fs::is_directory(exe_dir / ".data/config"));
  EXPECT_TRUE(fs::is_directory(exe_dir / ".data/webview"));
}
