// Reading 10,000 indexer rows from JSON text into IndexerRow with our JSON
// layer, beside nlohmann parsing the same text and extracting the same rows
// by the same rules (every member defaults, a member of the wrong type drops
// the row, so does a row without a magnet); and writing the rows beside
// nlohmann's dump of the same value. The two sides alternate round by round,
// the first of each pair switching every round; each pass is timed by the
// CPU time of its thread.
// Usage: hv_json_bench [ROUNDS]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "bench/support/figures.h"
#include "src/records/catalog.h"

namespace {

using hv::records::IndexerRow;

// Generates fixed rows, writes them once to JSON text, and measures reading and writing them
// through two libraries. Before timing, main reads the text back through both readers and stops if
// any row differs, so the figures compare equal work. Each round then runs both sides on the same
// rows, text and nlohmann value, and adds one CPU time per pass to that pass's list. The take,
// member and take_row helpers do for nlohmann what IndexerReply does on the other side.
constexpr std::size_t kRows = 10000;

std::vector<IndexerRow> make_rows() {
  std::vector<IndexerRow> rows;
  rows.reserve(kRows);
  for (std::size_t k = 0; k < kRows; ++k) {
    const int i = static_cast<int>(k);
    IndexerRow r;
    // The quotes and non-ASCII UTF-8 here, like the tab in name, make both sides handle escapes
    // and multi-byte text instead of plain ASCII alone.
    r.title = "Some.Show.S0" + std::to_string(i % 9 + 1) + ".2160p.WEB-DL.\xd0\x9f\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80 \"" +
              std::to_string(i) + "\"";
    r.url = "https://indexer.example/t/" + std::to_string(i);
    r.tracker = "tracker-" + std::to_string(i % 7);
    // The unsigned 64-bit factor keeps the product from overflowing: i = 49 gives 49000000049,
    // more than 32 bits hold.
    r.size = 1000000000ull * static_cast<unsigned>(i % 50) + static_cast<unsigned>(i);
    r.sid = i % 300;
    // Runs through 0, -1 and -2, so the readers meet negative integers too.
    r.pir = -(i % 3);
    // One hex digit repeated 40 times, so i = 17 gives forty 1s. It must not be empty, since a row
    // without a magnet is dropped and the read-back check would fail.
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

// Builds the value for the dump pass only; the text that both readers parse comes from
// to_json_text. The keys follow the JSON names, so create_time goes under createTime, as in
// take_row.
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

// ---- the reference: nlohmann's value, then the rows taken out of it ----

using J = nlohmann::json;

// Accepts an integer only if it fits I, and leaves out unchanged otherwise. nlohmann stores parsed
// non-negative numbers as unsigned, so 2160 takes the first branch and -2 the second; for int32,
// 3000000000 fails the first range test. Fractions and non-numbers fall through to false.
template <class I>
bool take_int(const J& v, I& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
    out = static_cast<I>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // Split at compile time because comparing a signed value with an unsigned type's limits would
    // convert a negative to a huge positive number.
    if constexpr (std::is_signed_v<I>) {
      if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max()) return false;
    } else {
      if (i < 0) return false;
    }
    out = static_cast<I>(i);
    return true;
  }
  return false;
}

bool take(const J& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}
bool take(const J& v, std::uint64_t& out) { return take_int(v, out); }
bool take(const J& v, std::int64_t& out) { return take_int(v, out); }
bool take(const J& v, std::int32_t& out) { return take_int(v, out); }
// The scalar overloads must stay above this template: its inner take call finds them by ordinary
// lookup at this point, since argument-dependent lookup does not search this namespace. One bad
// element fails the whole list and may leave out half filled, which is harmless as the caller
// discards the row.
template <class T>
bool take(const J& v, std::vector<T>& out) {
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    if (!take(e, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

// A missing key counts as success and leaves the default in place, while a key that is present
// with null or another wrong type fails.
template <class T>
bool member(const J& o, const char* key, T& out) {
  const auto it = o.find(key);
  return it == o.end() || take(*it, out);
}

// The object test comes first because find on any other kind of value returns end(), which would
// make each member look merely absent. The chain stops at the first member that fails.
bool take_row(const J& o, IndexerRow& r) {
  return o.is_object() && member(o, "title", r.title) && member(o, "url", r.url) &&
         member(o, "tracker", r.tracker) && member(o, "size", r.size) && member(o, "sid", r.sid) &&
         member(o, "pir", r.pir) && member(o, "magnet", r.magnet) && member(o, "name", r.name) &&
         member(o, "originalname", r.originalname) && member(o, "relased", r.relased) &&
         member(o, "videotype", r.videotype) && member(o, "quality", r.quality) &&
         member(o, "voices", r.voices) && member(o, "seasons", r.seasons) &&
         member(o, "createTime", r.create_time);
}

std::vector<IndexerRow> read_nlohmann(const std::string& text) {
  const J doc = J::parse(text);
  std::vector<IndexerRow> out;
  if (!doc.is_array()) return out;
  for (const auto& e : doc) {
    // A fresh row for each element, so members filled before a failure cannot leak into the next
    // one.
    IndexerRow r;
    if (!take_row(e, r) || r.magnet.empty()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// Pulls rows one at a time until the reply yields none; filtering out unusable rows is left to
// that call, whereas read_nlohmann does it in its own loop.
std::vector<IndexerRow> read_ours(const std::string& text) {
  auto reply = hv::records::IndexerReply::parse(text);
  std::vector<IndexerRow> out;
  while (auto r = reply->next_usable_indexer_row()) out.push_back(std::move(*r));
  return out;
}

// Seconds and nanoseconds are joined into milliseconds: 2 s and 500000000 ns give 2500. Only the
// calling thread is counted, so work handed to another thread would not show up.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The thread's CPU time across f: on a busy machine the time the thread
// waits for a core is left out, which wall-clock time would count.
template <class F>
double ms(F&& f) {
  const double t0 = thread_cpu_ms();
  f();
  return thread_cpu_ms() - t0;
}

// Must cover every member that is written, or a reader could lose one and still pass the check in
// main. Lists compare in order.
bool same(const IndexerRow& a, const IndexerRow& b) {
  return a.title == b.title && a.url == b.url && a.tracker == b.tracker && a.size == b.size && a.sid == b.sid &&
         a.pir == b.pir && a.magnet == b.magnet && a.name == b.name && a.originalname == b.originalname &&
         a.relased == b.relased && a.videotype == b.videotype && a.quality == b.quality && a.voices == b.voices &&
         a.seasons == b.seasons && a.create_time == b.create_time;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
  const auto rows = make_rows();
  const J value = to_value(rows);
  const std::string text = hv::json::to_json_text(rows);
  {
    // Both sides must read back exactly the rows written.
    const auto a = read_ours(text), b = read_nlohmann(text);
    // The sizes are tested first so that the indexing in the loop below stays in range.
    bool ok = a.size() == kRows && b.size() == kRows;
    for (std::size_t i = 0; ok && i < kRows; ++i) ok = same(a[i], rows[i]) && same(b[i], rows[i]);
    if (!ok) {
      std::fprintf(stderr, "the rows read back differ from those written\n");
      return 1;
    }
  }
  std::printf("load average at start: %s\n", hv::bench::load_average().c_str());
  std::vector<double> read_ours_ms, read_ref_ms, parse_ms, write_ours_ms, write_ref_ms;
  // Adding up result sizes and printing from the sum keeps the compiler from discarding the timed
  // work.
  std::size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto ours = [&] {
      // The temporary result is destroyed inside the timed lambda, so freeing the rows counts as
      // part of the pass; the same holds for the other passes.
      read_ours_ms.push_back(ms([&] { sink += read_ours(text).size(); }));
      write_ours_ms.push_back(ms([&] { sink += hv::json::to_json_text(rows).size(); }));
    };
    auto ref = [&] {
      read_ref_ms.push_back(ms([&] { sink += read_nlohmann(text).size(); }));
      parse_ms.push_back(ms([&] { sink += J::parse(text).size(); }));
      write_ref_ms.push_back(ms([&] { sink += value.dump().size(); }));
    };
    // Even rounds start with our side and odd ones with the reference, so neither always runs on
    // caches and heap left by the other.
    if (r % 2) {
      ref();
      ours();
    } else {
      ours();
      ref();
    }
  }
  std::printf("%zu indexer rows, %zu bytes of text, CPU ms per pass, %d rounds alternating (sink %zu)\n", kRows,
              text.size(), rounds, sink % 10);
  std::printf("ref: nlohmann parse and the same rows taken out by the same rules; parse only and dump for scale\n");
  hv::bench::print_header();
  hv::bench::print_row("read into rows vs nlohmann+rows", read_ours_ms, read_ref_ms, "<= 1.0");
  // Here the reference does less work, as it only parses and takes no rows out.
  hv::bench::print_row("read into rows vs nlohmann parse", read_ours_ms, parse_ms);
  hv::bench::print_row("write vs nlohmann dump", write_ours_ms, write_ref_ms);
  std::printf("load average at end: %s\n", hv::bench::load_average().c_str());
  return 0;
}
