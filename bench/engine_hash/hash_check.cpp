// The full initial hash check of a torrent over data on disk, repeated until
// SECONDS of wall-clock time have passed (at least once), as `openssl speed
// -seconds` runs for a fixed time: both then meet the same spell of load.
// Usage: engine_hash_bench TORRENT DATA_FOLDER THREADS SECONDS
// Prints the bytes checked, seconds, GB/s and the fewest good pieces of any
// round over the piece count.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "engine/file_ops/file_ops.h"
#include "engine/storage/filesystem.h"

using namespace hv::engine;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s TORRENT DATA_FOLDER THREADS SECONDS\n", argv[0]);
    return 2;
  }
  const auto threads = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  const double want_s = std::strtod(argv[4], nullptr);
  std::ifstream in(argv[1], std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  try {
    auto meta = torrent_file_decode(bytes).meta;
    ManagedTorrentShared shared;
    shared.output_folder = meta.single_file ? std::filesystem::path(argv[2]) : std::filesystem::path(argv[2]) / meta.name;
    shared.options.allow_overwrite = true;
    auto storage = FilesystemStorageFactory().create_and_init(shared, meta);
    FileOps ops(meta, *storage);
    std::atomic<bool> stop{false};
    std::uint64_t checked = 0;
    std::size_t fewest_good = meta.lengths.total_pieces();
    const auto t0 = std::chrono::steady_clock::now();
    double secs = 0;
    do {
      std::atomic<std::uint64_t> progress{0};
      auto have = ops.initial_check(progress, stop, threads);
      fewest_good = std::min(fewest_good, have.count_ones());
      checked += meta.lengths.total_length();
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } while (secs < want_s);
    std::printf("%llu %.3f %.3f %zu/%u\n", static_cast<unsigned long long>(checked), secs,
                static_cast<double>(checked) / secs / 1e9, fewest_good, meta.lengths.total_pieces());
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.chain().c_str());
    return 1;
  }
  return 0;
}
