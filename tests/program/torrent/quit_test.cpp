// The real program downloading from a rate-limited seeder is killed with
// SIGKILL once a have-bitfield flush has happened, then ended with SIGTERM,
// then by closing its window. After the kill at most the batched flush
// window of correct pieces is unclaimed; after either clean end none that
// it verified is, and each restart starts with every claimed piece.
#include <csignal>
#include <random>
#include <regex>

#include "engine/meta/metainfo.h"
#include "engine/meta/sha1.h"
#include "tests/program/torrent/swarm.h"
#include "tests/support/program_harness.h"

namespace {

using namespace hv::test;
using namespace std::chrono_literals;

constexpr std::uint64_t kPiece = 65536;
constexpr std::uint64_t kFlushWindow = 16ull << 20;

std::optional<fs::path> find_named(const fs::path& under, const std::string& suffix) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(under, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().string().ends_with(suffix)) return it->path();
  return std::nullopt;
}

std::size_t bits_set(const fs::path& bitv) {
  std::ifstream f(bitv, std::ios::binary);
  std::size_t n = 0;
  for (char c; f.get(c);) n += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned char>(c)));
  return n;
}

bool bit(const std::string& bytes, std::size_t i) {
  return i / 8 < bytes.size() && (static_cast<unsigned char>(bytes[i / 8]) >> (7 - i % 8)) & 1;
}

// Pieces whose bytes on disk match their hash, and how many of them the
// bitfield file does not claim.
struct DiskState {
  std::size_t correct = 0, unclaimed = 0, claimed = 0;
};
DiskState disk_state(const hv::engine::TorrentMetadata& meta, const fs::path& data, const fs::path& bitv) {
  DiskState d;
  const std::string bits = read_bytes(bitv);
  std::ifstream f(data, std::ios::binary);
  const std::uint32_t n = meta.lengths.total_pieces();
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint64_t len = meta.lengths.piece_len(i);
    std::string buf(len, '\0');
    f.seekg(static_cast<std::streamoff>(std::uint64_t(i) * kPiece));
    if (!f.read(buf.data(), static_cast<std::streamsize>(len))) f.clear();
    const bool ok = meta.compare_hash(i, hv::engine::sha1(buf)) == hv::engine::HashCompare::Match;
    if (bit(bits, i)) ++d.claimed;
    if (!ok) continue;
    ++d.correct;
    if (!bit(bits, i)) ++d.unclaimed;
  }
  return d;
}

// Zeroes the pieces the bitfield does not claim, so that a correct piece on
// disk afterwards is one the program fetched and verified again.
void wipe_unclaimed(const hv::engine::TorrentMetadata& meta, const fs::path& data, const fs::path& bitv) {
  const std::string bits = read_bytes(bitv);
  std::fstream f(data, std::ios::binary | std::ios::in | std::ios::out);
  const auto size = fs::file_size(data);
  for (std::uint32_t i = 0; i < meta.lengths.total_pieces(); ++i) {
    const std::uint64_t at = std::uint64_t(i) * kPiece;
    if (bit(bits, i) || at >= size) continue;
    const std::string zeros(std::min<std::uint64_t>(meta.lengths.piece_len(i), size - at), '\0');
    f.seekp(static_cast<std::streamoff>(at));
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
}

// "have 12.31 MiB" of the last initial check in the log, in bytes.
std::optional<double> have_bytes_at_start(const fs::path& log) {
  const std::string text = read_bytes(log);
  static const std::regex re(R"(Initial check results: have ([0-9.]+) (bytes|KiB|MiB|GiB))");
  std::optional<double> last;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    const std::string unit = (*it)[2];
    const double k = unit == "bytes" ? 1 : unit == "KiB" ? 1024.0 : unit == "MiB" ? 1048576.0 : 1073741824.0;
    last = std::stod((*it)[1]) * k;
  }
  return last;
}

}  // namespace

