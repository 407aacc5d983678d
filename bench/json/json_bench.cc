// Writing and reading 10,000 indexer rows with our JSON layer against
// nlohmann's own dump and parse of the same data; prints the time ratios.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "bench/support/figures.h"
#include "src/records/catalog.h"

namespace {

using hv::records::IndexerRow;

constexpr int kRows = 10000;

std::vector<IndexerRow> make_rows() {
  std::vector<IndexerRow> rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    IndexerRow r;
    r.title = "Some.Show.S0" + std::to_string(i % 9 + 1) + ".2160p.WEB-DL.\xd0\x9f\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80 \"" +
              std::to_string(i) + "\"";
    r.url = "https://indexer.example/t/" + std::to_string(i);
    r.tracker = "tracker-" + std::to_string(i % 7);
    r.size = 1000000000ull * (i % 50) + static_cast<unsigned>(i);
    r.sid = i % 300;
    r.pir = -(i % 3);
    r.magnet = "magnet:?xt=urn:btih:" + std::string(40, "0123456789abcdef"[i % 16]);
    r.name = "Name\t" + std::to_string(i);
    r.originalname = "Original/Name";
    r.relased = 1990 + i % 35;
    r.videotype = i % 2 ? "hdr" : "sdr";
    r.quality = i % 2 ? 2160 : 1080;
    r.voices = {"Voice A", "Voice B"};
    r.seasons = {1, 2, i % 10};
    r.create_time = "2024-01-01 00:00:00";
    rows.push_back(std::move(r));
  }
  return rows;
}

nlohmann::json to_value(const std::vector<IndexerRow>& rows) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& r : rows) {
    a.push_back({{"title", r.title},     {"url", r.url},
                 {"tracker", r.tracker}, {"size", r.size},
                 {"sid", r.sid},         {"pir", r.pir},
                 {"magnet", r.magnet},   {"name", r.name},
                 {"originalname", r.originalname}, {"relased", r.relased},
                 {"videotype", r.videotype},       {"quality", r.quality},
                 {"voices", r.voices},   {"seasons", r.seasons},
                 {"createTime", r.create_time}});
  }
  return a;
}

const std::vector<IndexerRow>& rows() {
  static const auto r = make_rows();
  return r;
}
const nlohmann::json& value() {
  static const auto v = to_value(rows());
  return v;
}
const std::string& text() {
  static const auto t = hv::json::to_json_text(rows());
  return t;
}

void BM_Write_Ours(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(hv::json::to_json_text(rows()));
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(text().size()));
}

void BM_Write_Nlohmann(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(value().dump());
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(text().size()));
}

// Ours reads all the way into rows; nlohmann only builds its value.
void BM_Read_Ours(benchmark::State& st) {
  for (auto _ : st) {
    auto reply = hv::records::IndexerReply::parse(text());
    std::vector<IndexerRow> out;
    while (auto r = reply->next_usable_indexer_row()) out.push_back(std::move(*r));
    if (out.size() != kRows) st.SkipWithError("rows lost");
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(text().size()));
}

void BM_Read_Nlohmann(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::json::parse(text()));
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(text().size()));
}

BENCHMARK(BM_Write_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_Nlohmann)->Unit(benchmark::kMillisecond);

// Remembers the time per iteration of each run for the ratio lines.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        times[r.run_name.function_name].push_back(1e3 * r.real_accumulated_time / static_cast<double>(r.iterations));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> times;  // ms per iteration of each repetition
};

}  // namespace

int main(int argc, char** argv) {
  // Five repetitions unless asked otherwise, for the minimum and median.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  bool asked = false;
  for (int i = 1; i < argc; ++i) asked = asked || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!asked) args.push_back(reps.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("%d rows, ms per pass; ours reads all the way into rows, nlohmann only builds its value\n", kRows);
  hv::bench::print_header();
  auto row = [&](const char* what, const char* ours, const char* theirs) {
    auto a = rep.times.find(ours), b = rep.times.find(theirs);
    if (a == rep.times.end() || b == rep.times.end()) return;
    hv::bench::print_row(what, a->second, b->second);
  };
  row("write vs nlohmann dump", "BM_Write_Ours", "BM_Write_Nlohmann");
  row("read vs nlohmann parse", "BM_Read_Ours", "BM_Read_Nlohmann");
  benchmark::Shutdown();
  return 0;
}
