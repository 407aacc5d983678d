// The real program with a sound server of the test's own: each null sink is
// a device with its own stored audio offset, and switching the default sink
// with pactl moves mpv's audio delay to that device's offset. The mixer
// names the player as itself.
#include "tests/support/program_harness.h"
#include "tests/support/sound_server.h"

namespace {

using namespace hv::test;
using namespace std::chrono_literals;

bool last_is(const fs::path& report, const std::string& name, double v) {
  auto c = property_changes(report, name);
  return !c.empty() && c.back().is_number() && std::abs(c.back().get<double>() - v) < 1e-6;
}

}  // namespace

TEST(AudioOutputsProgram, SwitchingTheDefaultDeviceAppliesItsStoredOffset) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  if (!on_path("pulseaudio") || !on_path("pactl")) GTEST_SKIP() << "pulseaudio is not installed";
  SoundServer server;
  ASSERT_TRUE(server.up()) << "the test's sound server did not start";
  ASSERT_FALSE(server.add_sink("speakers", "Speakers").empty());
  ASSERT_FALSE(server.add_sink("headset", "Headset").empty());
  ASSERT_EQ(server.pactl({"set-default-sink", "speakers"}), 0);

  TempDir dir;
  fs::path clip = dir.path() / "tone.mkv";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=64x36:rate=5 -f lavfi -i sine=f=440 -t 120 "
                         "-c:v libx264 -preset ultrafast -c:a aac '" + clip.string() + "'").c_str()),
            0);
  fs::path report = dir.path() / "report.jsonl", log = dir.path() / "log.txt";
  // Offsets the page stored earlier for the headset (a quarter second late)
  // and the speakers (none): written into the page's own storage.
  std::string offsets = json{{"headset", {{"name", "Headset"}, {"offset", 0.25}}}}.dump();
  std::string watch = "(localStorage.setItem('halvane.audioOffsets', " + json(offsets).dump() +
                      "), localStorage.getItem('halvane.audioOffsets'))";
  Env env = program_env(dir.path(), report);
  env["PULSE_SERVER"] = server.address();
  env["HV_TEST_WATCH"] = watch;
  Proc proc({program().string(), clip.string()}, env, log);
  ASSERT_TRUE(eventually([&] {
    auto t = property_changes(report, "time-pos");
    return !t.empty() && t.back().is_number() && t.back().get<double>() > 1;
  }, 90s, every(100ms))) << read_bytes(log);
  ASSERT_TRUE(wait_for(report, [&](const json& j) { return j.value("event", "") == "watch" && j["value"] == offsets; },
                       20s));
  EXPECT_FALSE(last_is(report, "audio-delay", 0.25)) << "the speakers have no offset";
  // The sound server's mixer lists the player by its own name.
  EXPECT_TRUE(eventually([&] {
    return server.pactl_output("list sink-inputs").find("application.name = \"Halvane\"") != std::string::npos;
  }, 20s, every(200ms))) << server.pactl_output("list sink-inputs");

  ASSERT_EQ(server.pactl({"set-default-sink", "headset"}), 0);
  EXPECT_TRUE(eventually([&] { return last_is(report, "audio-delay", 0.25); }, 20s, every(100ms)))
      << "audio-delay: " << json(property_changes(report, "audio-delay")).dump() << "\n" << read_bytes(log);

  ASSERT_EQ(server.pactl({"set-default-sink", "speakers"}), 0);
  EXPECT_TRUE(eventually([&] { return last_is(report, "audio-delay", 0.0); }, 20s, every(100ms)))
      << "audio-delay: " << json(property_changes(report, "audio-delay")).dump();

  EXPECT_TRUE(close_main_window(proc.pid)) << "no window of the program";
  EXPECT_TRUE(proc.wait_exit(30s)) << read_bytes(log);
}
