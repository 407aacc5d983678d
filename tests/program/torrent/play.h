#pragma once
// The real program adding a magnet link through HV_TEST_INVOKE and playing
// the torrent's first file, its stream URL handed over by a second launch.
#include "tests/support/program_harness.h"

namespace hv::test {

// The preferences the torrent program tests add with.
inline json test_torrent_prefs() {
  return {{"seeding", false}, {"portForward", false}, {"encryption", "on"}, {"proxy", ""}, {"route", {{"kind", "auto"}}}};
}

// Writes the HV_TEST_INVOKE file that adds `magnet` into `dir`; its path.
inline fs::path add_magnet_calls(const fs::path& dir, const std::string& magnet) {
  const json steps = {{"steps", json::array({{{"calls", json::array({{{"cmd", "torrent_add"},
                                                                      {"args", {{"source", magnet}, {"prefs", test_torrent_prefs()}}}}})}}})}};
  const fs::path calls = dir / "calls.json";
  std::ofstream(calls) << steps.dump();
  return calls;
}

// Once the add answered, the first file's URL goes to the running program,
// which plays it past 2 s.
inline void play_added_file(const fs::path& dir, const fs::path& report, const fs::path& log, const Env& env) {
  using namespace std::chrono_literals;
  std::string url;
  ASSERT_TRUE(eventually([&] {
    for (const json& j : read_report(report))
      if (j.value("event", "") == "test-outcome" && j.value("step", -1) == 0 && j["outcomes"][0].contains("json"))
        url = j["outcomes"][0]["json"]["files"][0]["url"];
    return !url.empty();
  }, 150s, every(200ms))) << read_bytes(log);
  Proc second({program().string(), url}, env, dir / "second.log");
  EXPECT_TRUE(second.wait_exit(30s));
  ASSERT_TRUE(plays_past(report, 2.0)) << "the stream never played:\n" << read_bytes(log);
}

}  // namespace hv::test
