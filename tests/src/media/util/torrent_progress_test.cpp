/*
 * Checks how piece flags of a torrent turn into the buffered parts of one file, and when a file
 * counts as complete. The first half passes flags, piece length, file offset and file length, and
 * compares the resulting fractions of the file. The second half asks a fake torrent for lengths
 * and progress, so states such as missing metadata can be set by hand.
 */
#include "src/media/util/torrent_progress.h"

#include <gtest/gtest.h>

using hv::media::BufferedRanges;
using hv::media::buffered_fractions;

// Most rows use 4-byte pieces and a file at bytes 6 to 16. Piece 1 covers 4 to 8, of which 6 to 8
// belong to the file: 0.0 to 0.2. Piece 2 covers 8 to 12, giving 0.2 to 0.6, and neighbours merge
// into one range.
TEST(BufferedFractions, Table) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> pieces;
    std::uint64_t piece_len, offset, length;
    BufferedRanges want;
  } cases[] = {
      {"two pieces joined", {0, 1, 1, 0}, 4, 6, 10, {{0.0, 0.6}}},
      {"gap between", {0, 1, 0, 1}, 4, 6, 10, {{0.0, 0.2}, {0.6, 1.0}}},
      {"all present", {1, 1, 1, 1}, 4, 6, 10, {{0.0, 1.0}}},
      {"none present", {0, 0, 0, 0}, 4, 6, 10, {}},
      {"piece before the file ignored", {1, 0, 0, 0}, 4, 6, 10, {}},
      {"flags missing for the tail", {0, 1}, 4, 6, 10, {{0.0, 0.2}}},
      {"no flags", {}, 4, 6, 10, {}},
      {"flag other than 1 is missing", {0, 2, 1, 0}, 4, 6, 10, {{0.2, 0.6}}},
      {"zero piece length", {1}, 0, 0, 10, {}},
      {"zero file length", {1}, 4, 0, 0, {}},
      {"single piece file", {1}, 16, 0, 10, {{0.0, 1.0}}},
      {"file inside one piece", {0, 1}, 100, 120, 30, {{0.0, 1.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buffered_fractions(c.pieces, c.piece_len, c.offset, c.length);
    // Sizes must match before the loop, which indexes both lists by the same counter.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].first, c.want[i].first, 1e-12);
      EXPECT_NEAR(got[i].second, c.want[i].second, 1e-12);
    }
  }
}

TEST(BufferedFractions, HugeOffsetsDoNotWrap) {
  // Offset plus length here would wrap to 4, which lies within reach of these four flags.
  std::vector<std::uint8_t> pieces(4, 1);
  // Pieces beyond the flag table are missing; nothing wraps into range.
  EXPECT_TRUE(buffered_fractions(pieces, 1, UINT64_MAX - 5, 10).empty());
  // Two pieces of 2^63-1 bytes leave one byte for the third, whose end lies beyond 64 bits.
  auto whole = buffered_fractions(pieces, UINT64_MAX / 2, 0, UINT64_MAX);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_DOUBLE_EQ(whole[0].second, 1.0);
}

namespace {
// An empty length stands both for missing metadata and for an index past the list. The progress
// list is returned as set, so it may be shorter than the lengths.
struct FakeTorrent : hv::media::TorrentFileProgress {
  bool resolved = true;
  std::vector<std::uint64_t> lengths, done;
  std::optional<std::uint64_t> file_length(std::size_t i) const override {
    if (!resolved || i >= lengths.size()) return std::nullopt;
    return lengths[i];
  }
  std::vector<std::uint64_t> file_progress() const override { return done; }
};
}  // namespace

// A zero-length file is not complete, although 0 of 0 bytes are done.
TEST(TorrentFileComplete, Table) {
  struct Case {
    const char* name;
    bool resolved;
    std::vector<std::uint64_t> lengths, done;
    std::size_t index;
    bool want;
  } cases[] = {
      {"complete", true, {10, 20}, {10, 20}, 1, true},
      {"one byte short", true, {10, 20}, {10, 19}, 1, false},
      {"zero-length file", true, {0}, {0}, 0, false},
      {"index beyond the list", true, {10}, {10}, 1, false},
      {"no metadata yet", false, {10}, {10}, 0, false},
      {"snapshot lacks the entry", true, {10, 20}, {10}, 1, false},
  };
  for (const auto& c : cases) {
    FakeTorrent t;
    t.resolved = c.resolved;
    t.lengths = c.lengths;
    t.done = c.done;
    EXPECT_EQ(hv::media::torrent_file_complete(t, c.index), c.want) << c.name;
  }
}
