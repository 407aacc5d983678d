#include <gtest/gtest.h>

#include "engine/chunk_tracker/chunk_tracker.h"
#include "engine/file_ops/file_ops.h"
#include "engine/storage/filesystem.h"
#include "tests/engine/storage/fixture.h"

using namespace hv::engine;
using namespace hv::engine::test;

namespace {
TorrentFile tf(std::string name, std::uint64_t off, std::uint64_t len, std::uint32_t pl, bool pad = false) {
  TorrentFile f;
  f.components = {std::move(name)};
  f.offset = off;
  f.length = len;
  f.first_piece = static_cast<std::uint32_t>(off / pl);
  f.end_piece = len ? static_cast<std::uint32_t>((off + len - 1) / pl + 1) : f.first_piece;
  f.attrs.padding = pad;
  return f;
}
Bytes zeros(std::size_t n) {
  static std::vector<std::uint8_t> z(1 << 20);
  return {z.data(), n};
}
}  // namespace

TEST(TorrentLengths, ChunkGeometry) {
  auto l = TorrentLengths::make(3 * 40000 + 1, 40000);  // pieces not a multiple of 16 KiB, 1-byte last piece
  EXPECT_EQ(l.total_pieces(), 4u);
  EXPECT_EQ(l.last_piece_length(), 1u);
  EXPECT_EQ(l.chunks_per_piece(), 3u);
  EXPECT_EQ(l.chunks_in_piece(3), 1u);
  EXPECT_EQ(l.total_chunks(), 10u);
  EXPECT_EQ(l.chunk_size(0, 2), 40000u - 32768u);
  EXPECT_TRUE(l.chunk_info_from_received(0, 32768, 40000 - 32768));
  EXPECT_FALSE(l.chunk_info_from_received(0, 32768, 16384));  // a full chunk where the short one lies
  EXPECT_FALSE(l.chunk_info_from_received(0, 100, 16384));    // misaligned
  EXPECT_FALSE(l.chunk_info_from_received(0, 0, 16383));      // one byte short
  EXPECT_FALSE(l.chunk_info_from_received(4, 0, 1));          // no such piece
  auto last = l.chunk_info_from_received(3, 0, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->absolute_index, 9u);
  EXPECT_EQ(TorrentLengths::make(65536, 16384).last_piece_length(), 16384u);
  EXPECT_THROW(TorrentLengths::make(0, 16384), Error);
}

TEST(ChunkTracker, MarkingSelectionAndCounters) {
  const std::uint32_t pl = 32768;
  auto l = TorrentLengths::make(5 * pl, pl);
  // a: pieces 0-1, padding inside piece 2, b: pieces 2-4 (shares piece 2 with the padding only).
  std::vector<TorrentFile> files = {tf("a", 0, 2 * pl, pl), tf(".pad", 2 * pl, 100, pl, true),
                                    tf("b", 2 * pl + 100, 3 * pl - 100, pl)};
  BitVec have(5);
  have.set(0);
  auto sel_a = selected_pieces_from_files(l, std::vector<std::size_t>{0}, files);
  EXPECT_EQ(bits_text(sel_a), "11000");
  auto t = ChunkTracker::create(std::make_unique<MemoryBitV>(have), sel_a, l, files);
  EXPECT_EQ(t.counters(), (ProgressCounters{pl, pl, 2 * pl}));
  EXPECT_EQ(bits_text(t.needed_pieces()), "01000");
  EXPECT_EQ(t.file_have_bytes()[0], pl);
  EXPECT_EQ(t.mark_chunk(0, 0, zeros(16384)), ChunkMarkingResult::PreviouslyCompleted);
  EXPECT_EQ(t.mark_chunk(1, 0, zeros(10000), zeros(6384)), ChunkMarkingResult::NotCompleted);
  EXPECT_EQ(t.mark_chunk(1, 0, zeros(16384)), ChunkMarkingResult::NotCompleted);
  EXPECT_EQ(t.mark_chunk(1, 16384, zeros(16384)), ChunkMarkingResult::Completed);
  EXPECT_EQ(t.mark_chunk(1, 16384, zeros(16384)), ChunkMarkingResult::PreviouslyCompleted);
  EXPECT_FALSE(t.mark_chunk(1, 16384, zeros(16383)));
  EXPECT_FALSE(t.mark_chunk(9, 0, zeros(16384)));
  t.reserve_piece(1);
  t.mark_piece_verified(1);
  EXPECT_TRUE(t.is_finished());
  EXPECT_TRUE(t.is_file_complete(files[0]));
  // Selecting b as well: its pieces come back needed, chunk bits cleared.
  auto c = t.set_selected_files(files, {0, 2});
  EXPECT_EQ(c, (ProgressCounters{2 * pl, 3 * pl - 0, 5 * pl}));
  EXPECT_EQ(bits_text(t.needed_pieces()), "00111");
  t.mark_piece_broken(0);  // had: nothing happens
  EXPECT_TRUE(t.have_pieces().get(0));
  // Deselecting everything leaves nothing needed.
  EXPECT_EQ(t.set_selected_files(files, {}).needed_bytes, 0u);
  EXPECT_EQ(bits_text(t.needed_pieces()), "00000");
  // A have set one byte short of the selection is refused.
  try {
    ChunkTracker::create(std::make_unique<MemoryBitV>(BitVec(0)), BitVec(5), l, files);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "error computing needed pieces: have_pieces.len() != selected_pieces.len(), 0 != 8");
  }
}

