// Round trip of a no-op command from the page to the dispatcher and back,
// beside a bare WebKit script-message echo in the same page and run. The page
// makes each kind of call one after the other, so the time between two
// arrivals on the native side is one full round trip (the page's clock is
// too coarse for single calls). Blocks of the two kinds alternate, so load
// falls on both alike. Run under a display:
//   xvfb-run -a bench_commands [calls per block] [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "src/app/pending_open.h"
#include "src/host/services.h"
#include "tests/src/commands/page_harness.h"

namespace {

using Times = std::vector<std::chrono::steady_clock::time_point>;

// Microseconds per trip, leaving out the first gap (it spans the block's start).
std::vector<double> trips(const Times& at) {
  std::vector<double> us;
  for (std::size_t i = 2; i < at.size(); ++i)
    us.push_back(std::chrono::duration<double, std::micro>(at[i] - at[i - 1]).count());
  return us;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::printf("load average at start: %s\n", load_average().c_str());
  hv::host::ServiceRegistry services;
  hv::host::register_services(services, std::make_shared<hv::app::PendingOpen>(
                                           false, [] {}, [] { return hv::app::PendingOpen::ProcessArgs{}; }));
  hv::commands::testing::Arrivals arrivals{"now_playing_start", {}, {}};
  auto text = hv::commands::testing::run_page("?bench=" + std::to_string(calls) + "&rounds=" + std::to_string(rounds),
                                              services, 900, &arrivals);
  if (!text) {
    std::fprintf(stderr, "no report from the page (is there a display?)\n");
    return 1;
  }
  std::printf("round trip page -> native -> page: %d rounds of %d calls of each kind, after a warm-up round\n",
              rounds, calls);
  std::printf("%-6s %22s %22s %8s\n", "round", "echo median us", "command median us", "ratio");
  std::vector<double> echo_med, command_med;
  for (int r = 1; r <= rounds; ++r) {
    std::vector<double> e = trips(arrivals.series["echo " + std::to_string(r)]);
    std::vector<double> c = trips(arrivals.series["command " + std::to_string(r)]);
    if (e.size() + 2 < std::size_t(calls) || c.size() + 2 < std::size_t(calls)) {
      std::fprintf(stderr, "round %d is short: %zu echo and %zu command trips\n", r, e.size(), c.size());
      return 1;
    }
    echo_med.push_back(median(e));
    command_med.push_back(median(c));
    std::printf("%-6d %22.1f %22.1f %8.2f\n", r, echo_med.back(), command_med.back(), command_med.back() / echo_med.back());
  }
  double emin = *std::min_element(echo_med.begin(), echo_med.end());
  double cmin = *std::min_element(command_med.begin(), command_med.end());
  double emed = median(echo_med), cmed = median(command_med);
  std::printf("%-22s %10s %10s\n", "", "min us", "median us");
  std::printf("%-22s %10.1f %10.1f\n", "WebKit echo handler", emin, emed);
  std::printf("%-22s %10.1f %10.1f\n", "dispatcher, no-op", cmin, cmed);
  std::printf("ratio (command / echo)  min %.2f  median %.2f   target <= 1.5\n", cmin / emin, cmed / emed);
  std::printf("load average at end: %s\n", load_average().c_str());
  return 0;
}
