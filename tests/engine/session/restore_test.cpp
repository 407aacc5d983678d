// Stopping and starting a session again with its store, and a store that
// survives the writer being killed at any moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <random>

#include "engine/managed_torrent/managed_torrent.h"
#include "engine/session/add.h"
#include "engine/session/ops.h"
#include "engine/session/session.h"
#include "tests/engine/session/net_fixture.h"
#include "tests/engine/session/session_harness.h"

namespace fs = std::filesystem;
using namespace hv::engine;

namespace {
constexpr const char* kDeadTracker = "http://127.0.0.1:9/announce";

// Every session in this file is opened with the same settings, so a later one on the same folder
// picks up what an earlier one stored.
TorrentSessionOptions stored_options(const fs::path& store) {
  auto o = hv::test::loopback_options();
  o.persistence = PersistenceOptions{store};
  o.fastresume = true;
  return o;
}

// Returns its own reference, so the torrent stays valid after the lock is released. An unknown id
// gives null.
std::shared_ptr<ManagedTorrent> by_id(TorrentSession& s, TorrentId id) {
  std::shared_lock lk(s.torrents_mu);
  auto it = s.torrents.find(id);
  return it == s.torrents.end() ? nullptr : it->second;
}

boost::asio::awaitable<void> initialized(std::shared_ptr<ManagedTorrent> t) { co_await t->wait_until_initialized(); }
}  // namespace

TEST(SessionRestore, TorrentsComeBackWithIdsSelectionAndPauseFastResumed) {
  // The seeders are never started; each just creates a complete payload and its torrent. 200 KiB
  // and 100 KiB in 16 KiB pieces make 13 and 7 pieces.
  hv::test::TrackedSeeder x(200 * 1024, 16384, {kDeadTracker});
  hv::test::TrackedSeeder y(100 * 1024, 16384, {kDeadTracker});
  hv::test::TempDir store;
  hv::test::Runtime rt;
  // Kept outside the block so the ids given by the first session can be looked up in the second.
  TorrentId xid = 0, yid = 0;
  {
    auto s = rt.run(session_new(store.path(), stored_options(store.path())));
    TorrentAddOptions ox;
    // Points at the folder where the payload already lies complete, so the torrent is finished
    // without any download. That is also why overwriting is allowed.
    ox.output_folder = x.payload().parent_path();
    ox.only_files = std::vector<std::size_t>{0};
    ox.allow_overwrite = true;
    auto ax = rt.run(session_add_torrent(s, TorrentAddSource::bytes(x.torrent_bytes()), ox));
    TorrentAddOptions oy;
    oy.output_folder = y.payload().parent_path();
    oy.paused = true;
    oy.allow_overwrite = true;
    auto ay = rt.run(session_add_torrent(s, TorrentAddSource::bytes(y.torrent_bytes()), oy));
    xid = ax.id;
    yid = ay.id;
    EXPECT_NE(xid, yid);
    // The state checks and the search for the ".bitv" file below rely on both initializations
    // being over.
    rt.run(initialized(ax.torrent));
    rt.run(initialized(ay.torrent));
    EXPECT_FALSE(ax.torrent->is_paused());
    EXPECT_TRUE(ay.torrent->is_paused());
    EXPECT_TRUE(fs::exists(store.path() / (id20_fmt_hex(x.info_hash()) + ".torrent")));
    EXPECT_TRUE(fs::exists(store.path() / (id20_fmt_hex(x.info_hash()) + ".bitv")));
    // The first session must have finished with the store before the second one opens it.
    rt.run(session_stop(s));
  }

  // Capturing begins before the session is created, because the restore and its log lines may
  // start within session_new.
  hv::test::StderrCapture err;
  auto s = rt.run(session_new(store.path(), stored_options(store.path())));
  auto tx = by_id(*s, xid), ty = by_id(*s, yid);
  ASSERT_TRUE(tx && ty);
  EXPECT_EQ(tx->info_hash(), x.info_hash());
  EXPECT_EQ(ty->info_hash(), y.info_hash());
  EXPECT_EQ(tx->only_files(), (std::optional<std::vector<std::size_t>>{{0}}));
  EXPECT_FALSE(tx->is_paused());
  EXPECT_TRUE(ty->is_paused());
  rt.run(initialized(tx));
  rt.run(initialized(ty));
  const auto st = tx->stats();
  EXPECT_EQ(st.progress_bytes, st.total_bytes);
  err.restore();
  // Both came back from their stored bitfields, without a full check.
  EXPECT_EQ(err.text().find("Doing initial checksum validation"), std::string::npos) << err.text();
  rt.run(session_stop(s));
}