namespace {
// Counts flushes; the first `fail` of them fail.
struct CountingBitV final : BitV {
  explicit CountingBitV(BitVec b, int fail = 0) : bits(std::move(b)), fail(fail) {}
  const BitVec& view() const override { return bits; }
  BitVec& view_mut() override { return bits; }
  void flush() override {
    ++flushes;
    if (fail-- > 0) throw Error("flusher task is dead");
  }
  BitVec bits;
  int fail;
  int flushes = 0;
};
}  // namespace

TEST(ChunkTracker, CompletedPiecesBatchFlushesAndFinish) {
  const std::uint32_t pl = 4u << 20;  // 4 MiB pieces: a flush every fourth
  auto l = TorrentLengths::make(10ull * pl, pl);
  // A piece spanning three files adds its overlap to each.
  std::vector<TorrentFile> files = {tf("a", 0, pl + 100, pl), tf("b", pl + 100, 50, pl),
                                    tf("c", pl + 150, 9ull * pl - 150, pl)};
  auto bv = std::make_unique<CountingBitV>(BitVec(10), 1);
  auto* counting = bv.get();
  auto sel = selected_pieces_from_files(l, std::nullopt, files);
  sel.set(9, false);  // piece 9 stays out (as if its file were deselected)
  auto t = ChunkTracker::create(std::move(bv), sel, l, files);
  std::uint64_t unflushed = 0;
  Id20 ih{};
  for (std::uint32_t p = 0; p < 4; ++p) {
    t.mark_piece_verified(p);
    EXPECT_FALSE(tracker_on_piece_completed(t, p, files, unflushed, 1, ih).finished);
  }
  // The 16 MiB flush failed: the count stays and the next piece retries.
  EXPECT_EQ(counting->flushes, 1);
  EXPECT_EQ(unflushed, 16ull << 20);
  t.mark_piece_verified(4);
  tracker_on_piece_completed(t, 4, files, unflushed, 1, ih);
  EXPECT_EQ(counting->flushes, 2);
  EXPECT_EQ(unflushed, 0u);
  EXPECT_EQ(t.file_have_bytes()[1], 50u);
  EXPECT_EQ(t.file_have_bytes()[0], pl + 100u);
  for (std::uint32_t p = 5; p < 9; ++p) {
    t.mark_piece_verified(p);
    EXPECT_EQ(tracker_on_piece_completed(t, p, files, unflushed, 1, ih).finished, p == 8);
  }
  // Finishing with a selected piece flushes at once.
  EXPECT_EQ(counting->flushes, 3);
  EXPECT_EQ(unflushed, 0u);
  // A piece outside the selection after the finish neither flushes nor counts as the finish.
  t.mark_piece_verified(9);
  EXPECT_TRUE(tracker_on_piece_completed(t, 9, files, unflushed, 1, ih).finished);
  EXPECT_EQ(counting->flushes, 3);
  EXPECT_EQ(unflushed, pl);
}

TEST(FileOps, PiecesAcrossFilesChunksAndTheStopFlag) {
  TempDir t;
  const std::uint32_t pl = 32768;
  // A piece spanning three files: tail of a, all of the short b, head of c; an empty file between.
  std::string a = random_bytes(20000, 1), b = random_bytes(5000, 2), c = random_bytes(40000, 3);
  std::string stream = a + b + c;
  TorrentMetadata m;
  m.piece_length = pl;
  m.files = {tf("a", 0, 20000, pl), tf("e", 20000, 0, pl), tf("b", 20000, 5000, pl), tf("c", 25000, 40000, pl)};
  m.lengths = TorrentLengths::make(stream.size(), pl);
  for (std::size_t off = 0; off < stream.size(); off += pl) {
    auto d = sha1(std::string_view(stream).substr(off, pl));
    m.piece_hashes.append(reinterpret_cast<const char*>(d.data()), 20);
  }
  ManagedTorrentShared shared;
  shared.output_folder = t.path();
  shared.options.allow_overwrite = true;
  auto s = FilesystemStorageFactory().create_and_init(shared, m);
  FileOps ops(m, *s);
  // Write every chunk; the one at 16384 crosses a, e, b and c.
  for (std::uint32_t p = 0; p < m.lengths.total_pieces(); ++p)
    for (std::uint32_t k = 0; k < m.lengths.chunks_in_piece(p); ++k) {
      auto ci = m.lengths.chunk_info(p, k);
      std::string_view part = std::string_view(stream).substr(m.lengths.piece_offset(p) + ci.offset, ci.size);
      Bytes all(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
      ops.write_chunk(ci, all.subspan(0, 1000), all.subspan(1000));
    }
  EXPECT_EQ(read_file(t.path() / "b"), b);
  EXPECT_EQ(read_file(t.path() / "c"), c);
  EXPECT_TRUE(ops.check_piece(0));
  EXPECT_TRUE(ops.check_piece(1));
  std::vector<std::uint8_t> buf(16384);
  ops.read_chunk(m.lengths.chunk_info(0, 1), buf);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), stream.substr(16384, 16384));
  std::vector<std::uint8_t> small(16383);
  EXPECT_THROW(ops.read_chunk(m.lengths.chunk_info(0, 1), small), Error);
  std::atomic<std::uint64_t> progress{0};
  std::atomic<bool> stop{true};
  try {
    ops.initial_check(progress, stop);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "initial check paused");
  }
  EXPECT_EQ(progress.load(), 0u);
  stop = false;
  overwrite_at(t.path() / "b", 10, "x");
  EXPECT_EQ(bits_text(ops.initial_check(progress, stop)), "01");
  EXPECT_EQ(progress.load(), stream.size());
  EXPECT_FALSE(ops.check_piece(0));
}

