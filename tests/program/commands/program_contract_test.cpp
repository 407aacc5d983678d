// The page's declared contract against the real native side: the page calls
// every read-only command it declares, with the arguments it declares for
// the check, and runs each answer through that command's decoder. Any
// refusal or wrong shape is named here, command by command.
#include <set>

#include "tests/support/program_harness.h"

using namespace hv::test;

TEST(ProgramContract, EveryReadOnlyCommandAnswersTheShapeThePageDecodes) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  TempDir t;
  fs::create_directories(t.path() / "out");
  const fs::path calls_file = t.path() / "out" / "calls.json";
  std::ofstream(calls_file) << R"({"contract":true})";
  const fs::path report = t.path() / "out" / "report.jsonl";
  const fs::path log = t.path() / "out" / "program.log";
  Env env = home_env(t.path(), report);
  env["HV_TEST_INVOKE"] = calls_file.string();
  env["HV_UPDATE_ENDPOINT"] = "http://127.0.0.1:9/latest.json";

  Proc program_run({program().string()}, env, log);
  json outcomes;
  ASSERT_TRUE(wait_for(report, [&](const json& j) {
    if (j.value("event", "") != "test-outcome") return false;
    outcomes = j["outcomes"];
    return true;
  })) << "no outcomes came back:\n" << read_bytes(log);
  ASSERT_TRUE(outcomes.is_array());
  // The page declares a few dozen; a handful would mean the table was not read.
  EXPECT_GE(outcomes.size(), 20u) << outcomes.dump();
  std::set<std::string> seen;
  for (const json& o : outcomes) {
    const std::string cmd = o.value("cmd", "");
    seen.insert(cmd);
    EXPECT_EQ(o.value("ok", false), true) << cmd << ": " << o.value("error", o.dump());
  }
  EXPECT_TRUE(seen.count("torrent_dir")) << outcomes.dump();
}
