// The real program's page calls commands through the real transport and
// dispatcher: synchronous and asynchronous ones, answered with JSON, raw
// bytes and failure messages, all in flight together.
#include "tests/support/program_harness.h"

using namespace hv::test;

TEST(ProgramCommands, PageCallsReachTheTableAndGetTheirAnswers) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  TempDir t;
  fs::create_directories(t.path() / "out");
  const fs::path clip = t.path() / "out" / "clip.mkv";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=d=2 -t 2 '" +
                         clip.string() + "'")
                            .c_str()),
            0);
  // A page writes reports only into the program's reports folder or where the user chose.
  const fs::path saved = t.path() / "home" / ".local" / "share" / "app.halvane" / "reports" / "report.txt";
  const fs::path outside = t.path() / "out" / "outside.txt";
  const json calls = json::array({
      {{"cmd", "paths_exist"}, {"args", {{"paths", {"/", "/nonexistent", (saved.parent_path() / "none.txt").string()}}}}},
      {{"cmd", "audio_durations"}, {"args", {{"paths", {clip.string()}}}}},
      {{"cmd", "thumb_get"}, {"args", {{"path", clip.string()}, {"pos", 1.0}, {"exact", true}}}},
      {{"cmd", "frame_step_probe"}, {"args", {{"path", (t.path() / "none.mkv").string()}, {"pos", 0}}}},
      {{"cmd", "diag_save"}, {"args", {{"path", saved.string()}, {"text", "report text"}}}},
      {{"cmd", "diag_save"}, {"args", {{"path", saved.string()}}}},
      {{"cmd", "mpv_conf_set"}, {"args", {{"key", "hwdec"}, {"value", "no"}}}},
      {{"cmd", "no_such_command"}},
      {{"cmd", "third_party_notices"}},
      {{"cmd", "forget_thumbs_under"}, {"args", {{"folder", (t.path() / "none").string()}}}},
      {{"cmd", "clear_thumb_cache"}},
      {{"cmd", "diag_save"}, {"args", {{"path", outside.string()}, {"text", "report text"}}}},
  });
  PageCalls run(t.path(), calls);
  const fs::path& report = run.report;
  const json outcomes = run.outcomes();
  ASSERT_FALSE(outcomes.is_null()) << "no outcomes came back:\n" << read_bytes(run.log);
  ASSERT_TRUE(outcomes.is_array());
  ASSERT_EQ(outcomes.size(), calls.size()) << outcomes.dump();
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(outcomes[i]["cmd"], calls[i]["cmd"]);

  // Synchronous, JSON.
  // Outside the program's folders nothing is probed; inside them it is.
  EXPECT_EQ(outcomes[0]["json"], json::array({true, true, false}));
  // Asynchronous, JSON from FFmpeg.
  ASSERT_TRUE(outcomes[1]["json"].is_array()) << outcomes[1].dump();
  EXPECT_NEAR(outcomes[1]["json"][0].get<double>(), 2.0, 0.1);
  // Asynchronous, raw bytes: an 8-byte key, then a JPEG picture.
  ASSERT_TRUE(outcomes[2].contains("bytes")) << outcomes[2].dump();
  EXPECT_GT(outcomes[2]["bytes"].get<int>(), 100);
  EXPECT_EQ(outcomes[2]["head"][8], 0xFF);
  EXPECT_EQ(outcomes[2]["head"][9], 0xD8);
  // Asynchronous failure: the body's own message.
  ASSERT_TRUE(outcomes[3].contains("error")) << outcomes[3].dump();
  EXPECT_FALSE(outcomes[3]["error"].get<std::string>().empty());
  // Synchronous bodies with effects, and argument and name failures.
  EXPECT_EQ(outcomes[4]["json"], nullptr) << outcomes[4].dump();
  EXPECT_EQ(read_bytes(saved), "report text");
  EXPECT_EQ(outcomes[5]["error"], "invalid args `text` for command `diag_save`: command diag_save missing required key text");
  EXPECT_EQ(outcomes[6]["json"], nullptr) << outcomes[6].dump();
  EXPECT_NE(read_bytes(t.path() / "home" / ".config" / "app.halvane" / "mpv.conf").find("\nhwdec=no\n"), std::string::npos);
  EXPECT_EQ(outcomes[7]["error"], "Command no_such_command not found");
  // Text, from the notices the build put beside the program.
  const std::string notices = read_bytes(fs::path(HV_HALVANE_EXE).parent_path() / "THIRD-PARTY-NOTICES.md");
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(outcomes[8]["json"], notices) << outcomes[8].dump().substr(0, 300);
  // Synchronous, answered later from the runtime.
  EXPECT_EQ(outcomes[9]["json"], 0) << outcomes[9].dump();
  EXPECT_EQ(outcomes[10]["json"], nullptr) << outcomes[10].dump();
  EXPECT_EQ(outcomes[11]["error"], "not a file chosen in the save dialog") << outcomes[11].dump();
  EXPECT_FALSE(fs::exists(outside));

  // Each call passed through the program's transport.
  for (const char* name : {"paths_exist", "audio_durations", "thumb_get", "diag_save", "test_outcome"})
    EXPECT_TRUE(wait_for(report, [&](const json& j) { return is_command(j, name); })) << name;
}