TEST(TorrentProgram, ProgressSurvivesKillTerminateAndClose) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (xvfb-run)";
  TempDir t, source;
  const fs::path payload = source.path() / "payload.bin";
  {
    std::ofstream f(payload, std::ios::binary);
    std::mt19937_64 g(7);
    for (std::uint64_t i = 0; i < (40ull << 20) / 8; ++i) {
      const auto v = g();
      f.write(reinterpret_cast<const char*>(&v), 8);
    }
  }
  FileSwarm swarm(payload, 2 << 20);  // 20 s for the whole file
  ASSERT_TRUE(swarm.ready()) << "the tracker never handed out the seeder";
  const auto meta = hv::engine::torrent_file_decode(swarm.torrent_bytes()).meta;
  ASSERT_EQ(meta.piece_length, kPiece);
  const json prefs = {{"seeding", false}, {"portForward", false}, {"encryption", "on"}, {"proxy", ""},
                      {"route", {{"kind", "auto"}}}};
  const json which = {{"infoHash", swarm.info_hash()}, {"index", 0}};
  const json steps = {{"steps", json::array({
                          {{"calls", json::array({{{"cmd", "torrent_add"},
                                                   {"args", {{"source", swarm.magnet()}, {"prefs", prefs}}}}})}},
                          {{"calls", json::array({{{"cmd", "torrent_prefetch"}, {"args", which}}})}},
                      })}};
  const fs::path calls = t.path() / "calls.json";
  std::ofstream(calls) << steps.dump();
  const fs::path report = t.path() / "report.jsonl";
  Env env = program_env(t.path(), report);
  env["HV_TEST_INVOKE"] = calls.string();
  env["HV_TORRENT_LOOPBACK"] = "1";
  env["HV_UPDATE_ENDPOINT"] = "http://127.0.0.1:9/latest.json";

  std::optional<fs::path> bitv, data;
  auto located = [&] {
    if (!bitv) bitv = find_named(t.path(), swarm.info_hash() + ".bitv");
    if (!data) data = find_named(t.path(), "/" + meta.name);
    return bitv && data;
  };
  enum class End { Kill, Terminate, Close };
  std::size_t claimed_before = 0;
  for (End end : {End::Kill, End::Terminate, End::Close}) {
    const char* name = end == End::Kill ? "kill" : end == End::Terminate ? "terminate" : "close";
    SCOPED_TRACE(name);
    const fs::path log = t.path() / (std::string(name) + ".log");
    fs::remove(report);
    if (end != End::Kill) wipe_unclaimed(meta, *data, *bitv);
    Proc run({program().string()}, env, log);
    ASSERT_TRUE(eventually(located, 120s, every(100ms))) << read_bytes(log) << "\nreport:\n" << read_bytes(report);
    if (end != End::Kill) {
      // The restart began with every piece claimed before it.
      ASSERT_TRUE(eventually([&] { return have_bytes_at_start(log).has_value(); }, 60s, every(100ms))) << read_bytes(log);
      EXPECT_GE(*have_bytes_at_start(log) + kPiece, double(claimed_before * kPiece)) << read_bytes(log);
    }
    // Past the first batched flush for the kill; some new pieces otherwise.
    const std::size_t want = end == End::Kill ? 1 : claimed_before + 16;
    ASSERT_TRUE(eventually([&] {
      return end == End::Kill ? bits_set(*bitv) >= want : disk_state(meta, *data, *bitv).correct >= want;
    }, 120s, every(50ms))) << read_bytes(log);
    if (end == End::Kill) {
      ::kill(run.pid, SIGKILL);
    } else if (end == End::Terminate) {
      ::kill(run.pid, SIGTERM);
    } else {
      EXPECT_TRUE(close_main_window(run.pid, 30s)) << "no window of the program";
    }
    ASSERT_TRUE(run.wait_exit(60s)) << read_bytes(log) << run.stacks();
    if (end != End::Kill) {
      ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
      EXPECT_EQ(WEXITSTATUS(run.status), 0);
    }
    const DiskState d = disk_state(meta, *data, *bitv);
    ASSERT_LT(d.correct, meta.lengths.total_pieces()) << "finished before the end: the seeder is too fast";
    if (end == End::Kill)
      EXPECT_LE(d.unclaimed * kPiece, kFlushWindow) << d.unclaimed << " correct pieces unclaimed of " << d.correct;
    else
      EXPECT_LE(d.unclaimed, 1u) << d.unclaimed << " correct pieces unclaimed of " << d.correct;
    claimed_before = d.claimed;
  }
}
