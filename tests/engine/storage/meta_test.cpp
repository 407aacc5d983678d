#include <gtest/gtest.h>

#include <limits>

#include "engine/bencode/bencode.h"
#include "engine/errors/error.h"
#include "engine/meta/magnet.h"
#include "engine/meta/metainfo.h"
#include "tests/engine/storage/fixture.h"

using namespace hv::engine;
using namespace hv::engine::test;
namespace bc = hv::bencode;

TEST(Metainfo, ReadsMktorrentFilesWithOffsetsAndPieceRanges) {
  TempDir t;
  write_file(t.path() / "m/a.bin", random_bytes(40000, 1));
  write_file(t.path() / "m/d/b.bin", random_bytes(10, 2));
  write_file(t.path() / "m/d/c.bin", random_bytes(30000, 3));
  auto dec = torrent_file_decode(mktorrent(t.path() / "m", 15, t.path() / "m.torrent"));
  const auto& m = dec.meta;
  EXPECT_EQ(m.name, "m");
  EXPECT_FALSE(m.single_file);
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_EQ(m.lengths.total_length(), 70010u);
  EXPECT_EQ(m.lengths.total_pieces(), 3u);
  EXPECT_EQ(m.lengths.last_piece_length(), 70010u - 65536u);
  EXPECT_EQ(m.files[1].relative_path(), "d/b.bin");
  EXPECT_EQ(m.files[1].offset, 40000u);
  EXPECT_EQ(m.files[1].first_piece, 1u);
  EXPECT_EQ(m.files[1].end_piece, 2u);
  EXPECT_EQ(m.files[2].first_piece, 1u);
  EXPECT_EQ(m.files[2].end_piece, 3u);
  EXPECT_EQ(m.info_hash.bytes, sha1(m.info_bytes));
  EXPECT_EQ(dec.trackers(), std::vector<std::string>{"http://127.0.0.1:9/announce"});
  // Rebuilt around the same info bytes, the torrent keeps its info hash.
  auto rebuilt = torrent_file_decode(torrent_file_build(m.info_bytes, {"udp://t1", "http://t2"}));
  EXPECT_EQ(rebuilt.meta.info_hash, m.info_hash);
  EXPECT_EQ(rebuilt.trackers(), (std::vector<std::string>{"udp://t1", "http://t2"}));
}

TEST(Metainfo, RefusesUnsafePathsAndInconsistentPieces) {
  auto info = [](bc::List path, std::int64_t piece_len, std::size_t hashes, std::string name = "t") {
    bc::Dict f{{"length", bc::Value(std::int64_t{40000})}, {"path", bc::Value(std::move(path))}};
    return bc::encode(bc::Value(bc::Dict{
        {"files", bc::Value(bc::List{bc::Value(std::move(f))})},
        {"name", bc::Value(name)},
        {"piece length", bc::Value(piece_len)},
        {"pieces", bc::Value(std::string(hashes * 20, 'h'))},
    }));
  };
  EXPECT_NO_THROW(parse_info_dict(info({"ok", "file"}, 16384, 3)));
  struct Bad {
    std::string info;
    const char* why;
  } bad[] = {
      {info({"..", "x"}, 16384, 3), "parent component"},
      {info({"a", ""}, 16384, 3), "empty component"},
      {info({"."}, 16384, 3), "dot"},
      {info({"/etc/passwd"}, 16384, 3), "absolute"},
      {info({"a/b"}, 16384, 3), "slash inside a component"},
      {info({std::string("a\0b", 3)}, 16384, 3), "NUL"},
      {info({}, 16384, 3), "no path"},
      {info({"x"}, 16384, 3, ".."), "unsafe torrent name"},
      {info({"x"}, 16384, 2), "too few hashes"},
      {info({"x"}, 16384, 4), "too many hashes"},
      {info({"x"}, 0, 3), "piece length 0"},
  };
  for (const auto& b : bad) EXPECT_THROW(parse_info_dict(b.info), Error) << b.why;
  try {
    parse_info_dict(info({"x"}, 16384, 2));
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "number of piece hashes (2) does not match the number of pieces (3)");
  }
  try {
    torrent_file_decode("d4:infoi3ee");
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "error decoding torrent: torrent file has no info dictionary");
  }
}

TEST(Magnet, ParsesTheFormsAndRefusesTheRest) {
  auto m = Magnet::parse(
      "magnet:?xt=urn:btih:C5D3466177778F415FD4695351E38D128FB51295&dn=My+Movie%20(2020)"
      "&tr=udp%3A%2F%2Ft1%3A80&tr=udp%3A%2F%2Ft1%3A80&tr.1=http://t2/a&x.pe=10.0.0.1:6881&so=0,2-4");
  EXPECT_EQ(id20_fmt_hex(m.info_hash), "c5d3466177778f415fd4695351e38d128fb51295");
  EXPECT_EQ(m.name, "My Movie (2020)");
  EXPECT_EQ(m.trackers, (std::vector<std::string>{"udp://t1:80", "http://t2/a"}));
  EXPECT_EQ(m.peers, std::vector<std::string>{"10.0.0.1:6881"});
  EXPECT_EQ(m.select_only, (std::vector<std::size_t>{0, 2, 3, 4}));
  // Base32 form of the same hash; the text form reads back the same.
  auto b32 = Magnet::parse("magnet:?xt=urn:btih:YXJUMYLXO6HUCX6UNFJVDY4NCKH3KEUV");
  EXPECT_EQ(b32.info_hash, m.info_hash);
  EXPECT_EQ(Magnet::parse(m.to_string()).trackers, m.trackers);
  // The largest index, alone or closing a range, is one file, not a loop.
  constexpr std::size_t top = std::numeric_limits<std::size_t>::max();
  const std::string hash = "magnet:?xt=urn:btih:C5D3466177778F415FD4695351E38D128FB51295";
  EXPECT_EQ(Magnet::parse(hash + "&so=" + std::to_string(top)).select_only, std::vector<std::size_t>{top});
  EXPECT_EQ(Magnet::parse(hash + "&so=" + std::to_string(top - 1) + "-" + std::to_string(top)).select_only,
            (std::vector<std::size_t>{top - 1, top}));
  for (const char* bad : {"http://x", "magnet:?dn=x", "magnet:?xt=urn:btih:zz", "magnet:?xt=urn:btih:00&so=5-1",
                          "magnet:?xt=urn:btih:C5D3466177778F415FD4695351E38D128FB51295&so=0-999999999999"})
    EXPECT_THROW(Magnet::parse(bad), Error) << bad;
}
