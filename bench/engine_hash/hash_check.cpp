// The full initial hash check of a torrent over data on disk, timed.
// Usage: engine_hash_bench TORRENT DATA_FOLDER
// Prints the bytes checked, seconds, GB/s and the count of good pieces.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "engine/file_ops/file_ops.h"
#include "engine/storage/filesystem.h"

using namespace hv::engine;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TORRENT DATA_FOLDER\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  try {
    auto meta = torrent_file_decode(bytes).meta;
    ManagedTorrentShared shared;
    shared.output_folder = meta.single_file ? std::filesystem::path(argv[2]) : std::filesystem::path(argv[2]) / meta.name;
    shared.options.allow_overwrite = true;
    auto storage = FilesystemStorageFactory().create_and_init(shared, meta);
    FileOps ops(meta, *storage);
    std::atomic<std::uint64_t> progress{0};
    std::atomic<bool> stop{false};
    auto t0 = std::chrono::steady_clock::now();
    auto have = ops.initial_check(progress, stop);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%llu %.3f %.3f %zu/%u\n", static_cast<unsigned long long>(meta.lengths.total_length()), secs,
                static_cast<double>(meta.lengths.total_length()) / secs / 1e9, have.count_ones(),
                meta.lengths.total_pieces());
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.chain().c_str());
    return 1;
  }
  return 0;
}
