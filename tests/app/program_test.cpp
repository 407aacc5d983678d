// Runs the real program under the test's X display (ctest runs under Xvfb).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

// Last: Xlib's macros clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// HV_TEST_BINARY_DIR must be set in the test's environment; the program is expected at a fixed
// place below it.
fs::path program() { return fs::path(std::getenv("HV_TEST_BINARY_DIR")) / "src/app/halvane"; }

// Declare it before any Proc that uses it: locals are destroyed in reverse order, so the child is
// gone before its folder is deleted.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a string it may change.
    std::string tmpl = (fs::temp_directory_path() / "hv-prog-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

using Env = std::map<std::string, std::optional<std::string>>;  // nullopt removes

// A child process whose output goes to a log file. `status` has a meaning only once wait_exit has
// returned true, and a child still running is killed when the object goes out of scope.
struct Proc {
  pid_t pid = -1;
  int status = -1;
  bool exited = false;

  Proc(const std::vector<std::string>& argv, const Env& changes, const fs::path& log, const fs::path& cwd = {}) {
    // The child's environment is this process's own with the changes laid over it. The map gives
    // each name once, so a changed value replaces the inherited one instead of standing beside it.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
      if (v) env[k] = *v;
      else env.erase(k);
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // These pointers lead into the strings of env_text, and those in args into argv_copy. Both
    // vectors are complete before a pointer is taken, since growing them could move the strings.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they are added: descriptor 1 must already be the log before it
    // is copied to 2. The folder change comes last, so a relative log path still starts from the
    // test's folder.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // posix_spawn makes no PATH search, so argv[0] has to be a path. A failure is recorded with
    // EXPECT because ASSERT cannot return from a constructor.
    EXPECT_EQ(posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  bool wait_exit(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!exited) {
      // The child is asked about before the clock is, so even a zero limit notices one that has
      // ended. `exited` remembers that it was reaped; its pid may belong to another process
      // afterwards and must not be waited for or killed again.
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) exited = true;
      else if (Clock::now() > end) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  ~Proc() {
    if (pid > 0 && !exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
};

std::vector<json> read_report(const fs::path& file) {
  std::vector<json> out;
  // A report that does not exist yet gives an empty list, so this may be called before the program
  // has written anything.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  return out;
}

bool wait_for(const fs::path& report, const std::function<bool(const json&)>& pred,
              std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    // Each round reads the report from its start, so an event written before the call counts too.
    // The wait therefore shows that something happened at some time, not that it happened after
    // the previous step.
    for (const json& j : read_report(report))
      if (pred(j)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The empty defaults let events without these fields simply not match.
bool is_command(const json& j, const char* name) { return j.value("event", "") == "command" && j.value("name", "") == name; }

std::string file_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The X server's view of the top-level window of `pid` named "Halvane".
struct XWin {
  Window id = 0;
  int width = 0, height = 0;
  bool viewable = false;
};

std::optional<XWin> find_x_window(Display* dpy, pid_t pid) {
  // True asks for an existing atom only. If no client has created it the answer is None, and no
  // window can match.
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
  // Only direct children of the root are looked at; a window manager that puts windows into frames
  // of its own would hide the program's window from this search.
  Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<XWin> found;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (!XFetchName(dpy, children[i], &name) || name == nullptr) continue;
    bool ours_by_name = std::string(name) == "Halvane";
    XFree(name);
    if (!ours_by_name || pid_atom == None) continue;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr && items == 1) {
      // Xlib hands out 32-bit properties as an array of long, also where long has 64 bits, hence
      // the cast to unsigned long.
      if (static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        XWindowAttributes a;
        XGetWindowAttributes(dpy, children[i], &a);
        found = XWin{children[i], a.width, a.height, a.map_state == IsViewable};
      }
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

void close_window(Display* dpy, Window w) {
  // The message a window manager sends when the user closes a window. It is a request the program
  // handles itself, so its normal shutdown runs, unlike with XKillClient.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // Sending only queues the request in this connection's buffer; the flush after it is needed
  // because no reply is awaited.
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XFlush(dpy);
}

fs::path make_clip(const fs::path& dir) {
  fs::path clip = dir / "clip.mkv";
  // One second at 10 frames a second, so ten small frames. ffmpeg must be installed, and the
  // quotes keep a path with blanks together.
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -t 1 '" + clip.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return clip;
}

bool tree_is_empty(const fs::path& dir) {
  std::error_code ec;
  // A missing folder counts as empty, while one holding just an empty subfolder does not. An error
  // while looking gives false, so it fails the check.
  return !fs::exists(dir) || fs::is_empty(dir, ec);
}

std::string listing(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    out += it->path().string() + "\n";
  return out;
}

}  // namespace

TEST(Program, MapsMainWithThePageAndTakesASecondLaunch) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  TempDir t;
  fs::create_directories(t.path / "home");
  // The XDG rules require the runtime folder to be accessible to its owner only, hence the mode
  // set next.
  fs::create_directories(t.path / "run");
  ::chmod((t.path / "run").c_str(), 0700);
  fs::path clip = make_clip(t.path);
  fs::path report = t.path / "report.jsonl";
  fs::path log = t.path / "first.log";
  // Removing the XDG variables keeps the tester's own folders out of the run; HOME and the runtime
  // folder point into the temporary one.
  Env env = {{"HOME", (t.path / "home").string()}, {"XDG_RUNTIME_DIR", (t.path / "run").string()},
             {"XDG_CONFIG_HOME", std::nullopt},   {"XDG_DATA_HOME", std::nullopt},
             {"XDG_CACHE_HOME", std::nullopt},    {"HV_TEST_REPORT", report.string()}};

  Proc first({program().string()}, env, log);
  ASSERT_TRUE(wait_for(report, [](const json& j) { return is_command(j, "open_file_ready"); }))
      << "the page never ran:\n" << file_text(log);
  ASSERT_TRUE(wait_for(report, [](const json& j) {
    return j.value("event", "") == "mapped" && j.value("window", "") == "main";
  })) << file_text(log);
  // Every "mapped" event is held to this size, whichever window it names.
  for (const json& j : read_report(report))
    if (j.value("event", "") == "mapped") {
      EXPECT_EQ(j["width"], 1100);
      EXPECT_EQ(j["height"], 660);
    }

  // The test's own connection to the server, so that the size is confirmed by X and not just by
  // the program's report.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  std::optional<XWin> win = find_x_window(dpy, first.pid);
  ASSERT_TRUE(win) << "no X window of the program";
  EXPECT_TRUE(win->viewable);
  EXPECT_EQ(win->width, 1100);
  EXPECT_EQ(win->height, 660);

  // A later launch hands over its file and the fullscreen flag, then ends.
  auto started = Clock::now();
  // It gets the same environment as the first launch, and with it the same HOME and runtime
  // folder.
  Proc second({program().string(), clip.string(), "-f", "magnet:?xt=urn:btih:1"}, env, t.path / "second.log");
  ASSERT_TRUE(second.wait_exit(std::chrono::seconds(2))) << file_text(t.path / "second.log");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  ASSERT_TRUE(WIFEXITED(second.status));
  EXPECT_EQ(WEXITSTATUS(second.status), 0);
  EXPECT_TRUE(wait_for(report, [&](const json& j) {
    // The event name is tested first because operator[] on a const json needs the key to be there.
    // The array must hold the clip alone, so the magnet link may not appear among the files.
    return j.value("event", "") == "pending" && j["files"] == json::array({clip.string()}) && j["fullscreen"] == true;
  })) << file_text(log);
  // The page was told and took them.
  EXPECT_TRUE(wait_for(report, [](const json& j) { return is_command(j, "take_fullscreen_request"); }));
  std::string first_log = file_text(log);
  EXPECT_NE(first_log.find("[startup] open-file limit: 1048576"), std::string::npos) << first_log;
  // The text stops before the version, so any runtime version passes.
  EXPECT_NE(first_log.find("[webview2] runtime "), std::string::npos) << first_log;

  // Closing "main" ends the process with status 0 although "veil" exists.
  close_window(dpy, win->id);
  XCloseDisplay(dpy);
  ASSERT_TRUE(first.wait_exit(std::chrono::seconds(30)));
  ASSERT_TRUE(WIFEXITED(first.status));
  EXPECT_EQ(WEXITSTATUS(first.status), 0);
}

TEST(Program, PortableCopyWritesOnlyUnderItsDataFolder) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  TempDir t;
  fs::path exe_dir = t.path / "copy";
  fs::create_directories(exe_dir);
  fs::copy_file(program(), exe_dir / "halvane");
  // An empty file; its presence beside the executable is what differs from an ordinary copy.
  std::ofstream(exe_dir / ".portable").flush();
  // The folders exist and are empty before the start, so anything written to them shows. "out"
  // holds the test's own clip, report and logs and is left out of the later check.
  for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/cache", "tmp", "out"}) fs::create_directories(t.path / d);
  fs::path clip = make_clip(t.path / "out");
  fs::path report = t.path / "out/report.jsonl";
  fs::path log = t.path / "out/first.log";
  Env env = {{"HOME", (t.path / "home").string()},
             {"XDG_CONFIG_HOME", (t.path / "xdg/config").string()},
             {"XDG_DATA_HOME", (t.path / "xdg/data").string()},
             {"XDG_CACHE_HOME", (t.path / "xdg/cache").string()},
             {"XDG_RUNTIME_DIR", std::nullopt},
             {"TMPDIR", (t.path / "tmp").string()},
             {"HV_TEST_REPORT", report.string()}};

  {
    // The inner block ends both processes before the folders are inspected, so nothing is still
    // writing. The first one is killed here, not closed, as this test does not look at its exit
    // status.
    Proc first({(exe_dir / "halvane").string()}, env, log, exe_dir);
    ASSERT_TRUE(wait_for(report, [](const json& j) { return is_command(j, "open_file_ready"); })) << file_text(log);
    Proc second({(exe_dir / "halvane").string(), clip.string()}, env, t.path / "out/second.log", exe_dir);
    ASSERT_TRUE(second.wait_exit(std::chrono::seconds(10)));
    EXPECT_TRUE(wait_for(report, [&](const json& j) { return j.value("event", "") == "pending"; }))
        << file_text(log);
    EXPECT_NE(file_text(log).find("[portable] state in " + (exe_dir / ".data").string()), std::string::npos);
  }

  // Each folder the environment offered must be untouched, the temporary one included.
  for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/cache", "tmp"})
    EXPECT_TRUE(tree_is_empty(t.path / d)) << d << " holds:\n" << listing(t.path / d);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(exe_dir)) beside.push_back(e.path().filename().string());
  // directory_iterator promises no order. The exact comparison then also fails on any extra file
  // beside the executable.
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{".data", ".portable", "halvane"}));
  EXPECT_TRUE(fs::is_directory(exe_dir / ".data/config"));
  EXPECT_TRUE(fs::is_directory(exe_dir / ".data/webview"));
}
