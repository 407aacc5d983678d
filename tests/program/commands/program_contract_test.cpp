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
  PageCalls run(t.path(), json::object({{"contract", true}}));
  const json outcomes = run.outcomes();
  ASSERT_FALSE(outcomes.is_null()) << "no outcomes came back:\n" << read_bytes(run.log);
  ASSERT_TRUE(outcomes.is_array());
  // The page declares over fifty; a handful would mean the table was not read.
  EXPECT_GE(outcomes.size(), 50u) << outcomes.dump();
  // The probes of these name a folder no file was opened from: the refusal
  // is their right answer.
  const std::set<std::string> looks_outside = {"folder_entries", "external_track_dirs"};
  const std::string refused = "not a folder of an opened file or a chosen folder";
  std::set<std::string> seen;
  for (const json& o : outcomes) {
    const std::string cmd = o.value("cmd", "");
    seen.insert(cmd);
    if (looks_outside.count(cmd) && o.value("error", "") == refused) continue;
    EXPECT_EQ(o.value("ok", false), true) << cmd << ": " << o.value("error", o.dump());
  }
  EXPECT_TRUE(seen.count("torrent_dir")) << outcomes.dump();
}
