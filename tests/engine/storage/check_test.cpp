// The initial check against aria2c's verdict on the same data, fast resume
// from ".bitv" files, and the bitfield flusher.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "engine/async/spawn.h"
#include "engine/bencode/bencode.h"
#include "engine/bitv/bitv.h"
#include "engine/storage/filesystem.h"
#include "engine/torrent_state/initializing.h"
#include "tests/engine/storage/fixture.h"

namespace asio = boost::asio;
using namespace hv::engine;
using namespace hv::engine::test;
using namespace std::chrono_literals;

namespace {

// The metadata of a multi-file torrent has paths relative to a folder with the torrent's name; a
// single file lies directly in the data folder.
fs::path folder_for(const TorrentMetadata& m, const fs::path& dir) { return m.single_file ? dir : dir / m.name; }

struct Checked {
  BitVec have;
  bool fast_resumed = false;
  ProgressCounters counters;
};

// Builds new shared state, storage and initializing state for each call, so that two checks of the
// same torrent have in common only the files on disk and what the factory stored. That is how a
// restart of the program is played through. With `restart_after_error` set, a stored bitfield must
// not shorten the check.
Checked our_check(const TorrentMetadata& meta, const fs::path& dir, std::shared_ptr<BitVFactory> factory,
                  bool restart_after_error = false) {
  auto shared = std::make_shared<ManagedTorrentShared>();
  shared->info_hash = meta.info_hash;
  shared->output_folder = folder_for(meta, dir);
  shared->options.allow_overwrite = true;
  shared->runner = std::make_shared<BlockingRunner>(2);
  auto m = std::make_shared<TorrentMetadata>(meta);
  auto storage = FilesystemStorageFactory().create_and_init(*shared, *m);
  TorrentStateInitializing st(shared, m, std::nullopt, std::move(storage), restart_after_error);
  return run([&]() -> asio::awaitable<Checked> {
    auto r = co_await initial_check(st, factory);
    Checked c;
    c.have = r.tracker.have_pieces();
    c.fast_resumed = r.fast_resumed;
    c.counters = r.tracker.counters();
    // Progress counts checked bytes and must not pass the torrent's size, even when files are
    // missing or pieces are hashed by several threads.
    EXPECT_LE(st.check_progress_bytes.load(), meta.lengths.total_length());
    co_return c;
  }());
}

// Damage done to the data after the torrent was made: ten bytes written over at an offset, or the
// whole file removed.
struct Mutation {
  std::string file;  // relative to the data folder
  std::int64_t at;   // -1: delete the file
};

// One data set for the comparison. Piece size is two to the power `piece_log2`, so 15 gives 32768
// bytes and 18 gives 262144.
struct Case {
  const char* name;
  bool single;
  std::vector<std::pair<std::string, std::size_t>> files;
  int piece_log2;
  std::vector<Mutation> mutations;
};

}  // namespace

