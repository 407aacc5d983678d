// Downloads on loopback from real seeders (python3-libtorrent and aria2c)
// and uploads to aria2c, compared byte for byte.
#include "tests/engine/live_torrent/support.h"

namespace hv::engine::test {
namespace {

// Each test builds a torrent and its data in a temporary directory, pairs the engine with another
// client, waits for the transfer and compares the two file trees. The parameterised tests
// download: the client seeds from that directory and the engine, given the seeder's port, writes
// to `out`. The upload test reverses this: the engine first finishes on data it already has, and
// only then gets the client's address.
struct Case {
  const char* name;
  std::uint32_t piece_len;
  // One length per file. In "large", 2 * 4194304 + 300000 bytes make three pieces, the last
  // holding 300000.
  std::vector<std::uint64_t> sizes;
};

// Single and multi-file, short last pieces, 16 KiB to 4 MiB pieces.
const Case kCases[] = {
    {"single", 16384, {16384 * 37 + 1234}},
    {"multi", 32768, {100000, 1, 70000, 16384 * 3}},
    {"large", 4 << 20, {(4u << 20) * 2 + 300000}},
};

class Download : public ::testing::TestWithParam<Case> {};

std::shared_ptr<const TorrentMetadata> meta_of(const fs::path& f) {
  return std::make_shared<TorrentMetadata>(torrent_file_decode(read_all(f)).meta);
}

TEST_P(Download, FromLibtorrentSeeder) {
  const Case& c = GetParam();
  TempDir dir;
  // The info hash comes back as 40 hex digits, a SHA-1.
  ASSERT_EQ(make_torrent(dir.path(), c.piece_len, c.name, c.sizes).size(), 40u);
  PipedChild seeder({"/usr/bin/python3", peer_script(), "seed", dir.path().string()});
  const auto port = wait_port_file(dir.path() / "port.txt");
  ASSERT_NE(port, 0);
  const auto meta = meta_of(dir.path() / "t.torrent");
  Engine engine;
  fs::create_directories(dir.path() / "out");
  auto t = engine.add(dir.path() / "t.torrent", dir.path() / "out");
  UnboundedSender<PeerAddr> keep;
  t->start(peers_of({loopback(port)}, &keep), false);
  ASSERT_TRUE(wait_finished(*t)) << t->state_name();
  expect_same_files(*meta, data_root(*meta, dir.path()), dir.path() / "out");
  const auto s = t->stats();
  EXPECT_EQ(s.progress_bytes, meta->lengths.total_length());
  ASSERT_TRUE(s.live);
  EXPECT_EQ(s.live->counters.verified_pieces, meta->lengths.total_pieces());
}

TEST_P(Download, FromAria2Seeder) {
  const Case& c = GetParam();
  TempDir dir;
  ASSERT_EQ(make_torrent(dir.path(), c.piece_len, c.name, c.sizes).size(), 40u);
  const auto port = free_port();
  // With --check-integrity aria2c hashes the files already in --dir and so starts as a seeder;
  // ratio 0.0 keeps it seeding however much it has sent. DHT, local discovery and peer exchange
  // are off, so peers come only from the address given below.
  PipedChild seeder({"/usr/bin/aria2c", "--seed-ratio=0.0", "--check-integrity=true", "--enable-dht=false",
                "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                "--listen-port=" + std::to_string(port), "--quiet=true", "--dir=" + dir.path().string(),
                (dir.path() / "t.torrent").string()});
  ASSERT_TRUE(seeder.started());
  const auto meta = meta_of(dir.path() / "t.torrent");
  Engine engine;
  fs::create_directories(dir.path() / "out");
  auto t = engine.add(dir.path() / "t.torrent", dir.path() / "out");
  // aria2c listens once it has checked its data.
  ASSERT_TRUE(wait_for_listener(port));
  UnboundedSender<PeerAddr> keep;
  t->start(peers_of({loopback(port)}, &keep), false);
  ASSERT_TRUE(wait_finished(*t)) << t->state_name();
  expect_same_files(*meta, data_root(*meta, dir.path()), dir.path() / "out");
}

INSTANTIATE_TEST_SUITE_P(Torrents, Download, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// aria2c downloads a complete torrent from us: we dial its listening port.
TEST(Upload, Aria2DownloadsFromUs) {
  TempDir dir;
  ASSERT_EQ(make_torrent(dir.path(), 32768, "multi", {200000, 5, 65536}).size(), 40u);
  const auto meta = meta_of(dir.path() / "t.torrent");
  Engine engine;
  ManagedTorrentOptions opts;
  opts.allow_overwrite = true;
  auto t = engine.add(dir.path() / "t.torrent", data_root(*meta, dir.path()), false, 1, opts);
  UnboundedSender<PeerAddr> keep;
  // The peer list starts empty, so the torrent can finish only by checking the files already in
  // its folder.
  t->start(peers_of({}, &keep), false);
  ASSERT_TRUE(wait_finished(*t, 60s)) << t->state_name();
  fs::create_directories(dir.path() / "fetch");
  const auto port = free_port();
  PipedChild aria({"/usr/bin/aria2c", "--seed-time=0", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
              "--enable-peer-exchange=false", "--listen-port=" + std::to_string(port), "--quiet=true",
              "--dir=" + (dir.path() / "fetch").string(), (dir.path() / "t.torrent").string()});
  ASSERT_TRUE(aria.started());
  ASSERT_TRUE(wait_for_listener(port));
  // The channel behind the peer list is still open, so an address sent now reaches the running
  // torrent. It waits until aria2c listens, or the dial could be refused.
  keep.send(loopback(port));
  const auto root = data_root(*meta, dir.path() / "fetch");
  auto complete = [&] {
    for (const auto& f : meta->files) {
      std::error_code ec;
      // The error_code overload keeps a file that does not exist yet from throwing; the poll just
      // tries again.
      if (fs::file_size(root / f.relative_path(), ec) != f.length || ec) return false;
      // Full size is not enough: a file can reach its length before all its data is in. aria2c
      // keeps a .aria2 control file until the download is complete.
      if (fs::exists(root.string() + ".aria2") || fs::exists((dir.path() / "fetch" / (meta->name + ".aria2")))) return false;
    }
    return true;
  };
  ASSERT_TRUE(wait_for(complete, 90s));
  expect_same_files(*meta, data_root(*meta, dir.path()), root);
  EXPECT_GT(t->stats().uploaded_bytes, 0u);
}

}  // namespace
}  // namespace hv::engine::test
