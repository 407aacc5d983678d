// The default-device watcher against a PulseAudio server of the test's own,
// with null sinks standing in for speakers and a headset.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "src/audio_outputs/audio_outputs.h"
#include "tests/support/sound_server.h"

namespace fs = std::filesystem;
using hv::test::on_path;
using hv::test::SoundServer;
using namespace std::chrono_literals;
using hv::audio_outputs::AudioOutput;

namespace {

// The watcher on its own thread, its events collected.
class Watch {
 public:
  // The address is copied into the thread's lambda, because the parameter is gone once the
  // constructor returns.
  explicit Watch(std::optional<std::string> server) {
    thread_ = std::thread([this, server] {
      hv::audio_outputs::WatcherOptions o;
      o.server = server;
      o.interval = 50ms;
      o.emit = [this](const std::string& j) {
        // Runs on the watcher's thread while the test reads the queue from its own, hence the
        // lock.
        std::lock_guard lock(m_);
        events_.push_back(j);
        cv_.notify_all();
      };
      o.stop = [this] { return stop_.load(); };
      hv::audio_outputs::audio_output_watcher(o);
    });
  }
  ~Watch() {
    // The flag must be set before the join, or the watcher would go on polling and the join would
    // not return. Events may still arrive until then, which is fine as the members are destroyed
    // only after this body.
    stop_ = true;
    thread_.join();
  }
  // The next event, or "(none)" after the time limit.
  std::string next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    // An event that came before the call is returned at once, because the condition is checked
    // before waiting. A test for silence therefore costs the whole limit.
    if (!cv_.wait_for(lock, limit, [&] { return !events_.empty(); })) return "(none)";
    std::string e = events_.front();
    events_.pop_front();
    return e;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> events_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(AudioOutputJson, NullOrIdThenName) {
  EXPECT_EQ(hv::audio_outputs::audio_output_json(std::nullopt), "null");
  // Quotes in the id are escaped for JSON, while the two UTF-8 bytes of the accented letter pass
  // through unchanged.
  EXPECT_EQ(hv::audio_outputs::audio_output_json(AudioOutput{"alsa_output.\"x\"", "Desk \xC3\xA9"}),
            "{\"id\":\"alsa_output.\\\"x\\\"\",\"name\":\"Desk \xC3\xA9\"}");
}

TEST(AudioOutputState, FirstPollAndChangesOnly) {
  using hv::audio_outputs::record_audio_output;
  // The steps build on each other, since record_audio_output compares with the device recorded by
  // the step before. Their order is part of the test.
  struct Step {
    std::optional<AudioOutput> now;
    bool first;
    bool changed;
  } steps[] = {
      {std::nullopt, true, true},                        // the first poll always reports
      {std::nullopt, false, false},                      // none against none
      {AudioOutput{"a", "A"}, false, true},              // a device appears
      {AudioOutput{"a", "A"}, false, false},             // the same again
      {AudioOutput{"a", "Renamed"}, false, true},        // same id, new name
      {AudioOutput{"b", "Renamed"}, false, true},        // another id
      {std::nullopt, false, true},                       // unplugged
  };
  for (const Step& s : steps) {
    EXPECT_EQ(record_audio_output(s.now, s.first), s.changed);
    EXPECT_EQ(hv::audio_outputs::current_audio_output(), s.now);
  }
}

TEST(AudioOutputWatcher, WithoutSoundServerEndsAtOnceReportingNothing) {
  // The process id keeps the path apart from other runs, and the folder is not created, so no
  // server can be listening there.
  fs::path missing = fs::temp_directory_path() / ("hv-no-pulse-" + std::to_string(::getpid()));
  // The recorded device is shared by the tests of this process. Clearing it keeps the check for no
  // device below independent of what ran before.
  hv::audio_outputs::record_audio_output(std::nullopt, true);
  testing::internal::CaptureStderr();
  std::atomic<int> events{0};
  std::atomic<bool> ended{false}, give_up{false};
  std::thread t([&] {
    hv::audio_outputs::WatcherOptions o;
    o.server = "unix:" + (missing / "native").string();
    o.interval = 50ms;
    o.emit = [&](const std::string&) { ++events; };
    // Asked to stop only once the test has given up on it ending by itself.
    o.stop = [&] { return give_up.load(); };
    hv::audio_outputs::audio_output_watcher(o);
    ended = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Noted before `give_up` is set, because after that the watcher would end anyway and prove
  // nothing.
  const bool ended_in_time = ended;
  give_up = true;
  // Joined before any assertion that can leave the test, since destroying a running std::thread
  // ends the process.
  t.join();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended_in_time) << "the watcher kept polling a missing sound server";
  EXPECT_EQ(events, 0);
  EXPECT_EQ(hv::audio_outputs::current_audio_output(), std::nullopt);
  std::size_t at = err.find("[audio-output] no sound server, not watching the default output: ");
  ASSERT_NE(at, std::string::npos) << err;
  // Searching on from just past the first hit shows that the message was logged once and not at
  // every poll.
  EXPECT_EQ(err.find("[audio-output]", at + 1), std::string::npos) << err;
}

TEST(AudioOutputWatcher, FollowsTheDefaultDeviceOfARealServer) {
  if (!on_path("pulseaudio") || !on_path("pactl")) GTEST_SKIP() << "pulseaudio is not installed";
  SoundServer server;
  ASSERT_TRUE(server.up()) << "the test's sound server did not start";
  // The returned text is what unload-module takes further down, and an empty one means the sink
  // was not added.
  std::string speakers = server.add_sink("speakers", "Speakers");
  std::string headset = server.add_sink("headset", "Headset");
  ASSERT_FALSE(speakers.empty());
  ASSERT_FALSE(headset.empty());
  // Set before the watcher starts, so that its first event is already the speakers.
  ASSERT_EQ(server.pactl({"set-default-sink", "speakers"}), 0);

  Watch w(server.address());
  EXPECT_EQ(w.next(), R"({"id":"speakers","name":"Speakers"})");
  // At one poll every 50 ms, 300 ms leaves room for about six polls that must stay silent.
  EXPECT_EQ(w.next(300ms), "(none)") << "an unchanged device is not reported again";

  ASSERT_EQ(server.pactl({"set-default-sink", "headset"}), 0);
  EXPECT_EQ(w.next(), R"({"id":"headset","name":"Headset"})");
  EXPECT_EQ(hv::audio_outputs::current_audio_output(), (AudioOutput{"headset", "Headset"}));

  // Null sinks cannot be renamed in place: the same name comes back with
  // another description.
  ASSERT_EQ(server.pactl({"unload-module", headset}), 0);
  // Removing the default sink makes the server fall back to the one that is left, which counts as
  // a change.
  EXPECT_EQ(w.next(), R"({"id":"speakers","name":"Speakers"})");
  headset = server.add_sink("headset", "Desk");
  ASSERT_FALSE(headset.empty());
  ASSERT_EQ(server.pactl({"set-default-sink", "headset"}), 0);
  EXPECT_EQ(w.next(), R"({"id":"headset","name":"Desk"})");

  ASSERT_EQ(server.pactl({"unload-module", headset}), 0);
  EXPECT_EQ(w.next(), R"({"id":"speakers","name":"Speakers"})");
  ASSERT_EQ(server.pactl({"unload-module", speakers}), 0);
  // With the last sink gone there is one null, and then silence while nothing returns.
  EXPECT_EQ(w.next(), "null");
  EXPECT_EQ(w.next(300ms), "(none)");

  ASSERT_FALSE(server.add_sink("speakers", "Speakers").empty());
  ASSERT_EQ(server.pactl({"set-default-sink", "speakers"}), 0);
  // Having no device does not end the watcher: it reports the next one that appears.
  EXPECT_EQ(w.next(), R"({"id":"speakers","name":"Speakers"})");
}
