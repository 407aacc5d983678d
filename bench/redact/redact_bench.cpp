// The problem report's redactor over a full verbose interface log ring
// (20,000 lines, 4 MiB) in the real web view that shows the interface.
// Run under a display: xvfb-run -a bench_redact
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "src/app/pending_open.h"
#include "src/host/services.h"
#include "tests/src/commands/page_harness.h"

// Runs the page through the harness with the registered host services, takes back one JSON report,
// and prints its timings as best, median and worst. The timing happens in the page; this side only
// parses, sorts and formats, and it ends with 1 if no readable report arrives.
int main() {
  hv::host::ServiceRegistry services;
  hv::host::register_services(services, std::make_shared<hv::app::PendingOpen>(
                                           false, [] {}, [] { return hv::app::PendingOpen::ProcessArgs{}; }));
  auto text = hv::commands::testing::run_page("", services, 300);
  if (!text) {
    std::fprintf(stderr, "no report from the page (is there a display?)\n");
    return 1;
  }
  // With exceptions turned off, malformed JSON yields a discarded value, so that test must come
  // before any key is read.
  auto r = nlohmann::json::parse(*text, nullptr, false);
  if (r.is_discarded() || !r.contains("runs")) {
    std::fprintf(stderr, "unreadable report: %s\n", text->c_str());
    return 1;
  }
  std::vector<double> runs = r["runs"].get<std::vector<double>>();
  // The figures below are read by position, so they need ascending order; with 4 runs, index 4 / 2
  // = 2 gives the upper of the two middle values.
  std::sort(runs.begin(), runs.end());
  std::printf("redactor over %d lines, %.1f MiB, %zu runs after a warm-up; %d replacements\n", r["lines"].get<int>(),
              r["bytes"].get<double>() / (1 << 20), runs.size(), r["replaced"].get<int>());
  std::printf("engine: %s\n", r["engine"].get<std::string>().c_str());
  std::printf("best %.1f ms, median %.1f ms, worst %.1f ms\n", runs.front(), runs[runs.size() / 2], runs.back());
  std::printf("slowest scans, per run:\n");
  for (const auto& st : r["steps"]) std::printf("  %s\n", st.get<std::string>().c_str());
  return 0;
}