TEST(InitialCheck, AgreesWithAria2OnMktorrentTorrents) {
  // In the first case 200000 bytes make seven pieces, the last of 3392 bytes, and offset 65541
  // lies in piece 2. In the third, with the files in the order given, b.bin covers bytes 600000 to
  // 609999, inside piece 2, so deleting it spoils a piece that also holds data of a.bin and c.bin.
  // The write at 399000 in c.bin lands at 1009000, in piece 3.
  std::vector<Case> cases = {
      {"single, short last piece, one corrupt piece", true, {{"one.bin", 200000}}, 15, {{"one.bin", 2 * 32768 + 5}}},
      {"multi with an empty file, corrupt middle, missing tail", false,
       {{"a.bin", 300000}, {"e.txt", 0}, {"sub/b.bin", 70000}, {"c.bin", 1}}, 15,
       {{"sub/b.bin", 1000}, {"c.bin", -1}}},
      {"large pieces over a short middle file that is deleted", false,
       {{"a.bin", 600000}, {"b.bin", 10000}, {"c.bin", 400000}}, 18, {{"b.bin", -1}, {"c.bin", 399000}}},
      {"complete", false, {{"x.bin", 200000}, {"y/z.bin", 65536}}, 16, {}},
      // Several batches for each check thread, a missing file across them.
      {"many pieces over the check threads", false,
       {{"a.bin", 3000000}, {"b.bin", 2500000}, {"c.bin", 4000000}}, 15,
       {{"a.bin", 100}, {"a.bin", 2100001}, {"b.bin", -1}, {"c.bin", 3900000}}},
  };
  // The seed goes up with each file, so no two files share their content, and each run has the
  // same data.
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::path src = t.path() / "src", root = c.single ? src : src / "t";
    for (const auto& [name, size] : c.files) write_file(root / name, random_bytes(size, seed++));
    // The torrent is made from the intact files. The damage comes afterwards, so the hashes
    // describe the data as it should be.
    auto bytes = mktorrent(c.single ? root / c.files[0].first : root, c.piece_log2, t.path() / "t.torrent");
    auto meta = torrent_file_decode(bytes).meta;
    for (const auto& m : c.mutations) {
      if (m.at < 0)
        fs::remove(root / m.file);
      else
        overwrite_at(root / m.file, static_cast<std::uint64_t>(m.at), "corrupted!");
    }
    // Copied after the damage and before either check: both programs see the same bytes, and
    // nothing one of them creates or changes reaches the other's folder.
    fs::copy(src, t.path() / "aria", fs::copy_options::recursive);
    auto theirs = aria2_check(t.path() / "t.torrent", t.path() / "aria", meta.name, meta.lengths.total_pieces());
    auto ours = our_check(meta, src, std::make_shared<MemoryBitVFactory>());
    EXPECT_EQ(bits_text(ours.have, meta.lengths.total_pieces()), bits_text(theirs.have));
    // The byte counters must agree with the bitfield: nothing is needed exactly when aria2c calls
    // the download complete.
    EXPECT_EQ(ours.counters.needed_bytes == 0, theirs.complete);
    // Keeps the comparison from passing emptily: each case with damage must lose at least one
    // piece, and the intact one must have them all.
    EXPECT_EQ(ours.have.count_ones() == meta.lengths.total_pieces(), c.mutations.empty());
    if (!theirs.complete) EXPECT_EQ(theirs.info_hash, std::string(meta.info_hash.as_view()));
  }
}

TEST(InitialCheck, PaddingFilesHashAsZerosLikeRealZeroFiles) {
  // a.bin, 12768 bytes of padding to the piece boundary, then b.bin.
  const std::string a = random_bytes(20000, 7), b = random_bytes(40000, 8);
  // 20000 bytes of a.bin and 12768 of padding fill piece 0 exactly. b.bin then takes piece 1 and
  // the 7232 bytes of piece 2.
  const std::uint32_t pl = 32768;
  std::string stream = a + std::string(12768, '\0') + b;
  std::string hashes;
  // substr stops at the end of the stream, so the last hash covers the short piece and no filler.
  for (std::size_t off = 0; off < stream.size(); off += pl) {
    auto d = sha1(std::string_view(stream).substr(off, pl));
    hashes.append(reinterpret_cast<const char*>(d.data()), 20);
  }
  namespace bc = hv::bencode;
  // Builds one entry of the file list. The path is a list of its components, and a null `attr`
  // leaves that key out.
  auto file = [](std::vector<std::string> path, std::int64_t len, const char* attr) {
    bc::List p;
    for (auto& s : path) p.emplace_back(s);
    bc::Dict d{{"length", bc::Value(len)}, {"path", bc::Value(std::move(p))}};
    if (attr) d.emplace_back("attr", bc::Value(attr));
    return bc::Value(std::move(d));
  };
  bc::Value info(bc::Dict{
      {"files", bc::Value(bc::List{file({"a.bin"}, 20000, nullptr), file({".pad", "12768"}, 12768, "p"),
                                   file({"b.bin"}, 40000, nullptr)})},
      {"name", bc::Value("padded")},
      {"piece length", bc::Value(std::int64_t{pl})},
      {"pieces", bc::Value(hashes)},
  });
  bc::Value root(bc::Dict{{"announce", bc::Value("http://127.0.0.1:9/announce")}, {"info", info}});
  TempDir t;
  write_file(t.path() / "t.torrent", bc::encode(root));
  auto meta = torrent_file_decode(read_file(t.path() / "t.torrent")).meta;
  ASSERT_TRUE(meta.files[1].is_padding());
  write_file(t.path() / "ours/padded/a.bin", a);
  write_file(t.path() / "ours/padded/b.bin", b);
  // Offset 39000 in b.bin is 71768 in the stream, past the start of piece 2 at 65536. So the
  // padded piece 0 and piece 1 stay good and the expected bits are 110.
  overwrite_at(t.path() / "ours/padded/b.bin", 39000, "bad");
  // aria2c knows no padding attribute: it gets the zeros as a real file.
  fs::copy(t.path() / "ours", t.path() / "aria", fs::copy_options::recursive);
  write_file(t.path() / "aria/padded/.pad/12768", std::string(12768, '\0'));
  auto theirs = aria2_check(t.path() / "t.torrent", t.path() / "aria", "padded", meta.lengths.total_pieces());
  auto ours = our_check(meta, t.path() / "ours", std::make_shared<MemoryBitVFactory>());
  EXPECT_EQ(bits_text(ours.have), "110");
  EXPECT_EQ(bits_text(ours.have), bits_text(theirs.have));
  // The zeros were hashed without a file behind them, and the check must not have created one.
  EXPECT_FALSE(fs::exists(t.path() / "ours/padded/.pad"));
}

