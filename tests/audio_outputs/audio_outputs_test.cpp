// The default-device watcher against a PulseAudio server of the test's own,
// with null sinks standing in for speakers and a headset.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "src/audio_outputs/audio_outputs.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hv::audio_outputs::AudioOutput;

namespace {

bool on_path(const char* tool) {
  // Looks in three fixed folders and does not read PATH.
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& home) {
  std::vector<char*> args;
  // The casts are needed for the argument type alone; the strings belong to the caller and outlive
  // the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The environment is built from nothing, so sound settings of the tester's session cannot lead a
  // child to the real server. HOME and the runtime folder are both the private folder.
  std::vector<std::string> env_text = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + home.string(),
                                       "PATH=/usr/bin:/bin", "LANG=C"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string log = (home / "server.log").string();
  // Both streams append to one log, so the server and the later pactl calls add to it without
  // overwriting each other.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int run(const std::vector<std::string>& argv, const fs::path& home) {
  pid_t pid = spawn(argv, home);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 stands both for a child that could not be started and for one ended by a signal; the wait
  // itself has no time limit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private sound server in a temporary folder, ended with the test.
class SoundServer {
 public:
  SoundServer() {
    // The process id keeps parallel test runs apart, the counter several servers within one run.
    dir_ = fs::temp_directory_path() / ("hv-pulse-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    socket_ = (dir_ / "native").string();
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before the server reads it.
    std::ofstream(dir_ / "server.pa") << "load-module module-native-protocol-unix socket=" << socket_
                                      << " auth-anonymous=1\n";
    // "-n" leaves out the default script, so only the socket module is loaded. Staying in the
    // foreground makes pid_ the server itself, which the destructor signals, and the idle time of
    // -1 keeps it running while no client is connected.
    pid_ = spawn({"pulseaudio", "-n", "-F", (dir_ / "server.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                  "--use-pid-file=no", "--system=no", "--disallow-exit=yes", "--log-target=stderr"},
                 dir_);
    // Up to 200 attempts with 50 ms between them, about ten seconds besides the time pactl takes.
    // If none succeeds, up() stays false and the test reports it.
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (pactl({"info"}) == 0) {
        up_ = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~SoundServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    // The folder goes only after the server has ended, since its socket and log are in there.
    fs::remove_all(dir_, ec);
  }
  bool up() const { return up_; }
  std::string address() const { return "unix:" + socket_; }
  int pactl(std::vector<std::string> args) {
    args.insert(args.begin(), {"pactl", "-s", address()});
    return run(args, dir_);
  }
  // Loads a null sink; answers its module index.
  std::string add_sink(const std::string& name, const std::string& description) {
    // The shell's redirection catches the module index, which run() would send to the log. Name
    // and description go into the command unquoted, so each must be a single word.
    fs::path out = dir_ / "module.txt";
    std::string cmd = "pactl -s " + address() + " load-module module-null-sink sink_name=" + name +
                      " sink_properties=device.description=" + description + " > " + out.string();
    // An empty answer means failure; callers test for it before using the index with
    // unload-module.
    if (std::system(cmd.c_str()) != 0) return {};
    std::string index;
    std::ifstream(out) >> index;
    return index;
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
  bool up_ = false;
};

// The watcher on its own thread, its events collected.
class Watch {
 public:
  explicit Watch(std::optional<std::string> server) {
    // The server address is captured by value because the thread outlives the constructor's
    // argument.
    thread_ = std::thread([this, server] {
      hv::audio_outputs::WatcherOptions o;
      o.server = server;
      o.interval = 50ms;
      // Runs on the watcher's thread, while next() takes events out on the test's thread; m_
      // guards the queue between them.
      o.emit = [this](const std::string& j) {
        std::lock_guard lock(m_);
        events_.push_back(j);
        cv_.notify_all();
      };
      o.stop = [this] { return stop_.load(); };
      hv::audio_outputs::audio_output_watcher(o);
    });
  }
  ~Watch() {
    stop_ = true;
    // Joining here keeps the mutex, queue and flag alive until the watcher has stopped using them.
    // The watcher has to notice stop_ for this to return.
    thread_.join();
  }
  // The next event, or "(none)" after the time limit.
  std::string next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    // The condition covers events queued before the call as well as false wake-ups. Events leave
    // in order of arrival, so a test cannot overlook an unexpected one: it turns up in the next
    // comparison.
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
  // Quotes inside the id must be escaped, while the two UTF-8 bytes of the accented letter pass
  // through unchanged.
  EXPECT_EQ(hv::audio_outputs::audio_output_json(AudioOutput{"alsa_output.\"x\"", "Desk \xC3\xA9"}),
            "{\"id\":\"alsa_output.\\\"x\\\"\",\"name\":\"Desk \xC3\xA9\"}");
}

TEST(AudioOutputState, FirstPollAndChangesOnly) {
  using hv::audio_outputs::record_audio_output;
  // The steps form one sequence: each is judged against the device the step before it left behind,
  // so they cannot be reordered freely.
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
  // The first step passes `first` as true, which makes the result independent of what earlier
  // tests in this process recorded.
  for (const Step& s : steps) {
    EXPECT_EQ(record_audio_output(s.now, s.first), s.changed);
    EXPECT_EQ(hv::audio_outputs::current_audio_output(), s.now);
  }
}

TEST(AudioOutputWatcher, WithoutSoundServerLogsOnceAndReportsNone) {
  // This folder is never created, so each attempt to connect to a socket in it fails.
  fs::path missing = fs::temp_directory_path() / ("hv-no-pulse-" + std::to_string(::getpid()));
  testing::internal::CaptureStderr();
  {
    // The watcher lives only inside this block: capturing starts before its thread does, and the
    // thread is joined before the text is collected.
    Watch w("unix:" + (missing / "native").string());
    EXPECT_EQ(w.next(), "null");
    // 400 ms at an interval of 50 ms leaves room for several failed polls, none of which may
    // report "null" again.
    EXPECT_EQ(w.next(400ms), "(none)");
  }
  std::string err = testing::internal::GetCapturedStderr();
  // One line however many polls failed (the client library may add its own).
  std::size_t at = err.find("[audio-output] no sound server: ");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find("[audio-output]", at + 1), std::string::npos) << err;
}

TEST(AudioOutputWatcher, FollowsTheDefaultDeviceOfARealServer) {
  if (!on_path("pulseaudio") || !on_path("pactl")) GTEST_SKIP() << "pulseaudio is not installed";
  // Declared before the watcher, so the watcher is joined while the server is still running.
  SoundServer server;
  ASSERT_TRUE(server.up()) << "the test's sound server did not start";
  std::string speakers = server.add_sink("speakers", "Speakers");
  std::string headset = server.add_sink("headset", "Headset");
  ASSERT_FALSE(speakers.empty());
  ASSERT_FALSE(headset.empty());
  // The default is set explicitly before the watcher starts, so its first event does not depend on
  // which sink the server would choose.
  ASSERT_EQ(server.pactl({"set-default-sink", "speakers"}), 0);

  Watch w(server.address());
  EXPECT_EQ(w.next(), R"({"id":"speakers","name":"Speakers"})");
  EXPECT_EQ(w.next(300ms), "(none)") << "an unchanged device is not reported again";

  ASSERT_EQ(server.pactl({"set-default-sink", "headset"}), 0);
  EXPECT_EQ(w.next(), R"({"id":"headset","name":"Headset"})");
  // The event has already arrived here, so the stored device must be updated no later than the
  // event is sent.
  EXPECT_EQ(hv::audio_outputs::current_audio_output(), (AudioOutput{"headset", "Headset"}));

  // Null sinks cannot be renamed in place: the same name comes back with
  // another description.
  ASSERT_EQ(server.pactl({"unload-module", headset}), 0);
  EXPECT_EQ(w.next(), R"({"id":"speakers","name":"Speakers"})");
  // The new module has a new index, which the later unload needs.
  headset = server.add_sink("headset", "Desk");
  ASSERT_FALSE(headset.empty());
  ASSERT_EQ(server.pactl({"set-default-sink", "headset"}), 0);
  EXPECT_EQ(w.next(), R"({"id":"headset","name":"Desk"})");

  ASSERT_EQ(server.pactl({"unload-module", headset}), 0);
  EXPECT_EQ(w.next(), R"({"id":"speakers","name":"Speakers"})");
  ASSERT_EQ(server.pactl({"unload-module", speakers}), 0);
  // With the last sink gone there is no default device. The server's script loads no module that
  // would put a dummy sink in its place.
  EXPECT_EQ(w.next(), "null");
  EXPECT_EQ(w.next(300ms), "(none)");

  ASSERT_FALSE(server.add_sink("speakers", "Speakers").empty());
  ASSERT_EQ(server.pactl({"set-default-sink", "speakers"}), 0);
  // A device that appears after "null" must be reported again by the same watcher, without a
  // restart.
  EXPECT_EQ(w.next(), R"({"id":"speakers","name":"Speakers"})");
}
