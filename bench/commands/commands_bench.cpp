// Round trip of a no-op command from the page to the dispatcher and back,
// beside a bare WebKit script-message echo in the same page and run. The page
// makes each kind of call one after the other, so the time between two
// arrivals on the native side is one full round trip; the page's clock is too
// coarse for single calls. Run under a display: xvfb-run -a bench_commands [calls]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "src/app/pending_open.h"
#include "src/host/services.h"
#include "tests/src/commands/page_harness.h"

namespace {

using hv::commands::testing::Arrivals;

void print(const char* label, const std::vector<std::chrono::steady_clock::time_point>& at, std::size_t skip) {
  std::vector<double> us;
  for (std::size_t i = skip + 1; i < at.size(); ++i)
    us.push_back(std::chrono::duration<double, std::micro>(at[i] - at[i - 1]).count());
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  std::printf("%-28s %8zu %12.1f %12.1f %12.1f\n", label, us.size(), us[us.size() / 2],
              us[std::min(us.size() - 1, us.size() * 99 / 100)], sum / us.size());
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int warmup = 500;  // the page's own warm-up calls of each kind
  hv::host::ServiceRegistry services;
  hv::host::register_services(services, std::make_shared<hv::app::PendingOpen>(
                                           false, [] {}, [] { return hv::app::PendingOpen::ProcessArgs{}; }));
  Arrivals arrivals{"now_playing_start", {}, {}};
  auto text = hv::commands::testing::run_page("?bench=" + std::to_string(calls), services, 600, &arrivals);
  if (!text) {
    std::fprintf(stderr, "no report from the page (is there a display?)\n");
    return 1;
  }
  std::printf("round trip page -> native -> page, %d calls each after %d warm-up calls\n", calls, warmup);
  std::printf("%-28s %8s %12s %12s %12s\n", "", "trips", "median us", "p99 us", "mean us");
  // The echo series: its warm-up calls, then the measured ones.
  std::vector<std::chrono::steady_clock::time_point> echo(arrivals.echo.begin() + std::min<std::size_t>(warmup, arrivals.echo.size()), arrivals.echo.end());
  print("WebKit echo handler", echo, 0);
  print("dispatcher, no-op command", arrivals.command, warmup);
  return 0;
}
