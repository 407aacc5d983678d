// Peak memory of the real program playing a torrent while it downloads,
// beside mpv playing the same file from disk. Each run plays the first
// PLAY seconds of a 1080p H.264 clip: ours (on an X session of its own)
// adds the clip's magnet, served by a rate-limited python3-libtorrent seeder
// through opentracker on loopback, and plays its stream URL until the player
// passes PLAY s; mpv (on the same X session) plays the file with --end=PLAY
// and exits, with --vo=gpu --gpu-sw: Mesa's software GL, which the program
// gets here too; mpv plays it once from disk and once over HTTP from a
// loopback server. Runs alternate (ours, mpv, mpv over HTTP, ours, ...).
// For each run, over the whole process tree (ours: the program and its web
// processes; mpv: itself), sampled every 100 ms: the peak of the summed RSS
// and of the summed PSS (shared pages split among the processes that map
// them), and at the end the sum of each process's VmHWM. Prints min and
// median of each, the ratios of the medians, and the load average at the
// start and the end.
// Usage (the program built): peak_memory_bench [REPS] [PLAY_SECONDS]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/program/torrent/swarm.h"
#include "tests/support/home.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_session.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace hv::test;

namespace {

// A field of /proc/PID/status or smaps_rollup in kB; 0 when gone.
std::uint64_t proc_kb(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  return 0;
}

// `root` and every process below it.
std::vector<pid_t> tree(pid_t root) {
  std::multimap<pid_t, pid_t> kids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    kids.emplace(ppid, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [a, b] = kids.equal_range(out[i]);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
  }
  return out;
}

struct Peak {
  std::uint64_t rss_kb = 0, pss_kb = 0, hwm_kb = 0;
  std::size_t processes = 0;
  std::set<std::string> names;  // of the processes seen
  std::map<std::string, std::uint64_t> pss_at_peak_kb;  // by process name
};

std::string comm(pid_t p) {
  std::ifstream in("/proc/" + std::to_string(p) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Samples the tree below `root` every 100 ms while it lives, from the time
// `root` runs its own program (a fork not yet exec'd is a copy of this one).
class Sampler {
 public:
  explicit Sampler(pid_t root) : root_(root) {
    const std::string self = comm(::getpid());
    for (int i = 0; i < 500 && comm(root_) == self; ++i) std::this_thread::sleep_for(10ms);
    thread_ = std::thread([this] { run(); });
  }
  ~Sampler() { finish(); }
  // The peaks so far, with the VmHWM of the tree as it is now.
  Peak finish() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      sample();
      for (pid_t p : tree(root_)) peak_.hwm_kb += proc_kb("/proc/" + std::to_string(p) + "/status", "VmHWM:");
    }
    return peak_;
  }

 private:
  void sample() {
    std::uint64_t rss = 0, pss = 0;
    std::map<std::string, std::uint64_t> by_name;
    const auto pids = tree(root_);
    for (pid_t p : pids) {
      const std::string name = comm(p);
      if (!name.empty()) peak_.names.insert(name);
      const fs::path dir = "/proc/" + std::to_string(p);
      rss += proc_kb(dir / "status", "VmRSS:");
      const std::uint64_t one = proc_kb(dir / "smaps_rollup", "Pss:");
      pss += one;
      by_name[name] += one;
    }
    peak_.rss_kb = std::max(peak_.rss_kb, rss);
    if (pss > peak_.pss_kb) {
      peak_.pss_kb = pss;
      peak_.pss_at_peak_kb = std::move(by_name);
    }
    peak_.processes = std::max(peak_.processes, pids.size());
  }
  void run() {
    while (!stop_) {
      sample();
      std::this_thread::sleep_for(100ms);
    }
  }
  pid_t root_;
  std::atomic<bool> stop_{false};
  Peak peak_;
  std::thread thread_;
};

std::vector<json> read_report(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);  // a line still being written waits for the next read
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::optional<std::string> stream_url(const fs::path& report) {
  for (const json& j : read_report(report))
    if (j.value("event", "") == "test-outcome" && j.value("step", -1) == 0) {
      const json& o = j["outcomes"];
      if (o.is_array() && !o.empty() && o[0].contains("json")) return o[0]["json"]["files"][0]["url"].get<std::string>();
      throw std::runtime_error("torrent_add failed: " + o.dump());
    }
  return std::nullopt;
}

double last_position(const fs::path& report) {
  double pos = -1;
  for (const json& j : read_report(report))
    if (j.value("event", "") == "mpv" && j["payload"].value("name", json()) == "time-pos" &&
        j["payload"]["data"].is_number())
      pos = j["payload"]["data"].get<double>();
  return pos;
}

bool until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Peak ours(const XSession& x, const FileSwarm& swarm, const fs::path& dir, double play) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path report = dir / "report.jsonl", log = dir / "program.log";
  const json prefs = {{"seeding", false}, {"portForward", false}, {"encryption", "on"}, {"proxy", ""},
                      {"route", {{"kind", "auto"}}}};
  const json steps = {{"steps", json::array({{{"calls", json::array({{{"cmd", "torrent_add"},
                                                                       {"args", {{"source", swarm.magnet()},
                                                                                 {"prefs", prefs}}}}})}}})}};
  std::ofstream(dir / "calls.json") << steps.dump();
  Env env = program_env(dir, report);
  env["DISPLAY"] = x.name();
  env["HV_TEST_INVOKE"] = (dir / "calls.json").string();
  env["HV_TORRENT_LOOPBACK"] = "1";
  // Nothing leaves the machine: the update check and the install count go to
  // a closed loopback port.
  env["HV_UPDATE_ENDPOINT"] = "http://127.0.0.1:9/latest.json";
  env["HV_INSTALL_COUNT_URL"] = "http://127.0.0.1:9/count";
  SpawnIo io;
  io.in_path = "/dev/null";
  io.out_path = log.string();
  const pid_t pid = spawn_tied({HV_PROGRAM}, environment_with(env), io);
  if (pid <= 0) throw std::runtime_error("the program did not start");
  Sampler sampler(pid);
  std::optional<std::string> url;
  const bool added = until([&] { return (url = stream_url(report)).has_value(); }, 180s);
  bool played = false;
  if (added) {
    // A second launch hands the URL to the running player, as a user's would.
    SpawnIo io2 = io;
    io2.out_path = (dir / "second.log").string();
    const pid_t second = spawn_tied({HV_PROGRAM, *url}, environment_with(env), io2);
    if (second > 0) {
      int st = 0;
      until([&] { return ::waitpid(second, &st, WNOHANG) == second; }, 30s);
      stop_group(second, SIGTERM, 1s);
    }
    played = until([&] { return last_position(report) >= play; }, 240s);
  }
  Peak peak = sampler.finish();
  stop_group(pid, SIGTERM, 10s);
  if (!added) throw std::runtime_error("no answer to torrent_add (display " + x.name() + "):\n" + read_text(log));
  if (!played) throw std::runtime_error("the stream did not play past " + std::to_string(play) + " s:\n" + read_text(log));
  return peak;
}

