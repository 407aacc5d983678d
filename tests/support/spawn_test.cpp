// Children started through the test helpers, and what they start in turn,
// end with their test: when the helper object goes, and when the test
// process itself is killed as a ctest time-out does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& f, std::chrono::seconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The pid written to `file`, once it is there.
pid_t pid_in(const std::filesystem::path& file) {
  pid_t pid = 0;
  eventually([&] {
    std::ifstream f(file);
    return static_cast<bool>(f >> pid) && pid > 0;
  });
  return pid;
}

bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie is gone too: only its parent's wait is missing.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, state;
  stat >> skip >> skip >> state;
  return state == "Z";
}

// A shell that starts a grandchild, notes both pids and waits.
std::vector<std::string> family(const std::filesystem::path& dir) {
  return {"/bin/sh", "-c", "sleep 300 & echo $! > '" + (dir / "grandchild").string() + "'; echo $$ > '" +
                               (dir / "child").string() + "'; wait"};
}

}  // namespace

TEST(SpawnTied, TheGroupEndsWithTheHelperObject) {
  hv::test::TempDir t;
  pid_t child = 0, grandchild = 0;
  {
    hv::test::ChildProcess c(family(t.path()));
    ASSERT_TRUE(c.started());
    child = pid_in(t.path() / "child");
    grandchild = pid_in(t.path() / "grandchild");
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::getpgid(grandchild), child);
  }
  EXPECT_TRUE(gone(child));
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
}

// A stand-in for a test process that ctest kills: it starts the family and
// hangs. Runs only as the child of the test below.
TEST(SpawnTied, StandInChild) {
  const char* dir = std::getenv("HV_SPAWN_STAND_IN");
  if (!dir) GTEST_SKIP() << "runs only as the child of TheGroupEndsWhenTheTestProcessIsKilled";
  hv::test::SpawnIo io;
  io.in_path = "/dev/null";
  ASSERT_GT(hv::test::spawn_tied(family(dir), hv::test::environment_with({}), io), 0);
  for (;;) ::pause();
}

TEST(SpawnTied, TheGroupEndsWhenTheTestProcessIsKilled) {
  hv::test::TempDir t;
  hv::test::SpawnIo io;
  io.in_path = "/dev/null";
  io.out_path = (t.path() / "stand-in.log").string();
  const pid_t test = hv::test::spawn_tied({"/proc/self/exe", "--gtest_filter=SpawnTied.StandInChild"},
                                          hv::test::environment_with({{"HV_SPAWN_STAND_IN", t.path().string()}}), io);
  ASSERT_GT(test, 0);
  const pid_t child = pid_in(t.path() / "child"), grandchild = pid_in(t.path() / "grandchild");
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_NE(::getpgid(child), test);  // a group of its own, not the stand-in's
  ::kill(test, SIGKILL);
  hv::test::stop_group(test, SIGKILL, 0ms);
  EXPECT_TRUE(eventually([&] { return gone(child); })) << "the child outlived its test";
  EXPECT_TRUE(eventually([&] { return gone(grandchild); })) << "the grandchild outlived its test";
  ::kill(-child, SIGKILL);
}