// Enough pieces for the check's 16-piece lanes and some left over for one at
// a time, over padding, a deleted file and a file cut short, with corrupt
// pieces in both.
TEST(FileOps, InitialCheckFindsCorruptMissingAndShortFilesInLanesAndAlone) {
  TempDir t;
  const std::uint32_t pl = 16384;
  const std::string a = random_bytes(40 * pl + 100, 21), b = random_bytes(20 * pl, 22),
                    c = random_bytes(30 * pl + 5000, 23), d = random_bytes(12 * pl + 7, 24);
  const std::uint64_t pad = pl - 100;  // a's last piece filled up with zeros
  const std::string stream = a + std::string(pad, '\0') + b + c + d;
  const std::uint64_t b_at = a.size() + pad, c_at = b_at + b.size(), d_at = c_at + c.size();
  TorrentMetadata m;
  m.piece_length = pl;
  m.files = {tf("a", 0, a.size(), pl), tf("pad", a.size(), pad, pl, true), tf("b", b_at, b.size(), pl),
             tf("c", c_at, c.size(), pl), tf("d", d_at, d.size(), pl)};
  m.lengths = TorrentLengths::make(stream.size(), pl);
  for (std::size_t off = 0; off < stream.size(); off += pl) {
    auto h = sha1(std::string_view(stream).substr(off, pl));
    m.piece_hashes.append(reinterpret_cast<const char*>(h.data()), 20);
  }
  const std::uint32_t pieces = m.lengths.total_pieces();
  ASSERT_EQ(pieces, 104u);  // six sets of 16, then eight with the short last one
  write_file(t.path() / "a", a);
  write_file(t.path() / "c", c);
  write_file(t.path() / "d", d);
  const std::uint64_t cut = 20000;
  fs::resize_file(t.path() / "c", c.size() - cut);
  const std::uint64_t bad[] = {5 * pl + 10, d_at + d.size() - 3};  // pieces 5 and 103
  overwrite_at(t.path() / "a", bad[0], "x");
  overwrite_at(t.path() / "d", bad[1] - d_at, "x");
  ManagedTorrentShared shared;
  shared.output_folder = t.path();
  shared.options.allow_overwrite = true;
  auto s = FilesystemStorageFactory().create_and_init(shared, m);
  FileOps ops(m, *s);
  auto touches = [&](std::uint32_t p, std::uint64_t from, std::uint64_t to) {
    return m.lengths.piece_offset(p) < to && from < m.lengths.piece_offset(p) + m.lengths.piece_len(p);
  };
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    std::atomic<std::uint64_t> progress{0};
    std::atomic<bool> stop{false};
    const BitVec have = ops.initial_check(progress, stop, threads);
    EXPECT_EQ(progress.load(), stream.size());
    for (std::uint32_t p = 0; p < pieces; ++p) {
      SCOPED_TRACE(p);
      const bool corrupt = touches(p, bad[0], bad[0] + 1) || touches(p, bad[1], bad[1] + 1);
      const bool missing = touches(p, b_at, c_at) || touches(p, d_at - cut, d_at);
      // The rest of c: good, or missing once the cut was found.
      if (!missing && touches(p, c_at, d_at)) continue;
      EXPECT_EQ(have.get(p), !corrupt && !missing);
    }
  }
  EXPECT_FALSE(fs::exists(t.path() / "pad"));
  std::atomic<std::uint64_t> progress{0};
  std::atomic<bool> stop{true};
  EXPECT_EQ(error_of([&] { ops.initial_check(progress, stop, 3); }), "initial check paused");
  EXPECT_EQ(progress.load(), 0u);
}