namespace {

// Pieces set in a ".bitv" file (bit 7 of byte 0 is piece 0).
std::size_t bits_set(const fs::path& bitv) {
  // A missing file cannot be told from one without set bits: the stream fails at once and the
  // count is 0.
  std::ifstream f(bitv, std::ios::binary);
  std::size_t n = 0;
  // The cast to unsigned char matters where char is signed: 0x80 would otherwise widen to
  // 0xffffff80 and count 25 bits instead of one.
  for (char c; f.get(c);) n += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned char>(c)));
  return n;
}

// An Error from the tracker access counts as no pieces, so a poll can go on through moments when
// the tracker is not available.
std::size_t have_pieces(ManagedTorrent& t) {
  try {
    return t.with_chunk_tracker([](const ChunkTracker& c) { return c.have_pieces().count_ones(); });
  } catch (const Error&) {
    return 0;
  }
}

// Tests the condition before the deadline, so one that already holds succeeds even with no time
// left. It blocks the calling thread; the awaited change has to come from elsewhere.
bool poll(const std::function<bool()>& f, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

// Pieces verified since the last batched flush (far below its 16 MiB) are
// written out by a pause and by stopping the session, whichever live period
// they came from, and the next session starts with them.
TEST(SessionRestore, PauseAndStopKeepEveryVerifiedPiece) {
  // 4 MiB in 16 KiB pieces is 256 pieces. The rate option slows the seeder so that the test can
  // pause and stop while the download is still under way.
  hv::test::TrackedSeeder seeder(4 << 20, 16384, {kDeadTracker}, {"--rate=" + std::to_string(1 << 20)});
  ASSERT_TRUE(seeder.start());
  hv::test::TempDir store, out;
  hv::test::Runtime rt;
  const fs::path bitv = store.path() / (id20_fmt_hex(seeder.info_hash()) + ".bitv");
  const boost::asio::ip::tcp::endpoint peer(boost::asio::ip::make_address("127.0.0.1"), seeder.port());
  std::size_t at_stop = 0;
  {
    auto s = rt.run(session_new(store.path(), stored_options(store.path())));
    TorrentAddOptions o;
    o.output_folder = out.path();
    o.initial_peers = {peer};
    auto a = rt.run(session_add_torrent(s, TorrentAddSource::bytes(seeder.torrent_bytes()), o));
    rt.run(initialized(a.torrent));
    const std::size_t total = seeder.torrent().meta.lengths.total_pieces();
    // A fifth of 256 is 51 pieces, enough to have something to lose but far from complete.
    ASSERT_TRUE(poll([&] { return have_pieces(*a.torrent) >= total / 5; }, std::chrono::seconds(60)));
    // The pieces counted above exist only in memory so far: the entire torrent is smaller than one
    // flush batch.
    EXPECT_EQ(bits_set(bitv), 0u);
    rt.run(session_pause(s, a.torrent));
    // Counted after the pause has returned, when no more pieces are being added, so the file can
    // be expected to match exactly.
    const std::size_t paused = have_pieces(*a.torrent);
    EXPECT_TRUE(poll([&] { return bits_set(bitv) == paused; }, std::chrono::seconds(10)))
        << bits_set(bitv) << " of " << paused << " pieces in the file after the pause";
    // A second live period adds more; stopping writes them before it returns.
    session_unpause(s, a.torrent);
    ASSERT_TRUE(poll([&] { return have_pieces(*a.torrent) >= paused + total / 5; }, std::chrono::seconds(60)));
    const std::size_t before_stop = have_pieces(*a.torrent);
    // Makes sure that the stop interrupts a running download and that completion did not cause the
    // write.
    ASSERT_LT(before_stop, total);
    rt.run(session_stop(s));
    // Read once, without polling, since the stop must have written the bits before returning.
    at_stop = bits_set(bitv);
    // At least, not exactly: more pieces may be verified between the count and the stop.
    EXPECT_GE(at_stop, before_stop);
  }
  auto s = rt.run(session_new(store.path(), stored_options(store.path())));
  std::shared_ptr<ManagedTorrent> t;
  {
    std::shared_lock lk(s->torrents_mu);
    ASSERT_EQ(s->torrents.size(), 1u);
    t = s->torrents.begin()->second;
  }
  rt.run(initialized(t));
  EXPECT_GE(have_pieces(*t), at_stop);
  rt.run(session_stop(s));
}

// The writer: pauses and resumes its torrent as fast as it can, each time
// rewriting the store, until it is killed.
TEST(SessionRestore, WriterChild) {
  const char* dir = std::getenv("HV_SESSION_WRITER_DIR");
  // In an ordinary run the variable is unset and the test is skipped; otherwise the endless loop
  // below would hang the whole suite.
  if (!dir) GTEST_SKIP() << "runs only as the child of KilledWriterAlwaysLeavesAReadableStore";
  const fs::path d(dir);
  hv::test::Runtime rt;
  auto s = rt.run(session_new(d / "out", stored_options(d / "store")));
  std::shared_ptr<ManagedTorrent> t;
  {
    std::shared_lock lk(s->torrents_mu);
    // From the second round on, the torrent is restored from the store, so the add below is needed
    // only when the store is empty.
    if (!s->torrents.empty()) t = s->torrents.begin()->second;
  }
  if (!t) {
    TorrentAddOptions o;
    o.output_folder = d / "data";
    o.allow_overwrite = true;
    t = rt.run(session_add_torrent(s, TorrentAddSource::bytes(hv::test::read_all(d / "data" / "payload.torrent")), o)).torrent;
  }
  rt.run(initialized(t));
  { std::ofstream(d / "ready"); }
  // Has no exit of its own; the parent's SIGKILL ends it. Exceptions are swallowed so that a
  // failed step does not end the writing early. Unpausing is followed by an explicit persist, so
  // that direction also writes the store.
  for (;;) {
    try {
      if (t->is_paused()) {
        session_unpause(s, t);
        rt.run(session_persist_torrent(s, t));
      } else {
        rt.run(session_pause(s, t));
      }
    } catch (const std::exception&) {
    }
  }
}

TEST(SessionRestore, KilledWriterAlwaysLeavesAReadableStore) {
  hv::test::TrackedSeeder seed(64 * 1024, 16384, {kDeadTracker});
  hv::test::TempDir work;
  // The data folder holds a complete payload, so the writer needs no peers.
  fs::create_directories(work.path() / "data");
  fs::copy_file(seed.payload(), work.path() / "data" / "payload.bin");
  { std::ofstream(work.path() / "data" / "payload.torrent", std::ios::binary) << seed.torrent_bytes(); }
  std::mt19937 rng(std::random_device{}());
  // The folder is kept between rounds, so each writer starts from the store left by the previous
  // kill.
  for (int round = 0; round < 12; ++round) {
    // A marker left from the last round would end the wait before this writer had begun.
    fs::remove(work.path() / "ready");
    // Runs this same test binary again, limited to the writer test, with the folder passed in the
    // environment.
    hv::test::ChildProcess writer({"/proc/self/exe", "--gtest_filter=SessionRestore.WriterChild"},
                                  {{"HV_SESSION_WRITER_DIR", work.path().string()}});
    ASSERT_TRUE(writer.started());
    const bool ready = hv::test::wait_for_file(work.path() / "ready", std::chrono::seconds(60));
    // A random delay of 0 to 400 ms makes the kill land at a different point of the rewriting each
    // round.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
    // The writer is killed before the assertion, so it is not left running when the wait failed,
    // and before the parent opens the same store.
    writer.stop(SIGKILL);
    ASSERT_TRUE(ready) << "round " << round;

    // Whatever moment the writer died at, the store reads back whole.
    hv::test::Runtime rt;
    std::shared_ptr<TorrentSession> s;
    ASSERT_NO_THROW(s = rt.run(session_new(work.path() / "out", stored_options(work.path() / "store")))) << "round " << round;
    EXPECT_EQ(s->store->list_all().size(), 1u) << "round " << round;
    {
      std::shared_lock lk(s->torrents_mu);
      EXPECT_EQ(s->torrents.size(), 1u) << "round " << round;
    }
    // An intact list is not enough: no file in the store may carry "corrupt" in its name either.
    for (auto& e : fs::directory_iterator(work.path() / "store"))
      EXPECT_EQ(e.path().filename().string().find("corrupt"), std::string::npos) << e.path() << " round " << round;
    // Ends this session's use of the store before the next writer opens it.
    rt.run(session_stop(s));
  }
}
