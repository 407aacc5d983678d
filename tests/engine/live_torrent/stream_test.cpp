// File streams: reads that wait for their piece, seeks, the windows that
// steer the download, and a stream in the middle of a torrent that is
// still downloading from a real seeder.
#include "tests/engine/live_torrent/support.h"

namespace hv::engine::test {
namespace {

std::string read_some(Engine& e, FileStream& s, std::size_t n) {
  std::string out;
  while (out.size() < n) {
    std::vector<std::uint8_t> buf(n - out.size());
    auto got = e.run(s.read(buf));
    if (got == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), got);
  }
  return out;
}

std::string seek_error(FileStream& s, SeekFrom from, std::int64_t off) {
  try {
    s.seek(from, off);
    return "ok";
  } catch (const FileStreamError& e) {
    return std::string(e.kind() == FileStreamError::Kind::InvalidInput ? "invalid-input: " : "other: ") + e.what();
  }
}

class LocalStreams : public ::testing::Test {
 public:
  // Paused, with everything on disk but the files named in `missing`.
  std::shared_ptr<ManagedTorrent> paused(const std::vector<std::uint64_t>& sizes, std::uint32_t plen,
                                         std::vector<int> missing = {}) {
    data = make_local_torrent(dir.path(), "t", sizes, plen, true);
    for (int m : missing) fs::remove(sizes.size() == 1 ? dir.path() / "t" : dir.path() / "t" / ("f" + std::to_string(m)));
    ManagedTorrentOptions o;
    o.allow_overwrite = true;
    auto t = engine.add(dir.path() / "t.torrent", sizes.size() == 1 ? dir.path() : dir.path() / "t", false, 1, o);
    t->start(std::nullopt, true);
    engine.run(t->wait_until_initialized());
    return t;
  }
  TempDir dir;
  Engine engine;
  std::vector<std::string> data;
};

TEST_F(LocalStreams, ReadsStopAtPieceEndsAndSeeksFollowTheRules) {
  auto t = paused({16000, 70000, 0}, 16384);
  auto s = FileStream::create(t, 1);
  std::vector<std::uint8_t> buf(100000);
  // File 1 starts 16000 bytes into piece 0: the first read ends with it.
  EXPECT_EQ(engine.run(s->read(buf)), 384u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 384), data[1].substr(0, 384));
  EXPECT_EQ(read_some(engine, *s, 70000 - 384), data[1].substr(384));
  EXPECT_EQ(engine.run(s->read(buf)), 0u);
  struct SeekCase {
    SeekFrom from;
    std::int64_t off;
    std::string result;
    std::uint64_t pos;
  };
  const SeekCase cases[] = {
      {SeekFrom::End, 0, "ok", 70000},
      {SeekFrom::Start, 70001, "invalid-input: invalid seek", 70000},
      {SeekFrom::Start, 5, "ok", 5},
      {SeekFrom::Current, -6, "invalid-input: invalid seek", 5},
      {SeekFrom::Current, 10, "ok", 15},
      {SeekFrom::End, -70000, "ok", 0},
      {SeekFrom::End, 1, "invalid-input: invalid seek", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seek_error(*s, c.from, c.off), c.result);
    EXPECT_EQ(s->position(), c.pos);
  }
  s->seek(SeekFrom::Start, 69990);
  EXPECT_EQ(read_some(engine, *s, 100), data[1].substr(69990));
  // A zero-length file ends at once.
  auto empty = FileStream::create(t, 2);
  EXPECT_EQ(engine.run(empty->read(buf)), 0u);
  EXPECT_THROW(FileStream::create(t, 3), Error);
}

TEST_F(LocalStreams, WindowsCoverThe32MiBAheadWithinTheFile) {
  const auto l = TorrentLengths::make(200ull << 20, 1 << 20);
  TorrentStreams reg;
  const auto a = reg.add(0, 10 << 20, 0);
  EXPECT_EQ(reg.piece_windows(l), (std::vector<PieceWindow>{{0, 10}}));
  reg.remove(a);
  const auto b = reg.add(1, 100 << 20, 0);
  EXPECT_EQ(reg.piece_windows(l), (std::vector<PieceWindow>{{0, 32}}));
  reg.set_position(b, (100 << 20) - 1);
  EXPECT_EQ(reg.piece_windows(l), (std::vector<PieceWindow>{{99, 100}}));
  // Two streams come back in varying order.
  reg.add(2, 10 << 20, 150 << 20);
  std::set<std::uint32_t> firsts;
  for (int i = 0; i < 64; ++i) firsts.insert(reg.piece_windows(l).front().begin);
  EXPECT_EQ(firsts, (std::set<std::uint32_t>{99, 150}));
}