TEST(FastResume, SkipsTheFullCheckUntilASampledPieceIsCorrupt) {
  TempDir t;
  fs::path root = t.path() / "data/t";
  // a.bin has 164040 bytes and b.bin 98304, 262344 together: eight full pieces and a ninth, number
  // 8, of 200 bytes. b.bin starts 200 bytes into piece 5, which both files therefore share.
  write_file(root / "a.bin", random_bytes(5 * 32768 + 200, 11));
  write_file(root / "b.bin", random_bytes(3 * 32768, 12));
  auto meta = torrent_file_decode(mktorrent(root, 15, t.path() / "t.torrent")).meta;
  ASSERT_EQ(meta.lengths.total_pieces(), 9u);
  overwrite_at(root / "b.bin", 98200, "x");  // piece 8, b's last, is bad
  fs::create_directories(t.path() / "store");
  auto runner = std::make_shared<BlockingRunner>(2);
  auto factory = std::make_shared<FolderBitVFactory>(t.path() / "store", runner);
  const fs::path bitv = factory->path_for(meta.info_hash);

  // Nothing is stored yet, so this check hashes everything and leaves its result in the store for
  // the next one.
  auto first = our_check(meta, t.path() / "data", factory);
  EXPECT_FALSE(first.fast_resumed);
  EXPECT_EQ(bits_text(first.have, 9), "111111110");
  // Raw bitfield bytes, most significant bit first, no header.
  EXPECT_EQ(read_file(bitv), std::string("\xFF\x00", 2));

  auto second = our_check(meta, t.path() / "data", factory);
  EXPECT_TRUE(second.fast_resumed);
  EXPECT_EQ(second.have, first.have);

  // The first had piece of every file is always in the spot check.
  overwrite_at(root / "b.bin", 0, "zz");  // piece 5, b's first
  // The stored set still claims piece 5, the sample finds it bad, and the whole set is then
  // distrusted. The full check clears that bit and stores the result, so the first byte goes from
  // 0xFF to 0xFB.
  auto third = our_check(meta, t.path() / "data", factory);
  EXPECT_FALSE(third.fast_resumed);
  EXPECT_EQ(bits_text(third.have, 9), "111110110");
  EXPECT_EQ(read_file(bitv), std::string("\xFB\x00", 2));

  // A stored set of the wrong length, or a restart after an error, checks in full.
  write_file(bitv, std::string("\xFF\xFF\xFF", 3));
  // Three bytes cannot belong to nine pieces, so the set is ignored. The full check it causes also
  // writes a proper set, which is why the very next call resumes fast.
  EXPECT_FALSE(our_check(meta, t.path() / "data", factory).fast_resumed);
  EXPECT_TRUE(our_check(meta, t.path() / "data", factory).fast_resumed);
  // The stored set is good at this point, as the line before proves, so the flag alone brings
  // about the full check.
  auto after_error = our_check(meta, t.path() / "data", factory, true);
  EXPECT_FALSE(after_error.fast_resumed);
  EXPECT_EQ(bits_text(after_error.have, 9), "111110110");
}

