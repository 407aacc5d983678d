/*
 * Runs a private PulseAudio daemon for one object's lifetime. The constructor makes a folder,
 * writes a start-up script naming a socket there, starts the daemon on it and polls with `pactl`
 * until it answers. Each later call reaches the daemon through that socket, so check `up()` first:
 * the constructor reports a failed start nowhere else. The destructor stops the daemon, then
 * deletes the folder with its socket, log and captured output.
 */
#pragma once
// A PulseAudio server of the test's own in a temporary folder, with null
// sinks standing in for speakers and headsets; ended with the test.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/spawn.h"

namespace hv::test::sound {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool on_path(const char* tool) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  return false;
}

// The environment is exactly these four variables, nothing inherited. `truncate` stays false, so
// the daemon and every `pactl` run through here append to one server.log.
inline pid_t spawn(const std::vector<std::string>& argv, const fs::path& home) {
  SpawnIo io;
  io.out_path = (home / "server.log").string();
  return spawn_tied(argv, {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + home.string(), "PATH=/usr/bin:/bin", "LANG=C"},
                    io);
}

inline int run(const std::vector<std::string>& argv, const fs::path& home) {
  pid_t pid = spawn(argv, home);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program that could not be executed shows up as 127, the exit code `spawn_tied`'s child uses;
  // -1 means no child or death by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SoundServer {
 public:
  SoundServer() {
    dir_ = fs::temp_directory_path() / ("hv-pulse-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    socket_ = (dir_ / "native").string();
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the daemon reads it.
    std::ofstream(dir_ / "server.pa") << "load-module module-native-protocol-unix socket=" << socket_
                                      << " auth-anonymous=1\n";
    pid_ = spawn({"pulseaudio", "-n", "-F", (dir_ / "server.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                  "--use-pid-file=no", "--system=no", "--disallow-exit=yes", "--log-target=stderr"},
                 dir_);
    // Up to 200 tries with 50 ms between them: about 10 s of sleeping, plus the time `pactl`
    // itself takes.
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (pactl({"info"}) == 0) {
        up_ = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~SoundServer() {
    if (pid_ > 0) stop_group(pid_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool up() const { return up_; }
  std::string address() const { return "unix:" + socket_; }
  int pactl(std::vector<std::string> args) {
    args.insert(args.begin(), {"pactl", "-s", address()});
    return run(args, dir_);
  }
  // What `pactl ARGS` printed, empty when it failed.
  std::string pactl_output(const std::string& args) {
    fs::path out = dir_ / "pactl.txt";
    // Goes through the shell, so `args` is split and expanded there; unlike `pactl()`, it runs
    // with the test's own environment.
    std::string cmd = "pactl -s " + address() + " " + args + " > " + out.string();
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Loads a null sink; answers its module index.
  std::string add_sink(const std::string& name, const std::string& description) {
    fs::path out = dir_ / "module.txt";
    std::string cmd = "pactl -s " + address() + " load-module module-null-sink sink_name=" + name +
                      " sink_properties=device.description=" + description + " > " + out.string();
    if (std::system(cmd.c_str()) != 0) return {};
    std::string index;
    // Extraction stops at white space, which drops the newline after the index.
    std::ifstream(out) >> index;
    return index;
  }

 private:
  // Tells apart several servers in one process; the pid in the folder name tells processes apart.
  static inline int counter_ = 0;
  fs::path dir_;
  std::string socket_;
  pid_t pid_ = -1;
  bool up_ = false;
};

}  // namespace hv::test::sound

namespace hv::test {
using sound::on_path;
using sound::SoundServer;
}  // namespace hv::test