// mpv playing `source`, a file or a URL.
Peak theirs(const XSession& x, const std::string& source, const fs::path& dir, double play) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  Env env = home_env(dir, dir / "unused.jsonl");
  env["DISPLAY"] = x.name();
  SpawnIo io;
  io.in_path = "/dev/null";
  io.out_path = (dir / "mpv.log").string();
  char end[32];
  std::snprintf(end, sizeof end, "--end=%.3f", play);
  const pid_t pid = spawn_tied({"mpv", "--no-config", "--vo=gpu", "--gpu-sw", "--ao=null", "--really-quiet", end, source},
                               environment_with(env), io);
  if (pid <= 0) throw std::runtime_error("mpv did not start");
  Sampler sampler(pid);
  // Up to its end the samples run; the last VmHWM is read while it still
  // exists (a zombie has none), so wait4's peak is taken as the end's.
  int status = 0;
  rusage ru{};
  const auto deadline = Clock::now() + 240s;
  pid_t r = 0;
  while ((r = ::wait4(pid, &status, WNOHANG, &ru)) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  Peak peak = sampler.finish();
  if (r == 0) {
    stop_group(pid, SIGKILL, 0ms);
    throw std::runtime_error("mpv did not end");
  }
  stop_group(pid, SIGKILL, 0ms);  // anything it left in its group
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("mpv failed:\n" + read_text(dir / "mpv.log"));
  peak.hwm_kb = std::max(peak.hwm_kb, static_cast<std::uint64_t>(ru.ru_maxrss));
  return peak;
}

std::string spread(std::vector<double> v, double& median) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%11.1f %11.1f", v.front(), median);
  return buf;
}

