#include "src/install_count/install_count.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>
#include <vector>

#include "base/fs/atomic_file.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;

using namespace hv::install_count;
namespace fs = std::filesystem;

namespace {

// The counter endpoint: records each request and answers with a fixed status.
struct FakeCounter {
  hv::test::LoopbackServer server;
  explicit FakeCounter(int status)
      : server([status](const hv::test::HttpRequest&, hv::test::Conn& c) { c.respond(status, "ok"); }) {}
  std::string url() const { return server.url("/api/install"); }
  std::vector<hv::test::HttpRequest> seen() const { return server.requests(); }
};

std::string dead_url() {
  return "http://127.0.0.1:" + std::to_string(hv::test::free_loopback_port()) + "/api/install";
}

std::string state(const fs::path& dir) {
  std::string s;
  if (hv::fs::read_file(dir / "install-count", s)) return "<none>";
  return s;
}

// One program start: the report runs on its own thread, as on the runtime,
// and the start waits for it only so that the test can look.
std::string start(const fs::path& dir, const std::string& url) {
  Options o;
  o.endpoint = url;
  std::vector<std::thread> jobs;
  ::testing::internal::CaptureStderr();
  install_count_start(dir, "1.52.0", o, [&](std::function<void()> job) { jobs.emplace_back(std::move(job)); });
  for (auto& j : jobs) j.join();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(InstallCount, OneReportAcrossStartsAndARetryAfterTransportFailure) {
  TempDir d;
  // The endpoint is unreachable at the first two starts.
  const std::string dead = dead_url();
  for (int i = 0; i < 2; ++i) {
    std::string log = start(d.path(), dead);
    EXPECT_TRUE(log.starts_with("[install-count] not reported, will retry next start: ")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_EQ(state(d.path()), "pending");
  }
  FakeCounter counter(200);
  EXPECT_EQ(start(d.path(), counter.url()), "");
  EXPECT_EQ(state(d.path()), "done");
  EXPECT_EQ(start(d.path(), counter.url()), "");
  auto seen = counter.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/install");
  EXPECT_EQ(seen[0].get("user-agent"), "Halvane/1.52.0");
  EXPECT_EQ(seen[0].get("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"platform":"linux"})");
  // Nothing else that could tell one machine from another.
  for (const auto& [name, value] : seen[0].headers)
    EXPECT_TRUE(name == "host" || name == "user-agent" || name == "content-type" || name == "content-length" ||
                name == "accept")
        << name;
}

TEST(InstallCount, FreshFolderReportsOnceEvenOnAnErrorStatus) {
  TempDir d;
  FakeCounter counter(500);
  start(d.path(), counter.url());
  EXPECT_EQ(state(d.path()), "done");
  start(d.path(), counter.url());
  EXPECT_EQ(counter.seen().size(), 1u);
}

TEST(InstallCount, StatesThatNeverReport) {
  FakeCounter counter(200);
  {
    // An existing player configuration: an earlier installation.
    TempDir d;
    std::ofstream(d.path() / "mpv.conf") << "";
    start(d.path(), counter.url());
    EXPECT_EQ(state(d.path()), "done");
    fs::remove(d.path() / "mpv.conf");
    start(d.path(), counter.url());
  }
  {
    TempDir d;
    std::ofstream(d.path() / "install-count") << " done\n";
    start(d.path(), counter.url());
    EXPECT_EQ(state(d.path()), " done\n");
  }
  {
    // A state that cannot be kept: no report at every start.
    TempDir d;
    fs::create_directory(d.path() / "install-count");
    start(d.path(), counter.url());
    start(d.path(), counter.url());
  }
  install_count_start(std::nullopt, "1.52.0", {}, [](std::function<void()>) { FAIL() << "spawned"; });
  EXPECT_EQ(counter.seen().size(), 0u);
}

TEST(InstallCount, EndpointSetting) {
  ::unsetenv("HV_INSTALL_COUNT_URL");
  EXPECT_EQ(Options::from_environment().endpoint, kDefaultEndpoint);
  ::setenv("HV_INSTALL_COUNT_URL", "http://127.0.0.1:1/api/install", 1);
  EXPECT_EQ(Options::from_environment().endpoint, "http://127.0.0.1:1/api/install");
  ::unsetenv("HV_INSTALL_COUNT_URL");
}