// After a crash the stored set lags what was verified and written: pieces
// whose data is on disk are hashed and taken, holes and bad data are not.
TEST(FastResume, PiecesOnDiskTheStoredSetMissesAreHashedNotFetched) {
  TempDir t;
  fs::path root = t.path() / "data/t";
  write_file(root / "a.bin", random_bytes(5 * 32768 + 200, 21));
  write_file(root / "b.bin", random_bytes(3 * 32768, 22));
  auto meta = torrent_file_decode(mktorrent(root, 15, t.path() / "t.torrent")).meta;
  ASSERT_EQ(meta.lengths.total_pieces(), 9u);
  // Piece 6 (in b) a hole, as a piece never written is; piece 7 damaged.
  {
    int fd = ::open((root / "b.bin").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Piece 6 starts at stream offset 196608, which is 32568 in b.bin. That is not on a block
    // boundary: the kernel frees the whole blocks inside the range and writes zeros to the partial
    // ones at its edges. Punching a hole requires the keep-size flag, so the file keeps its
    // length.
    const off_t at = 6 * 32768 - (5 * 32768 + 200);
    ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, 32768), 0)
        << std::strerror(errno);
    ::close(fd);
  }
  overwrite_at(root / "b.bin", 7 * 32768 - (5 * 32768 + 200) + 10, "x");
  fs::create_directories(t.path() / "store");
  auto runner = std::make_shared<BlockingRunner>(2);
  auto factory = std::make_shared<FolderBitVFactory>(t.path() / "store", runner);
  const fs::path bitv = factory->path_for(meta.info_hash);
  // The stored set holds pieces 0 and 1 only.
  write_file(bitv, std::string("\xC0\x00", 2));
  auto c = our_check(meta, t.path() / "data", factory);
  EXPECT_TRUE(c.fast_resumed);
  // Pieces 0 and 1 come from the stored set, 0xC0 being 11000000. Pieces 2 to 5 and 8 are on disk
  // and hash correctly, so they are added, while the hole at 6 and the damaged 7 stay missing.
  EXPECT_EQ(bits_text(c.have, 9), "111111001");
  // And the stored set says so for the next start.
  auto again = our_check(meta, t.path() / "data", factory);
  EXPECT_TRUE(again.fast_resumed);
  EXPECT_EQ(bits_text(again.have, 9), "111111001");
}