// A read waiting for a piece wakes when the torrent goes away, fails or its
// session stops, and fails.
TEST_F(LocalStreams, PendingReadsEndWhenTheTorrentGoesOrFails) {
  for (int how : {0, 1, 2}) {
    SCOPED_TRACE(how == 0 ? "removed" : how == 1 ? "error" : "session stopped");
    auto t = paused({16384 * 2, 16384 * 2}, 16384, {1});
    auto s = FileStream::create(t, 1);
    std::vector<std::uint8_t> buf(100);
    auto f = boost::asio::co_spawn(engine.io(), s->read(buf), boost::asio::use_future);
    EXPECT_EQ(f.wait_for(300ms), std::future_status::timeout);
    if (how == 0)
      t->take_for_delete();
    else if (how == 1)
      t->stop_with_error(std::make_shared<Error>("disk on fire"));
    else
      engine.core()->cancel.cancel();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    try {
      f.get();
      ADD_FAILURE() << "read succeeded";
    } catch (const FileStreamError& e) {
      EXPECT_EQ(e.kind(), FileStreamError::Kind::Other);
      EXPECT_STREQ(e.what(), how == 2 ? "session is dead" : "no chunk tracker, torrent neither paused nor live");
    }
  }
}

// A stream opened in the middle of a torrent that has nothing yet: the
// pieces from its position on arrive before the ones in front of it, and
// reads after seeks return the seeder's bytes.
TEST(LiveStream, MiddleOfAnIncompleteTorrent) {
  TempDir dir;
  const std::uint64_t size = 6ull << 20;
  ASSERT_EQ(make_torrent(dir.path(), 16384, "movie.bin", {size}).size(), 40u);
  const std::string truth = read_all(dir.path() / "movie.bin");
  PipedChild seeder({"/usr/bin/python3", peer_script(), "seed", dir.path().string()});
  const auto port = wait_port_file(dir.path() / "port.txt");
  ASSERT_NE(port, 0);
  Engine engine;
  fs::create_directories(dir.path() / "out");
  ManagedTorrentOptions opts;
  opts.download_rate = 2 << 20;  // slow enough to watch the order
  auto t = engine.add(dir.path() / "t.torrent", dir.path() / "out", false, 1, opts);
  t->start(std::nullopt, true);
  engine.run(t->wait_until_initialized());
  auto s = FileStream::create(t, 0);
  const std::uint64_t mid = size / 2 + 1000;
  s->seek(SeekFrom::Start, static_cast<std::int64_t>(mid));

  // Record the order in which pieces become had.
  std::vector<std::uint32_t> order;
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    std::vector<bool> seen(size / 16384, false);
    while (!stop) {
      try {
        t->with_chunk_tracker([&](const ChunkTracker& c) {
          for (std::uint32_t p = 0; p < seen.size(); ++p)
            if (!seen[p] && c.have_pieces().get(p)) {
              seen[p] = true;
              order.push_back(p);
            }
          return 0;
        });
      } catch (const Error&) {
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  UnboundedSender<PeerAddr> keep;
  t->start(peers_of({loopback(port)}, &keep), false);
  EXPECT_EQ(read_some(engine, *s, 5000), truth.substr(mid, 5000));
  // Further ahead, then back to the start, then the very end.
  s->seek(SeekFrom::Current, 100000);
  EXPECT_EQ(read_some(engine, *s, 20000), truth.substr(mid + 105000, 20000));
  s->seek(SeekFrom::Start, 10);
  EXPECT_EQ(read_some(engine, *s, 40000), truth.substr(10, 40000));
  s->seek(SeekFrom::End, -7);
  EXPECT_EQ(read_some(engine, *s, 100), truth.substr(size - 7));
  ASSERT_TRUE(wait_finished(*t));
  stop = true;
  watcher.join();
  EXPECT_EQ(read_all(dir.path() / "out" / "movie.bin"), truth);
  // The first pieces to arrive all lie at or after the read position.
  const std::uint32_t mid_piece = static_cast<std::uint32_t>(mid / 16384);
  ASSERT_GE(order.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_GE(order[i], mid_piece) << "arrival " << i;
}

// A player reading a file from start to end while it downloads: each piece
// is asked for once, also while the one before it is still being hashed
// (it is then neither in flight nor had), so the seeder sends the file once.
TEST(LiveStream, ReadingFromStartToEndFetchesEachPieceOnce) {
  TempDir dir;
  const std::uint64_t size = 40ull << 20;
  ASSERT_EQ(make_torrent(dir.path(), 1 << 20, "movie.bin", {size}).size(), 40u);
  const std::string truth = read_all(dir.path() / "movie.bin");
  PipedChild seeder({"/usr/bin/python3", peer_script(), "seed", dir.path().string()});
  const auto port = wait_port_file(dir.path() / "port.txt");
  ASSERT_NE(port, 0);
  Engine engine;
  fs::create_directories(dir.path() / "out");
  auto t = engine.add(dir.path() / "t.torrent", dir.path() / "out", false, 1);
  t->start(std::nullopt, true);
  engine.run(t->wait_until_initialized());
  auto s = FileStream::create(t, 0);
  UnboundedSender<PeerAddr> keep;
  t->start(peers_of({loopback(port)}, &keep), false);
  EXPECT_TRUE(read_some(engine, *s, size) == truth);
  ASSERT_TRUE(wait_finished(*t));
  // The seeder's count of payload sent, once it no longer grows.
  std::uint64_t sent = 0, before = 1;
  for (int i = 0; i < 100 && sent != before; ++i) {
    before = sent;
    std::this_thread::sleep_for(300ms);
    std::ifstream(dir.path() / "uploaded.txt") >> sent;
  }
  EXPECT_EQ(sent, size) << "the seeder sent " << double(sent) / double(size) << " times the file";
}

}  // namespace
}  // namespace hv::engine::test
