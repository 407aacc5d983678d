/*
 * Tests four pieces of platform code against the real system: the folders for settings, data and
 * cache, the placement of windows on monitors, the claim that makes one copy of the program the
 * primary, and the loading of the player library. Tests that touch files work in a TempDir of
 * their own, so sockets, locks and markers do not meet. The single-instance tests run a first copy
 * in this process, with an Inbox collecting its launches, or in a forked ChildCopy that reports
 * over a pipe and can be killed. A later claim on the same folder then shows whether its launch
 * was handed over or it became primary itself.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/app_dir/app_dir.h"
#include "src/platform/player_lib/player_lib.h"
#include "src/platform/single_instance/single_instance.h"
#include "src/platform/window/screen_fit.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;

namespace fs = std::filesystem;
namespace si = hv::single_instance;

namespace {

// A file that cannot be opened gives an empty string and no error, so the caller has to check for
// emptiness.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Collects the launches that reach a primary claim, under a lock so that the handler may run on
// another thread. The handler keeps a pointer to this object, so declare the Inbox before the
// Claim: it is then destroyed after it.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<si::Launch> got;
  si::LaunchHandler handler() {
    return [this](si::Launch l) {
      std::lock_guard lock(m);
      got.push_back(std::move(l));
      cv.notify_all();
    };
  }
  // The count is tested before the first wait, so launches that came in before the call are
  // included. False means the limit ran out.
  bool wait_count(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return got.size() >= n; });
  }
};

}  // namespace

// ---- application folders

TEST(AppDir, PortableNeedsARegularMarkerFile) {
  TempDir t;
  EXPECT_FALSE(hv::app_dir::find_portable_root(t.path()));
  fs::create_directory(t.path() / ".portable");
  EXPECT_FALSE(hv::app_dir::find_portable_root(t.path()));  // a folder does not count
  fs::remove(t.path() / ".portable");
  // The temporary stream leaves an empty file behind, so the marker's presence counts and not its
  // content.
  std::ofstream(t.path() / ".portable").flush();
  EXPECT_EQ(hv::app_dir::find_portable_root(t.path()), t.path() / ".data");
  EXPECT_FALSE(fs::exists(t.path() / ".data"));  // not created by the check
}

TEST(AppDir, ResolvesEachKind) {
  using hv::app_dir::Kind;
  // Static, so the lambda reaches it without a capture and can still convert to a plain function
  // pointer. The pointers it returns last only until env is assigned again.
  static std::map<std::string, std::string> env;
  auto lookup = [](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  fs::path root = "/media/stick/.data";
  // env is still empty here, so these paths can come from the portable root alone.
  for (Kind k : {Kind::config, Kind::data, Kind::cache})
    EXPECT_EQ(hv::app_dir::resolve(k, root, lookup).path, root / hv::app_dir::subfolder_name(k));

  env = {{"HOME", "/home/u"}};
  EXPECT_EQ(hv::app_dir::resolve(Kind::config, std::nullopt, lookup).path, "/home/u/.config/app.halvane");
  EXPECT_EQ(hv::app_dir::resolve(Kind::data, std::nullopt, lookup).path, "/home/u/.local/share/app.halvane");
  EXPECT_EQ(hv::app_dir::resolve(Kind::cache, std::nullopt, lookup).path, "/home/u/.cache/app.halvane");
  // The relative XDG_DATA_HOME has to be ignored: data falls back to the folder under HOME, while
  // the two absolute values are used.
  env = {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/c"}, {"XDG_DATA_HOME", "relative"}, {"XDG_CACHE_HOME", "/x/k"}};
  EXPECT_EQ(hv::app_dir::resolve(Kind::config, std::nullopt, lookup).path, "/x/c/app.halvane");
  EXPECT_EQ(hv::app_dir::resolve(Kind::data, std::nullopt, lookup).path, "/home/u/.local/share/app.halvane");
  EXPECT_EQ(hv::app_dir::resolve(Kind::cache, std::nullopt, lookup).path, "/x/k/app.halvane");
}

TEST(AppDir, EnsureCreatesParentsOrSaysWhyNot) {
  TempDir t;
  auto made = hv::app_dir::ensure(t.path() / ".data/cache");
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(fs::is_directory(t.path() / ".data/cache"));
  EXPECT_TRUE(hv::app_dir::ensure(t.path() / ".data/cache").ok());  // again is fine
  std::ofstream(t.path() / "file").flush();
  // A regular file stands where a parent folder is needed, which fails even for root, as a test
  // based on permissions would not.
  auto failed = hv::app_dir::ensure(t.path() / "file/sub");
  ASSERT_FALSE(failed.ok());
  // rfind from position 0 tests for a prefix; the system's own reason after the colon is not
  // compared.
  EXPECT_EQ(failed.error.rfind("cannot create " + (t.path() / "file/sub").string() + ": ", 0), 0u) << failed.error;
}

// ---- window placement

TEST(ScreenFit, EnsureWindowOnScreen) {
  using hv::window::Rect;
  Rect primary{0, 0, 1920, 1080};
  std::vector<Rect> monitors = {primary, {1920, 0, 1280, 1024}};
  // No value in moved_to means the window stays. A 1100 by 660 window is centred at (1920-1100)/2
  // = 410 and (1080-660)/2 = 210. The one at 1900 shows only 20 pixels on the primary but 1080 on
  // the second monitor, which is enough. For the 2500 by 1500 window centring would give x = -290,
  // so it goes to the corner instead.
  struct Case {
    Rect win;
    std::optional<std::pair<int, int>> moved_to;
  } cases[] = {
      {{100, 100, 1100, 660}, std::nullopt},
      {{1900, 500, 1100, 660}, std::nullopt},       // on the second monitor
      {{-1001, 100, 1100, 660}, std::pair{410, 210}},  // 99 pixels across: centred on the primary
      {{-1000, 100, 1100, 660}, std::nullopt},      // 100 across is enough
      {{100, 1000, 1100, 660}, std::pair{410, 210}},  // 80 down
      {{5000, 5000, 1100, 660}, std::pair{410, 210}}, // a monitor that is gone
      {{10, 1020, 60, 50}, std::nullopt},           // small: its own height is enough
      {{3500, 0, 2500, 1500}, std::pair{0, 0}},     // larger than the primary: top-left
  };
  for (const Case& c : cases) {
    auto got = hv::window::ensure_window_on_screen(c.win, monitors, primary);
    ASSERT_EQ(got.has_value(), c.moved_to.has_value()) << c.win.x << "," << c.win.y;
    // The assertion above makes sure moved_to holds a value whenever got does.
    if (got) EXPECT_EQ(std::pair(got->x, got->y), *c.moved_to) << c.win.x << "," << c.win.y;
  }
  // Without a primary monitor there is nowhere to move to, so even a window off both monitors is
  // left alone.
  EXPECT_FALSE(hv::window::ensure_window_on_screen({5000, 5000, 100, 100}, monitors, std::nullopt));
}

// ---- single instance

TEST(SingleInstance, WireFormRoundTripsAndRejectsDamage) {
  // A space inside an argument and an empty argument must both survive, so the form can neither
  // split on spaces nor drop empty entries.
  si::Launch l{{"/usr/bin/halvane", "a b.mkv", "", "magnet:?xt=1"}, "/home/u/videos"};
  std::string wire = si::encode(l);
  auto back = si::decode(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, l.args);
  EXPECT_EQ(back->cwd, l.cwd);
  // Each proper prefix, the empty one included, has to be refused; otherwise a message cut short
  // could pass for a smaller launch.
  for (std::size_t cut = 0; cut < wire.size(); ++cut) EXPECT_FALSE(si::decode(wire.substr(0, cut))) << cut;
  EXPECT_FALSE(si::decode(wire + "x"));
  si::Launch many;
  many.args.assign(si::max_args + 1, "x");
  EXPECT_FALSE(si::decode(si::encode(many)));
}

TEST(SingleInstance, LaterLaunchHandsOverArgumentsAndFolder) {
  TempDir t;
  // The first argument is used only if it is an absolute path; null or a relative one leads to
  // "instance" under the cache folder.
  fs::path dir = si::channel_dir(nullptr, t.path() / "cache");
  EXPECT_EQ(dir, t.path() / "cache/instance");
  EXPECT_EQ(si::channel_dir("/run/user/7", "/c"), "/run/user/7/app.halvane");
  EXPECT_EQ(si::channel_dir("relative", "/c"), "/c/instance");

  Inbox inbox;
  si::Claim first = si::claim(dir, {{"halvane"}, "/"}, inbox.handler());
  ASSERT_EQ(first.role, si::Role::primary) << first.error;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner's alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  si::Claim second = si::claim(dir, {{"halvane", "/v/clip.mkv", "-f"}, "/home/u"}, nullptr);
  EXPECT_EQ(second.role, si::Role::handed_off);
  // The handler may still be running when the second claim returns, so wait before reading the
  // inbox.
  ASSERT_TRUE(inbox.wait_count(1));
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"halvane", "/v/clip.mkv", "-f"}));
  EXPECT_EQ(inbox.got[0].cwd, "/home/u");

  // When the first copy is gone its socket file is stale: the next one takes over.
  first.listener.reset();
  si::Claim third = si::claim(dir, {{"halvane"}, "/"}, inbox.handler());
  EXPECT_EQ(third.role, si::Role::primary) << third.error;
}

// A first copy in a child process: it claims `dir`, reports each launch it
// takes as its second argument and a line feed on `report`, and says "R"
// once it listens.
struct ChildCopy {
  // -1 means there is no child to signal, either not yet or no longer.
  pid_t pid = -1;
  int report = -1;
  explicit ChildCopy(const fs::path& dir) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid = ::fork();
    // The child never leaves this block, so it does not run the rest of the test or the parent's
    // destructors.
    if (pid == 0) {
      ::close(p[0]);
      int out = p[1];
      si::Claim c = si::claim(dir, {{"halvane"}, "/"}, [out](si::Launch l) {
        std::string line = (l.args.size() > 1 ? l.args[1] : "") + "\n";
        (void)!::write(out, line.data(), line.size());
      });
      // Exiting closes the pipe, so the parent's read_until returns without the "R" and its
      // assertion fails.
      if (c.role != si::Role::primary) ::_exit(2);
      (void)!::write(out, "R", 1);
      // Keeps c, and with it the listener, alive until the process is killed.
      for (;;) ::pause();
    }
    ::close(p[1]);
    // With the parent's own write end closed, a dead child shows up as end of file.
    report = p[0];
  }
  // What the child wrote within `limit`, up to and with `until`.
  std::string read_until(char until, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    // Reads one byte at a time so that whatever follows `until` stays in the pipe for the next
    // call. On timeout or end of file the partial text is returned, so callers compare the whole
    // string.
    while (std::chrono::steady_clock::now() < end) {
      pollfd pfd{report, POLLIN, 0};
      // A timeout and an interrupted poll are treated alike: try again until the deadline.
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char c;
      if (::read(report, &c, 1) != 1) break;
      got.push_back(c);
      if (c == until) break;
    }
    return got;
  }
  // SIGKILL gives the child no chance to clean up, which is what leaves the socket file behind.
  // waitpid returns once the process is gone and its descriptors are closed. The guard makes a
  // second call harmless and matters for -1, which ::kill would take as every process it may
  // signal.
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~ChildCopy() {
    kill();
    if (report >= 0) ::close(report);
  }
};

// Returns a connected descriptor that the caller must close, or -1. The path has to fit in
// sun_path with a zero after it, which the zeroed addr supplies.
int connect_to(const fs::path& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.c_str(), sock.native().size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// With no live copy, a start takes over, and the next one hands its file to it.
void expect_takes_over(const fs::path& dir, const std::string& file) {
  Inbox inbox;
  si::Claim c = si::claim(dir, {{"halvane"}, "/"}, inbox.handler());
  EXPECT_EQ(c.role, si::Role::primary) << c.error;
  si::Claim later = si::claim(dir, {{"halvane", file}, "/"}, nullptr);
  EXPECT_EQ(later.role, si::Role::handed_off) << later.error;
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(inbox.wait_count(1));
  EXPECT_EQ(inbox.got[0].args.back(), file);
}

TEST(SingleInstance, StaleSocketFileIsReplaced) {
  TempDir t;
  fs::path dir = t.path() / "chan";
  {
    // A copy that is killed leaves its socket file behind, and no lock.
    ChildCopy first(dir);
    ASSERT_EQ(first.read_until('R'), "R");
    first.kill();
  }
  // Confirms that there is a stale file, without which the takeover would prove nothing.
  ASSERT_TRUE(fs::exists(dir / "instance.sock"));
  expect_takes_over(dir, "/v/a.mkv");
}

TEST(SingleInstance, BusyListenerStillTakesTheLaunchAndAKilledCopyIsReplaced) {
  TempDir t;
  fs::path dir = t.path() / "chan";
  ChildCopy first(dir);
  ASSERT_EQ(first.read_until('R'), "R");
  // Silent clients take every serving slot of the running copy.
  std::vector<int> silent;
  // Failed connections are skipped. Those made send nothing and stay open until after the
  // handover, so slots must free up without the clients closing.
  for (int i = 0; i < 24; ++i)
    if (int fd = connect_to(dir / "instance.sock"); fd >= 0) silent.push_back(fd);
  ASSERT_FALSE(silent.empty());

  // Too short a wait: this start ends, and the running copy keeps its socket.
  si::Claim hurried = si::claim(dir, {{"halvane", "/v/hurried.mkv"}, "/"}, nullptr, std::chrono::milliseconds(300));
  EXPECT_EQ(hurried.role, si::Role::busy) << hurried.error;
  EXPECT_TRUE(fs::exists(dir / "instance.sock"));

  // With the usual wait the start hands its file over as slots free up,
  // instead of starting a second copy.
  si::Claim second = si::claim(dir, {{"halvane", "/v/held.mkv"}, "/"}, nullptr);
  EXPECT_EQ(second.role, si::Role::handed_off) << second.error;
  // This is the first line since "R", so it also shows that the hurried launch was never
  // delivered.
  EXPECT_EQ(first.read_until('\n'), "/v/held.mkv\n");
  for (int fd : silent) ::close(fd);

  // The first copy killed: the next start takes over.
  first.kill();
  expect_takes_over(dir, "/v/next.mkv");
}

TEST(SingleInstance, FolderMustBeOursAlone) {
  TempDir t;
  fs::path dir = t.path() / "chan";
  // The mode is set by a separate chmod because the umask can take bits off a new folder's mode.
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  Inbox inbox;
  si::Claim c = si::claim(dir, {{"halvane"}, "/"}, inbox.handler());
  ASSERT_EQ(c.role, si::Role::primary) << c.error;
  struct stat st {};
  ::stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // tightened
  c.listener.reset();

  // The link leads to a real folder, so a check that followed it would pass; the link itself has
  // to be refused.
  fs::create_directory(t.path() / "real");
  fs::create_directory_symlink(t.path() / "real", t.path() / "link");
  si::Claim linked = si::claim(t.path() / "link", {{"halvane"}, "/"}, inbox.handler());
  EXPECT_EQ(linked.role, si::Role::alone);
  EXPECT_NE(linked.error.find("not a folder"), std::string::npos) << linked.error;
}

TEST(SingleInstance, AnotherUserCannotPushALaunch) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Mode 0755 lets the other user pass through the parent, so a refusal is not due to the path
  // above the channel folder.
  TempDir t;
  ::chmod(t.path().c_str(), 0755);
  fs::path dir = t.path() / "chan";
  Inbox inbox;
  si::Claim first = si::claim(dir, {{"halvane"}, "/"}, inbox.handler());
  ASSERT_EQ(first.role, si::Role::primary);
  // Even with the folder opened up, the peer check turns a stranger away.
  ::chmod(dir.c_str(), 0777);
  ::chmod((dir / "instance.sock").c_str(), 0777);
  ::chmod((dir / "instance.lock").c_str(), 0666);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, since after setuid the process may no longer change it. Exit code 3
    // marks a failed switch, 1 a launch that was accepted.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    si::Claim c = si::claim(dir, {{"halvane", "/etc/passwd"}, "/"}, nullptr);
    // As another user the folder is refused outright.
    ::_exit(c.role == si::Role::handed_off ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // A raw connection from another user is closed without a byte read.
  pid = ::fork();
  // A failed connect exits with 4 and fails the test: the connection must be made, so that the
  // peer check is what turns it down.
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = (dir / "instance.sock").string();
    std::memcpy(addr.sun_path, p.data(), p.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    // MSG_NOSIGNAL below keeps a closed socket from ending the child by SIGPIPE, which would fail
    // the WIFEXITED check.
    std::string wire = si::encode({{"halvane", "/etc/passwd"}, "/"});
    (void)!::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);  // may meet a closed socket
    char ack = 0;
    ::_exit(::read(fd, &ack, 1) == 1 ? 1 : 0);
  }
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Expected to run out its full second; it covers both attempts, as the inbox is never emptied.
  EXPECT_FALSE(inbox.wait_count(1, std::chrono::seconds(1)));
}

// ---- player library

TEST(PlayerLib, ReadsNeededLibrariesOfARealLibrary) {
  std::string bytes = slurp("/usr/lib/x86_64-linux-gnu/libmpv.so.2");
  ASSERT_FALSE(bytes.empty());
  auto deps = hv::player_lib::read_elf_deps(bytes);
  // Matches by prefix, so the version number after ".so." does not matter.
  auto has = [&](std::string_view prefix) {
    for (const std::string& n : deps.needed)
      if (n.rfind(prefix, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has("libavcodec.so."));
  EXPECT_TRUE(has("libc.so."));
  // Damaged copies give nothing rather than garbage.
  EXPECT_TRUE(hv::player_lib::read_elf_deps(bytes.substr(0, 200)).needed.empty());
  EXPECT_TRUE(hv::player_lib::read_elf_deps("MZ not an elf").needed.empty());
  EXPECT_TRUE(hv::player_lib::read_elf_deps("").needed.empty());
}

TEST(PlayerLib, SystemCopyLoadsWhenNoneIsBesideTheProgram) {
  TempDir t;
  auto got = hv::player_lib::try_load(t.path());
  EXPECT_NE(got.handle, nullptr);
  EXPECT_FALSE(got.error);
}

TEST(PlayerLib, CopyInLibIsPreferredAndItsMissingNeedsAreListed) {
  TempDir t;
  fs::path fixture = std::getenv("HV_FIXTURE_NEEDS_LIB");
  fs::create_directories(t.path() / "lib");
  // The fixture goes into lib and a working copy beside it. If a failure in lib made the search go
  // on, the working copy would load and handle would not be null.
  fs::copy_file(fixture, t.path() / "lib/libmpv.so.2");
  fs::copy_file("/usr/lib/x86_64-linux-gnu/libmpv.so.2", t.path() / "libmpv.so.2");
  auto got = hv::player_lib::try_load(t.path());
  EXPECT_EQ(got.file, t.path() / "lib/libmpv.so.2");
  EXPECT_EQ(got.handle, nullptr);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->code, 2u);
  EXPECT_NE(got.error->message.find("libhv_fixture_dep.so"), std::string::npos) << got.error->message;
  EXPECT_EQ(got.error->missing, std::vector<std::string>{"libhv_fixture_dep.so"});

  // A damaged copy: reported, with nothing listed as missing.
  fs::remove(t.path() / "lib/libmpv.so.2");
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  std::ofstream(t.path() / "lib/libmpv.so.2") << "\x7f" "ELF truncated";
  got = hv::player_lib::try_load(t.path());
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->missing.empty());
  EXPECT_NE(got.error->code, 0u);
}

TEST(PlayerLib, MissingDependencies) {
  TempDir t;
  std::ofstream(t.path() / "libhere.so.1").flush();
  // libc.so.6 is not in the given folder yet is not reported, so the system's folders count too.
  // The empty libhere.so.1 shows that a file of that name is enough.
  auto missing = hv::player_lib::missing_dependencies({"libc.so.6", "libhere.so.1", "libnowhere.so.9"}, {t.path()});
  EXPECT_EQ(missing, std::vector<std::string>{"libnowhere.so.9"});
  // $ORIGIN becomes the library's own folder, and the ".." is kept as written. Other folders may
  // follow these two, hence the check for at least two.
  auto dirs = hv::player_lib::library_search_dirs("/opt/x/lib", {"$ORIGIN/../deps", "/abs"});
  ASSERT_GE(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], "/opt/x/lib/../deps");
  EXPECT_EQ(dirs[1], "/abs");
}
