/*
 * Checks how torrent files and magnet links turn into metadata, and which inputs are refused.
 * Input comes from real files run through the mktorrent program, from dictionaries encoded with
 * bc::encode, or from bencode written by hand. Whole torrents go through torrent_file_decode,
 * while parse_info_dict takes the encoded info dictionary alone, so one field can be broken at a
 * time. Refusals surface as Error, whose chain() carries the "error decoding torrent" context that
 * the message() texts compared here do not have. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "engine/bencode/bencode.h"
#include "engine/errors/error.h"
#include "engine/meta/magnet.h"
#include "engine/meta/metainfo.h"
#include "base/utf8/utf8.h"
#include "tests/engine/storage/fixture.h"

using namespace hv::engine;
using namespace hv::engine::test;
namespace bc = hv::bencode;

TEST(Metainfo, ReadsMktorrentFilesWithOffsetsAndPieceRanges) {
  TempDir t;
  // The sizes make files share a piece. With pieces of 2^15 = 32768 bytes, the 40000 + 10 + 30000
  // = 70010 bytes need three pieces, and the last holds 70010 - 65536 = 4474 bytes.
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
  // end_piece is one past the last piece touched. Bytes 40000 to 40009 lie wholly in piece 1
  // (32768 to 65535), giving 1 and 2; the next file starts at 40010 in the same piece and runs
  // into piece 2, giving 1 and 3.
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
  // Encodes an info dictionary with one file of 40000 bytes. At 16384 bytes a piece that takes
  // three hashes, since two pieces cover only 32768, so a call with 16384 and 3 is consistent and
  // any refusal must come from the path or the name.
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
  // Files that cannot all be on disk: one under another, two at one name.
  auto files = [](std::vector<bc::List> paths) {
    bc::List list;
    for (auto& p : paths)
      list.push_back(bc::Value(bc::Dict{{"length", bc::Value(std::int64_t{10})}, {"path", bc::Value(std::move(p))}}));
    return bc::encode(bc::Value(bc::Dict{{"files", bc::Value(std::move(list))},
                                         {"name", bc::Value("t")},
                                         {"piece length", bc::Value(std::int64_t{16384})},
                                         {"pieces", bc::Value(std::string(20, 'h'))}}));
  };
  struct Layout {
    std::string info;
    // The full text is compared because it must name the right pair. The second row lists the
    // nested file first and puts an unrelated one between, so the clash must be found whatever the
    // order; the third clashes only after the line feed becomes "_" on disk.
    std::string error;
  } layouts[] = {
      {files({{"a"}, {"a", "b"}}), "file \"a/b\" lies under \"a\", another file of the torrent"},
      {files({{"d", "e", "f"}, {"x"}, {"d", "e"}}), "file \"d/e/f\" lies under \"d/e\", another file of the torrent"},
      {files({{"a\nb"}, {"a_b"}}), "files \"a\u240Ab\" and \"a_b\" of the torrent get the same name on disk"},
      {files({{"a"}, {"a"}}), "duplicate file path in torrent: \"a\""},
  };
  for (const auto& l : layouts) EXPECT_EQ(error_of([&] { parse_info_dict(l.info); }), l.error);
  // Sharing a folder is no clash, and neither is "ab" beginning with the same letter as folder
  // "a": nesting is judged by whole components, not by string prefix.
  EXPECT_NO_THROW(parse_info_dict(files({{"a", "b"}, {"a", "c"}, {"ab"}})));
  // Each row breaks one rule of the accepted call above. The NUL row passes an explicit length of
  // 3, as the string would otherwise end at the NUL and become plain "a".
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
    // The info key is present here but holds the integer 3, which is reported just like a missing
    // dictionary.
    torrent_file_decode("d4:infoi3ee");
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "error decoding torrent: torrent file has no info dictionary");
  }
}

TEST(Metainfo, NamesOnDiskAndAsShown) {
  struct Case {
    // On disk, each control or text-direction character becomes one "_", however many bytes it
    // takes: U+0085 is two bytes in UTF-8 and still gives a single "_". The shown form keeps them
    // visible, as a control picture where there is one (0x0A gives U+240A) and as <U+XXXX>
    // otherwise. Bytes that are not UTF-8 stay as they are on disk but show as U+FFFD. The
    // 255-byte name marks the longest that passes unchanged.
    std::string component, disk, shown;
  } cases[] = {
      {"Film (2020).mkv", "Film (2020).mkv", "Film (2020).mkv"},
      {"a\nb.mkv", "a_b.mkv", "a\u240Ab.mkv"},
      {"cr\rtab\tesc\x1b", "cr_tab_esc_", "cr\u240Dtab\u2409esc\u241B"},
      {"del\x7f", "del_", "del\u2421"},
      {"c1\xc2\x85x", "c1_x", "c1<U+0085>x"},
      {"rtl\u202Egnp.exe", "rtl_gnp.exe", "rtl<U+202E>gnp.exe"},
      {"iso\u2066x\u2069\u200F", "iso_x__", "iso<U+2066>x<U+2069><U+200F>"},
      {"caf\u00e9 \u65e5\u672c", "caf\u00e9 \u65e5\u672c", "caf\u00e9 \u65e5\u672c"},
      {"bad\xff\xfe", "bad\xff\xfe", "bad\uFFFD\uFFFD"},
      {std::string(255, 'n'), std::string(255, 'n'), std::string(255, 'n')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(disk_name(c.component), c.disk) << c.shown;
    EXPECT_EQ(shown_name(c.component), c.shown);
  }
  // Longer than a folder entry can be: cut to 255 bytes at a character
  // boundary, the extension kept, two long names kept apart.
  const std::string e = "\u00e9";
  // The first two names are both 304 bytes and differ only at byte 300, beyond what fits, so
  // cutting alone would make them equal. The third is made of two-byte characters, so a cut at an
  // arbitrary byte could split one and fail the UTF-8 check below.
  for (const std::string& longer : {std::string(300, 'x') + ".mkv", std::string(299, 'x') + "y.mkv",
                                    [&] { std::string s; for (int i = 0; i < 200; ++i) s += e; return s + ".srt"; }(),
                                    std::string(300, 'z') + "." + std::string(40, 'e')}) {
    const std::string d = disk_name(longer);
    EXPECT_LE(d.size(), 255u);
    EXPECT_GT(d.size(), 200u);
    EXPECT_TRUE(hv::utf8::valid(d)) << d;
    EXPECT_EQ(d.substr(0, 20), longer.substr(0, 20));
    const auto dot = longer.rfind('.');
    // The count includes the dot, so ".mkv" is 4 and must survive, while the last name's 41-byte
    // ending is too long to be held to this.
    if (longer.size() - dot <= 8) {
      EXPECT_EQ(d.substr(d.size() - (longer.size() - dot)), longer.substr(dot));
    }
  }
  EXPECT_NE(disk_name(std::string(300, 'x') + ".mkv"), disk_name(std::string(299, 'x') + "y.mkv"));
  // The shortened name must depend on the component alone, so that repeated calls lead to the same
  // file.
  EXPECT_EQ(disk_name(std::string(300, 'x') + ".mkv"), disk_name(std::string(300, 'x') + ".mkv"));
  TorrentFile f;
  // At 256 bytes the second component is one over the limit. Each component is converted by itself
  // before joining, and only the disk form is shortened; the shown path keeps the full name.
  f.components = {"S\n1", std::string(256, 'q')};
  EXPECT_EQ(f.disk_relative_path(), "S_1/" + disk_name(std::string(256, 'q')));
  EXPECT_EQ(f.shown_path(), "S\u240A1/" + std::string(256, 'q'));
}

TEST(Metainfo, WhiteSpaceAndNulAfterTheDictionaryAreIgnored) {
  const std::string torrent = "d4:infod6:lengthi3e4:name1:a12:piece lengthi16384e6:pieces20:" + std::string(20, 'x') + "ee";
  const auto hash = torrent_file_decode(torrent).meta.info_hash;
  using namespace std::string_literals;
  // The s suffix keeps embedded NUL bytes, which a plain literal would end at. A failure prints
  // the tail's size because its characters are invisible.
  for (const std::string& tail : {"\n"s, "\r\n"s, "\0"s, " \t\0\0\n"s, "\f\v"s})
    EXPECT_EQ(torrent_file_decode(torrent + tail).meta.info_hash, hash) << tail.size();
  struct Bad {
    // The offset points at the first byte that cannot be ignored, not at the end of the
    // dictionary: two line feeds before "d1:ae" move it to size + 2.
    std::string tail, chain;
  } bad[] = {
      {"x", "error decoding torrent: trailing bytes at offset " + std::to_string(torrent.size())},
      {"\n\nd1:ae", "error decoding torrent: trailing bytes at offset " + std::to_string(torrent.size() + 2)},
      {"\0\xff"s, "error decoding torrent: trailing bytes at offset " + std::to_string(torrent.size() + 1)},
  };
  for (const auto& b : bad) {
    try {
      torrent_file_decode(torrent + b.tail);
      // Without this, a tail that is wrongly accepted would pass unnoticed, since the comparison
      // sits in the catch block.
      ADD_FAILURE() << "accepted " << b.tail;
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), b.chain);
    }
  }
}

TEST(Magnet, ParsesTheFormsAndRefusesTheRest) {
  // Covers decoding and merging at once: "+" and "%20" both become spaces, the repeated tracker is
  // kept once, "tr.1" counts as a tracker like "tr", and "2-4" includes both ends.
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
  // Keys in any case; "so" entries that do not read are skipped, several
  // "so" values merge.
  struct Select {
    std::string query;
    // Holds no value when no entry could be read, which differs from an empty list. Indices keep
    // the order in which they first appear: "0,2" followed by "1,2-3" gives 0, 2, 1, 3, neither
    // sorted nor with 2 repeated.
    std::optional<std::vector<std::size_t>> want;
  } selects[] = {
      {"&SO=1&Dn=n", std::vector<std::size_t>{1}},
      {"&so=7-4,1", std::vector<std::size_t>{1}},
      {"&so=3-,2", std::vector<std::size_t>{2}},
      {"&so=a,0", std::vector<std::size_t>{0}},
      {"&so=,,1", std::vector<std::size_t>{1}},
      {"&so=-1,x-y,5", std::vector<std::size_t>{5}},
      {"&so=0,2&so=1,2-3", std::vector<std::size_t>{0, 2, 1, 3}},
      {"&so=a", std::nullopt},
      {"&so=", std::nullopt},
  };
  for (const auto& c : selects) EXPECT_EQ(Magnet::parse(hash + c.query).select_only, c.want) << c.query;
  auto upper = Magnet::parse("magnet:?XT=urn:btih:C5D3466177778F415FD4695351E38D128FB51295&dN=Up&TR=udp://t9:1");
  EXPECT_EQ(upper.info_hash, m.info_hash);
  EXPECT_EQ(upper.name, "Up");
  EXPECT_EQ(upper.trackers, std::vector<std::string>{"udp://t9:1"});
  // The "00" link fails for its short hash, because a reversed range alone is merely skipped, as
  // "7-4" shows above. The last link has a good hash and is refused for the width of its range; a
  // huge index in a narrow range was accepted earlier.
  for (const char* bad : {"http://x", "magnet:?dn=x", "magnet:?xt=urn:btih:zz", "magnet:?xt=urn:btih:00&so=5-1",
                          "magnet:?xt=urn:btih:C5D3466177778F415FD4695351E38D128FB51295&so=0-999999999999"})
    EXPECT_THROW(Magnet::parse(bad), Error) << bad;
}
