// Release analysis, matching and ranking over 10,000 indexer titles in Latin
// and Cyrillic script.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/catalog/match.h"
#include "src/catalog/releases.h"
#include "src/catalog/text.h"

namespace {

constexpr int kTitles = 10000;

// The titles depend only on the index, so each run measures the same input. Item 1, for example,
// is "Show.Name.S02E02.1080p.BluRay.x265.HDR".
std::vector<hv::feeds::Item> make_items() {
  std::vector<hv::feeds::Item> items;
  items.reserve(kTitles);
  // Each shape must take exactly three integers, since one snprintf call fills them all.
  const char* shapes[] = {"Шоу Имя / Show Name [S0%d-0%d] %dp WEB-DL", "Show.Name.S0%dE0%d.%dp.BluRay.x265.HDR",
                          "[Group] Film Name (20%02d) %d %dp", "Другой фильм %d - часть %d %dp"};
  for (int i = 0; i < kTitles; ++i) {
    char buf[160];
    std::snprintf(buf, sizeof buf, shapes[i % 4], i % 9 + 1, i % 7 + 1, i % 2 ? 1080 : 2160);
    hv::feeds::Item it;
    it.title = buf;
    // 32 letters and 8 digits make 40 characters, the length of a SHA-1 hash in hex, and differ
    // for every item.
    it.info_hash = std::string(32, 'a') + std::to_string(10000000 + i);
    it.seeders = static_cast<std::uint64_t>(i % 300);
    it.size = 1000000ull * static_cast<unsigned>(i);
    items.push_back(std::move(it));
  }
  return items;
}

void BM_AnalyseTitles(benchmark::State& state) {
  auto items = make_items();
  for (auto _ : state) {
    std::size_t n = 0;
    // The result is dereferenced directly, so every shape must yield titles that the analysis
    // accepts. Summing the name counts gives DoNotOptimize a value that depends on each call.
    for (const auto& it : items) n += hv::catalog::release_from_feed_item(it)->names.size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kTitles);
}
BENCHMARK(BM_AnalyseTitles)->Unit(benchmark::kMillisecond);

void BM_MatchAndRank(benchmark::State& state) {
  std::vector<hv::catalog::Candidate> list;
  // Analysis happens before the timed loop, so only rank_candidates is measured.
  for (const auto& it : make_items()) list.push_back(*hv::catalog::release_from_feed_item(it));
  hv::catalog::MatchRequest req;
  req.query_keys = {hv::catalog::match_key("Show Name"), hv::catalog::match_key("Шоу Имя")};
  // Seasons in the titles are i % 9 + 1, so season 3 occurs where i % 9 is 2, as in item 29 with
  // S03E02.
  req.season = 3;
  for (auto _ : state) {
    auto ranked = hv::catalog::rank_candidates({list}, req);
    benchmark::DoNotOptimize(ranked.data());
  }
  state.SetItemsProcessed(state.iterations() * kTitles);
}
BENCHMARK(BM_MatchAndRank)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
