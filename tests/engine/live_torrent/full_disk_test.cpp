// A download folder that fills up: the torrent stops with its error, named
// as a full disk, and keeps what it verified, in its stats and its stored
// bitfield; with room again it starts over and finishes. The folder is a
// small tmpfs mounted in a mount namespace of the test's own, in a fresh
// process (a fork of this one would lack the engine's pool threads).
#include <sys/mount.h>

#include "engine/bitv/bitv.h"
#include "tests/engine/live_torrent/support.h"

namespace hv::engine::test {
namespace {

std::size_t ones(const std::string& bytes) {
  std::size_t n = 0;
  for (unsigned char c : bytes) n += static_cast<std::size_t>(__builtin_popcount(c));
  return n;
}

// The scenario, in a process of its own that `unshare -m` started (the
// test below): mounts the tmpfs, downloads, and writes what went wrong,
// nothing when all went right, to DIR/result.txt.
std::string full_disk_scenario(const fs::path& dir) {
  const std::uint32_t plen = 65536;
  const std::uint64_t size = 4u << 20;
  const fs::path folder = dir / "out", store = dir / "store";
  fs::create_directories(folder);
  fs::create_directories(store);
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0)
    return "SKIP: cannot mount a tmpfs";
  PipedChild seeder({"/usr/bin/python3", peer_script(), "seed", dir.string()});
  const auto port = wait_port_file(dir / "port.txt");
  if (!port) return "the seeder did not start";
  std::ostringstream fail;
  Engine engine;
  auto factory = std::make_shared<FolderBitVFactory>(store, engine.core()->runner);
  engine.core()->bitv_factory = factory;
  ManagedTorrentOptions o;
  o.allow_overwrite = true;  // as the service adds: a restart opens the files it wrote
  auto t = engine.add(dir / "t.torrent", folder, false, 1, o);
  UnboundedSender<PeerAddr> keep;
  t->start(peers_of({loopback(port)}, &keep), false);
  if (!wait_for([&] { return t->stats().state == TorrentStatsState::Error; }, 120s))
    return "no error state; state " + std::string(torrent_stats_state_display(t->stats().state));
  const auto s = t->stats();
  if (s.error_kind != "disk_full") fail << "error kind " << s.error_kind.value_or("none") << "; ";
  if (!s.error || s.error->find("No space left on device") == std::string::npos)
    fail << "error text: " << s.error.value_or("none") << "; ";
  if (s.progress_bytes == 0 || s.progress_bytes >= size) fail << "progress " << s.progress_bytes << "; ";
  if (s.total_bytes != size) fail << "total " << s.total_bytes << "; ";
  if (s.file_progress.size() != 1 || s.file_progress[0] != s.progress_bytes) fail << "file progress; ";
  // The stored bitfield claims what was verified, and the data is there.
  const fs::path bitv = factory->path_for(t->info_hash());
  wait_for([&] { return ones(read_all(bitv)) * plen >= s.progress_bytes; }, 10s);
  const std::string bits = read_all(bitv), ours = read_all(folder / "film.bin"), theirs = read_all(dir / "film.bin");
  if (ones(bits) * plen != s.progress_bytes) fail << "stored " << ones(bits) << " pieces; ";
  for (std::size_t p = 0; p < size / plen && p / 8 < bits.size(); ++p) {
    if (!((static_cast<unsigned char>(bits[p / 8]) >> (7 - p % 8)) & 1)) continue;
    if (ours.compare(p * plen, plen, theirs, p * plen, plen) != 0) fail << "piece " << p << " differs; ";
  }
  // With room again, a start checks the data and finishes the download.
  if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT, "size=16m") != 0) return fail.str() + "cannot grow the tmpfs";
  t->start(peers_of({loopback(port)}, &keep), false);
  if (!wait_finished(*t))
    fail << "not finished after the restart: " << t->state_name() << "; ";
  else if (read_all(folder / "film.bin") != theirs)
    fail << "the download differs; ";
  return fail.str();
}

TEST(FullDisk, Scenario) {
  const char* dir = std::getenv("HV_FULL_DISK_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the child of TorrentStopsWithItsErrorAndKeepsWhatItVerified";
  std::string out;
  try {
    out = full_disk_scenario(dir);
  } catch (const std::exception& e) {
    out = std::string("the scenario threw: ") + e.what();
  }
  std::ofstream(fs::path(dir) / "result.tmp") << out;
  fs::rename(fs::path(dir) / "result.tmp", fs::path(dir) / "result.txt");
}

TEST(FullDisk, TorrentStopsWithItsErrorAndKeepsWhatItVerified) {
  TempDir dir;
  ASSERT_EQ(make_torrent(dir.path(), 65536, "film.bin", {4u << 20}).size(), 40u);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  hv::test::ChildProcess child({"unshare", "-m", self, "--gtest_filter=FullDisk.Scenario"},
                               {{"HV_FULL_DISK_DIR", dir.path().string()},
                                {"HV_TEST_SOURCE_DIR", std::getenv("HV_TEST_SOURCE_DIR")}});
  ASSERT_TRUE(child.started());
  const fs::path result = dir.path() / "result.txt";
  ASSERT_TRUE(wait_for([&] { return fs::exists(result); }, 280s)) << "the scenario did not end";
  const std::string out = read_all(result);
  if (out.rfind("SKIP:", 0) == 0) GTEST_SKIP() << out;
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace hv::engine::test