std::string load() {
  std::string s = read_text("/proc/loadavg");
  std::istringstream in(s);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const double play = argc > 2 ? std::atof(argv[2]) : 20;
  try {
    std::printf("load average at start: %s\n", load().c_str());
    TempDir t;
    // 1080p, a keyframe every second, long enough that the download is
    // still going when PLAY seconds have played.
    const fs::path clip = t.path() / "clip.mkv";
    const double clip_s = play * 2 + 10;
    char cmd[512];
    std::snprintf(cmd, sizeof cmd,
                  "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t %.0f -c:v libx264 "
                  "-preset ultrafast -g 30 -pix_fmt yuv420p '%s'",
                  clip_s, clip.c_str());
    if (std::system(cmd) != 0) throw std::runtime_error("ffmpeg could not make the clip");
    const auto size = fs::file_size(clip);
    // A little faster than it plays: the player is not starved, and part of
    // the file is still to come when the run ends.
    FileSwarm swarm(clip, static_cast<std::size_t>(static_cast<double>(size) / clip_s * 1.2));
    if (!swarm.ready()) throw std::runtime_error("the tracker never handed out the seeder");
    XSession x;
    if (!x.error().empty()) throw std::runtime_error(x.error());

    // Beside it, mpv reading the same file over HTTP on loopback: its cache
    // for network streams then counts too, as it does for ours.
    const fs::path served = t.path() / "served";
    fs::create_directories(served);
    fs::create_hard_link(clip, served / "clip.mkv");
    ChildProcess web({"python3", "-m", "http.server", "--bind", "127.0.0.1", "0", "--directory", served.string()},
                     ChildOptions{{{"PYTHONUNBUFFERED", "1"}}, (t.path() / "http.log").string()});
    std::string port;
    until([&] {
      const std::string said = read_text(t.path() / "http.log");
      const auto at = said.find(" port ");
      if (at != std::string::npos) port = said.substr(at + 6, said.find(' ', at + 6) - at - 6);
      return !port.empty();
    }, 30s);
    if (port.empty()) throw std::runtime_error("the HTTP server did not start");
    const std::string http_url = "http://127.0.0.1:" + port + "/clip.mkv";

    std::vector<Peak> a, b, c;
    for (int i = 0; i < reps; ++i) {
      a.push_back(ours(x, swarm, t.path() / "ours", play));
      b.push_back(theirs(x, clip.string(), t.path() / "mpv", play));
      c.push_back(theirs(x, http_url, t.path() / "mpv", play));
    }
    std::printf("%.0f s of a %.0f s 1080p H.264 clip (%.1f MB); ours: the program from a torrent while it downloads; "
                "ref: mpv --vo=gpu --gpu-sw; MiB; ratio = medians\n",
                play, clip_s, static_cast<double>(size) / 1e6);
    std::string names;
    for (const auto& n : a.front().names) names += (names.empty() ? "" : ", ") + n;
    std::printf("our processes (%zu at most): %s\n", a.front().processes, names.c_str());
    std::string split;
    for (const auto& [name, kb] : a.front().pss_at_peak_kb)
      split += (split.empty() ? "" : ", ") + name + " " + std::to_string(kb / 1024);
    std::printf("our first run's PSS at its peak, MiB: %s\n", split.c_str());
    std::printf("%-40s %5s %11s %11s %11s %11s %7s\n", "", "runs", "ours min", "ours med", "ref min", "ref med",
                "ratio");
    auto row = [&](const std::string& what, std::uint64_t Peak::*field, const std::vector<Peak>& ref) {
      std::vector<double> x1, x2;
      for (const auto& p : a) x1.push_back(static_cast<double>(p.*field) / 1024);
      for (const auto& p : ref) x2.push_back(static_cast<double>(p.*field) / 1024);
      double m1 = 0, m2 = 0;
      const std::string s1 = spread(x1, m1), s2 = spread(x2, m2);
      std::printf("%-40s %5d %s %s %7.2f\n", what.c_str(), reps, s1.c_str(), s2.c_str(), m2 > 0 ? m1 / m2 : 0);
    };
    for (const auto& [ref, from] : {std::pair{&b, "mpv from disk"}, std::pair{&c, "mpv over HTTP"}}) {
      row(std::string("peak summed RSS vs ") + from, &Peak::rss_kb, *ref);
      row(std::string("peak summed PSS vs ") + from, &Peak::pss_kb, *ref);
      row(std::string("summed VmHWM vs ") + from, &Peak::hwm_kb, *ref);
    }
    std::printf("load average at end: %s\n", load().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peak_memory_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
