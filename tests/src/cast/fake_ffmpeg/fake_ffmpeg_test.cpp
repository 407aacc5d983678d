// Preparation runs against a scripted ffmpeg placed beside this binary,
// where the program looks first: progress lines, failures with their last
// error line (bytes that are not UTF-8 among them), a cancel that kills and
// reaps the child and leaves no part file, what the child inherits, and one
// run per cache key.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/app_dir/app_dir.h"
#include "src/cast/prepare/folders.h"
#include "src/cast/prepare/remux.h"
#include "src/cast/server/media_server.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace hv::cast;
using namespace std::chrono_literals;
using hv::test::TempDir;

namespace {

// Runs cast_prepare against a shell script installed under the name ffmpeg, so that outcomes hard
// to get from a real run can be chosen at will. The script looks in the folder named by
// HV_FAKE_FFMPEG_DIR for a mode file and acts on its word. In the same folder it leaves a line per
// start, the targets of its open descriptors and, when it hangs, its pid. The tests read those
// files back. A test therefore has to write the mode before it calls cast_prepare.
constexpr const char* kScript = R"SH(#!/bin/sh
d="$HV_FAKE_FFMPEG_DIR"
echo run >> "$d/runs"
for last; do :; done
out="${last#file:}"
for f in /proc/$$/fd/*; do readlink "$f"; done > "$d/fds"
case "$(cat "$d/mode")" in
progress)
  for t in 0 500000 1500000 1500000 3000000 9000000; do echo "out_time_us=$t"; echo "out_time_ms=N/A"; done
  echo "out_time_ms=+"
  echo "progress=end"
  echo data > "$out"; exit 0;;
slow)
  sleep 1; echo data > "$out"; exit 0;;
fail)
  echo "first error" >&2; printf 'bad \377 bytes\n' >&2; echo "last error line" >&2
  echo partial > "$out"; exit 1;;
silent)
  exit 3;;
hang)
  echo partial > "$out"
  echo "out_time_us=1000000"
  echo $$ > "$d/pid"
  exec sleep 600;;
esac
)SH";

fs::path fake_path() { return *hv::app_dir::exe_dir().path / "ffmpeg"; }

// Installs the script once for the whole test binary, since its path is fixed and shared by the
// tests. The owner's execute bit is needed for it to be started as a program. Removal ignores
// errors, so a file already gone does not fail the run.
struct FakeFfmpeg : ::testing::Environment {
  void SetUp() override {
    std::ofstream(fake_path()) << kScript;
    fs::permissions(fake_path(), fs::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(fake_path(), ec);
  }
};
// This initializer runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object.
const auto* fake = ::testing::AddGlobalTestEnvironment(new FakeFfmpeg);

class FakeFfmpegTest : public ::testing::Test {
 protected:
  TempDir home;
  hv::host::CastService cast;
  fs::path src;

  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::setenv("HV_FAKE_FFMPEG_DIR", home.path().c_str(), 1);
    src = home.path() / "source.mkv";
    // The script never opens its input, so the content can be any bytes. The file still has to
    // exist.
    hv::test::write_bytes(src, "not really a video");
  }
  // The script reads the mode at each start, so one test can switch it between two calls.
  void mode(const char* m) { hv::test::write_bytes(home.path() / "mode", m); }
  // Counts starts, not successes: the script adds its line before it looks at the mode.
  int runs() {
    std::string r = hv::test::read_bytes(home.path() / "runs");
    return static_cast<int>(std::count(r.begin(), r.end(), '\n'));
  }
  // The directory iterator throws on a missing folder, so call this after a preparation has
  // created the cache.
  bool part_left() {
    for (auto& e : fs::directory_iterator(*cast_cache_dir().path))
      if (e.path().extension() == ".part") return true;
    return false;
  }
};

}  // namespace

TEST_F(FakeFfmpegTest, ProgressIsOneEventPerWholePercent) {
  mode("progress");
  std::vector<double> events;
  // With a length of 3 seconds the scripted times 0, 0.5, 1.5, 1.5, 3 and 9 stand for 0, 1/6, 1/2,
  // 1/2, 1 and 3. The repeated half and the time past the end add no event, which leaves four. The
  // values "N/A" and "+" must be passed over as well.
  auto out = cast_prepare(cast, RemuxRequest{src.string(), 0, false, 2, false, 3.0, 1 << 20},
                          [&](double f) { events.push_back(f); });
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(hv::test::read_bytes(*out), "data\n");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], 0.0);
  EXPECT_NEAR(events[1], 1.0 / 6, 1e-9);
  EXPECT_EQ(events[2], 0.5);
  EXPECT_EQ(events[3], 1.0);
  // Unknown length: the run goes on without events.
  events.clear();
  // Without this the second call would find the finished copy under the same key and start no
  // child.
  fs::remove(*out);
  out = cast_prepare(cast, RemuxRequest{src.string(), 0, false, 2, false, 0, 1 << 20},
                     [&](double f) { events.push_back(f); });
  ASSERT_TRUE(out);
  EXPECT_TRUE(events.empty());
  // The child had /dev/null for input and no socket of ours, though this
  // process holds a listening one.
  auto started = cast_server_start(cast, boost::asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(std::holds_alternative<ServerStart>(started));
  fs::remove(*out);
  ASSERT_TRUE(cast_prepare(cast, RemuxRequest{src.string(), 0, false, 2, false, 0, 1 << 20}, {}));
  const std::string fds = hv::test::read_bytes(home.path() / "fds");
  // The script lists its descriptors in glob order, so the first line is descriptor 0, its
  // standard input.
  EXPECT_EQ(fds.rfind("/dev/null\n", 0), 0u) << fds;
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  dlna_release_served(cast);
}

TEST_F(FakeFfmpegTest, FailuresGiveTheLastErrorLineAndLeaveNoPart) {
  mode("fail");
  auto out = cast_prepare(cast, RemuxRequest{src.string(), 0, false, 2, false, 3.0, 1 << 20}, {});
  ASSERT_FALSE(out);
  // The script writes three error lines, the middle one holding a byte that is not UTF-8. That
  // byte must not keep the last line from being reported.
  EXPECT_EQ(out.error(), "last error line");
  EXPECT_FALSE(part_left());
  mode("silent");
  out = cast_prepare(cast, RemuxRequest{src.string(), 0, false, 2, false, 3.0, 1 << 20}, {});
  ASSERT_FALSE(out);
  // This mode exits with status 3 and prints nothing, so there is no line to quote and the general
  // text stands in.
  EXPECT_EQ(out.error(), "ffmpeg failed");
}

TEST_F(FakeFfmpegTest, CancelKillsAndReapsTheChildAndLeavesNoPart) {
  mode("hang");
  // cast_prepare blocks until the child has ended, so it runs on a second thread while this one
  // sends the cancel.
  auto run = std::async(std::launch::async, [&] {
    return cast_prepare(cast, RemuxRequest{src.string(), 0, false, 2, false, 3.0, 1 << 20}, {});
  });
  const fs::path pidfile = home.path() / "pid";
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(pidfile) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(pidfile));
  std::this_thread::sleep_for(50ms);  // the pid is written just before the exec
  // exec keeps the process id, so the number the shell wrote is now that of the sleep.
  const pid_t pid = std::stoi(hv::test::read_bytes(pidfile));
  ASSERT_EQ(::kill(pid, 0), 0);
  cast_prepare_cancel(cast);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  auto out = run.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "canceled");
  errno = 0;
  // Signal 0 only asks whether the process exists. A killed child that nobody has waited for would
  // still answer, so ESRCH shows that it was reaped too.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(part_left());
  // A cancel with nothing running changes nothing.
  cast_prepare_cancel(cast);
}

TEST_F(FakeFfmpegTest, OneRunPerCacheKey) {
  mode("slow");
  auto a = std::async(std::launch::async,
                      [&] { return cast_prepare(cast, RemuxRequest{src.string(), 1, true, 2, false, 0, 1 << 20}, {}); });
  // Channel count and the last flag differ from the first request but are not part of the key. The
  // script's one-second sleep gives the two calls time to overlap, and the later one must end with
  // the first one's file.
  auto b = std::async(std::launch::async,
                      [&] { return cast_prepare(cast, RemuxRequest{src.string(), 1, true, 8, true, 0, 1 << 20}, {}); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(runs(), 1);
}