TEST(DiskBackedBitV, LayoutCoalescingAndTheLastFlushOnDrop) {
  TempDir t;
  auto runner = std::make_shared<BlockingRunner>(2);
  FolderBitVFactory factory(t.path(), runner);
  Id20 id{};
  id.bytes[0] = 0xAB;
  const fs::path file = factory.path_for(id);
  EXPECT_EQ(file.filename().string(), "ab00000000000000000000000000000000000000.bitv");
  // Polls for up to 5 s. It sleeps as a coroutine, because a blocking sleep would hold up other
  // work on the same event loop. The predicate runs once more at the end, so a late success still
  // counts.
  auto wait_for = [](auto pred) -> asio::awaitable<bool> {
    for (int i = 0; i < 500 && !pred(); ++i) co_await sleep_for(10ms);
    co_return pred();
  };
  run([&]() -> asio::awaitable<void> {
    // A torrent without a file yields a null pointer and no error.
    EXPECT_EQ(co_await factory.load(id), nullptr);
    BitVec bits(10);
    bits.set(0);
    bits.set(9);
    auto bv = co_await factory.store_initial_check(id, bits);
    // The file is complete as soon as the call returns, with no flush needed. Bit 0 is 0x80 in the
    // first byte, and bit 9 is 0x40 in the second.
    EXPECT_EQ(read_file(file), std::string("\x80\x40", 2));

    // Hold the first write in its data sync while three more flushes come.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> syncs{0};
    // Only the first sync blocks, which also means the hook has to run away from this coroutine's
    // thread, or the release below would never be reached. It holds its own copy of the shared
    // future.
    bv->set_data_sync([&, released] {
      if (syncs++ == 0) released.wait();
    });
    auto* disk = static_cast<DiskBackedBitV*>(bv.get());
    bv->view_mut().set(1);
    bv->flush();
    // The first write must already sit in its sync before more bits are set; otherwise the later
    // flushes could join it and the count of two would prove nothing.
    EXPECT_TRUE(co_await wait_for([&] { return syncs.load() == 1; }));
    for (int i : {2, 3, 4}) {
      bv->view_mut().set(i);
      bv->flush();
    }
    release.set_value();
    // One write was held and three flushes came meanwhile; these share a single further write, so
    // the total is two and not four. The short sleep gives a surplus third write time to show
    // itself.
    EXPECT_TRUE(co_await wait_for([&] { return disk->writes_done() == 2; }));
    co_await sleep_for(50ms);
    EXPECT_EQ(disk->writes_done(), 2u);
    // Bits 0 to 4 are set by now, which is 0xF8, so the shared write took the newest state and not
    // that of the first waiting flush.
    EXPECT_EQ(read_file(file), std::string("\xF8\x40", 2));

    // Dropping right after a change still writes it.
    bv->view_mut().set(5);
    // No flush was asked for after bit 5, so the drop has to start the write. It finishes in the
    // background, hence the wait. `disk` points into the dropped object and is not used past this
    // line.
    bv.reset();
    EXPECT_TRUE(co_await wait_for([&] { return read_file(file) == std::string("\xFC\x40", 2); }));
    auto loaded = co_await factory.load(id);
    // The file stores whole bytes and no bit count, so ten bits come back as sixteen.
    EXPECT_TRUE(loaded && loaded->view().len() == 16 && loaded->view().get(5));
    co_await factory.clear(id);
    EXPECT_FALSE(fs::exists(file));
    bool failed = false;
    try {
      // The file is already gone, and a second removal is an error that names the path, not a
      // silent success.
      co_await factory.clear(id);
    } catch (const Error& e) {
      failed = e.message() == "error removing " + file.string();
    }
    EXPECT_TRUE(failed);
  }());
}

// Each step of storing the first bitfield fails with its own text.
TEST(DiskBackedBitV, StoreFailuresNameTheirStep) {
  TempDir t;
  auto runner = std::make_shared<BlockingRunner>(2);
  Id20 id{};
  id.bytes[0] = 0xCD;
  struct Case {
    const char* name;
    // Prepares the folder so that one step must fail and returns it; `text` then gives the message
    // expected for the bitfield's path in that folder.
    std::function<fs::path(const fs::path& dir)> arrange;  // the store's folder
    std::function<std::string(const fs::path& file)> text;
  } cases[] = {
      {"no folder", [](const fs::path& dir) { return dir / "missing"; },
       [](const fs::path& file) { return "error opening " + file.string() + ".tmp"; }},
      {"a folder where the file goes",
       [&](const fs::path& dir) {
         // The probe factory serves only to learn the file's name. A directory is made under that
         // name: writing the temporary file works, but a rename cannot put a regular file in place
         // of a directory.
         fs::path at = dir / "taken";
         FolderBitVFactory probe(at, runner);
         fs::create_directories(probe.path_for(id) / "inside");
         return at;
       },
       [](const fs::path& file) { return "error renaming " + file.string() + ".tmp to " + file.string(); }},
  };
  for (const auto& c : cases) {
    // Building a factory on a folder that does not exist succeeds; the trouble shows only when
    // something is stored.
    FolderBitVFactory factory(c.arrange(t.path()), runner);
    const fs::path file = factory.path_for(id);
    std::string got = "no failure";
    run([&]() -> asio::awaitable<void> {
      try {
        co_await factory.store_initial_check(id, BitVec(8));
      } catch (const Error& e) {
        got = e.message();
      }
    }());
    EXPECT_EQ(got, c.text(file)) << c.name;
    // A failed store leaves no temporary file behind. In the rename case one had been written, so
    // it must have been removed again.
    EXPECT_FALSE(fs::exists(fs::path(file.string() + ".tmp"))) << c.name;
  }
}
