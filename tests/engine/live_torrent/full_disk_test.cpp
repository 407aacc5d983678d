// A download folder that fills up: the torrent stops with its error, named
// as a full disk, and keeps what it verified, in its stats and its stored
// bitfield; with room again it starts over and finishes. The folder is a
// small tmpfs mounted in a mount namespace of the test's own.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "engine/bitv/bitv.h"
#include "tests/engine/live_torrent/support.h"

namespace hv::engine::test {
namespace {

// Runs `scenario` in a forked child with a mount namespace of its own and
// answers what it returned ("SKIP: ..." when no namespace can be made).
std::string in_own_mount_namespace(const std::function<std::string()>& scenario) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      out = "SKIP: cannot make a mount namespace";
    else
      try {
        out = scenario();
      } catch (const std::exception& e) {
        out = std::string("scenario threw: ") + e.what();
      }
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) return "scenario died, status " + std::to_string(st);
  return out;
}

std::size_t ones(const std::string& bytes) {
  std::size_t n = 0;
  for (unsigned char c : bytes) n += static_cast<std::size_t>(__builtin_popcount(c));
  return n;
}

TEST(FullDisk, TorrentStopsWithItsErrorAndKeepsWhatItVerified) {
  TempDir dir;
  const std::uint32_t plen = 65536;
  const std::uint64_t size = 4u << 20;
  ASSERT_EQ(make_torrent(dir.path(), plen, "film.bin", {size}).size(), 40u);
  const std::string out = in_own_mount_namespace([&]() -> std::string {
    const fs::path folder = dir.path() / "out", store = dir.path() / "store";
    fs::create_directories(folder);
    fs::create_directories(store);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) return "SKIP: cannot mount a tmpfs";
    PipedChild seeder({"/usr/bin/python3", peer_script(), "seed", dir.path().string()});
    const auto port = wait_port_file(dir.path() / "port.txt");
    if (!port) return "the seeder did not start";
    std::ostringstream fail;
    {
      Engine engine;
      auto factory = std::make_shared<FolderBitVFactory>(store, engine.core()->runner);
      engine.core()->bitv_factory = factory;
      ManagedTorrentOptions o;
      o.allow_overwrite = true;  // as the service adds: a restart opens the files it wrote
      auto t = engine.add(dir.path() / "t.torrent", folder, false, 1, o);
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
      const std::string bits = read_all(bitv), ours = read_all(folder / "film.bin"),
                        theirs = read_all(dir.path() / "film.bin");
      if (ones(bits) * plen != s.progress_bytes) fail << "stored " << ones(bits) << " pieces; ";
      for (std::size_t p = 0; p < size / plen; ++p) {
        if (!((static_cast<unsigned char>(bits[p / 8]) >> (7 - p % 8)) & 1)) continue;
        if (ours.compare(p * plen, plen, theirs, p * plen, plen) != 0) fail << "piece " << p << " differs; ";
      }
      // With room again, a start checks the data and finishes the download.
      if (mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT, "size=16m") != 0) return "cannot grow the tmpfs";
      try {
        t->start(peers_of({loopback(port)}, &keep), false);
      } catch (const std::exception& e) {
        return fail.str() + "restart: " + e.what();
      }
      if (!wait_finished(*t)) fail << "not finished after the restart: " << t->state_name() << "; ";
      else if (read_all(folder / "film.bin") != theirs) fail << "the download differs; ";
    }
    umount2(folder.c_str(), MNT_DETACH);
    return fail.str();
  });
  if (out.rfind("SKIP:", 0) == 0) GTEST_SKIP() << out;
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace hv::engine::test
