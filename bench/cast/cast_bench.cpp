// The two halves of the casting benchmark (bench/cast/run.sh):
//  serve FILE DEVICE_IP: the LAN media server toward DEVICE_IP serving FILE;
//    prints its URL, then runs until SIGTERM or SIGINT;
//  prepare SOURCE REPS: one remux preparation (cache miss every time) beside
//    the identical ffmpeg command line run directly through the shell;
//    prints the medians in seconds and their ratio.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "src/cast/prepare/folders.h"
#include "src/cast/prepare/remux.h"
#include "src/cast/server/media_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Sorts its own copy and needs at least one value. {3, 1, 2} gives 2; {4, 1, 3, 2} gives the mean
// of the middle two, 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int serve(const std::string& file, const std::string& device) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Must come before the server starts: new threads inherit the signal mask, so neither signal can
  // end the process through one of them, and both stay pending for sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  hv::host::CastService cast;
  auto r = hv::cast::cast_server_start(cast, boost::asio::ip::make_address(device));
  // The start answers with either an error text or a ServerStart.
  if (auto* e = std::get_if<std::string>(&r)) {
    std::fprintf(stderr, "cast_bench: %s\n", e->c_str());
    return 1;
  }
  auto s = std::get<hv::cast::ServerStart>(r);
  hv::cast::ServedMedia m;
  m.token = hv::cast::media_token();
  m.path = file;
  m.mime = "application/octet-stream";
  // Built before the install, because m is moved away there.
  const std::string url = hv::cast::media_url(s, m.token, "payload.bin");
  hv::cast::media_server_install(*s.shared, std::move(m), nullptr, false);
  std::printf("%s\n", url.c_str());
  // Output to a pipe or file is buffered, and the process now waits for a signal, so without the
  // flush a reader would not get the URL.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  hv::cast::dlna_release_served(cast);
  return 0;
}

int prepare(const std::string& source, int reps) {
  hv::host::CastService cast;
  auto dir = hv::cast::cast_cache_dir();
  if (!dir.ok()) return 1;
  auto ffmpeg = hv::cast::find_ffmpeg_binary();
  if (!ffmpeg) return 1;
  // Lies inside the cache directory, so the wipe at the start of each round removes the previous
  // round's direct output as well.
  const fs::path direct_out = *dir.path / "direct.part";
  std::string cmd = shell_quote(ffmpeg->string());
  // The source and the values 0, true, 6, false must match those given to cast_prepare below, or
  // the two timings would measure different work.
  for (const auto& a : hv::cast::build_remux_args(source, direct_out.string(), 0, true, 6, false))
    cmd += " " + shell_quote(a);
  cmd += " > /dev/null";
  std::vector<double> ours, direct;
  for (int i = 0; i < reps; ++i) {  // interleaved, so a busy moment hits both
    std::error_code ec;
    // Emptying the directory forces the cache miss, and it is created again because ffmpeg writes
    // its output there. Both steps come before the clock starts, so they are not measured.
    fs::remove_all(*dir.path, ec);
    fs::create_directories(*dir.path, ec);
    auto t0 = Clock::now();
    auto r = hv::cast::cast_prepare(cast, {source, 0, true, 6, false, 0, 1ull << 40}, {});
    ours.push_back(seconds_since(t0));
    if (!r) {
      std::fprintf(stderr, "cast_bench: %s\n", r.error().c_str());
      return 1;
    }
    t0 = Clock::now();
    // The time includes starting the shell. Any status but zero ends the benchmark without a
    // result.
    if (std::system(cmd.c_str()) != 0) return 1;
    direct.push_back(seconds_since(t0));
  }
  // A ratio above 1 means that cast_prepare took longer than the bare command.
  const double o = median(ours), d = median(direct);
  std::printf("prepare (remux, E-AC-3 640k), median of %d: ours %.3fs, ffmpeg directly %.3fs, ratio %.3f\n", reps, o,
              d, o / d);
  return 0;
}

}  // namespace

// Exits with 2 for a wrong call, 1 when a run fails and 0 otherwise.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (mode == "prepare" && argc == 4) return prepare(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: %s serve FILE DEVICE_IP | prepare SOURCE REPS\n", argv[0]);
  return 2;
}
