/*
 * Checks the JSON written for catalog items, releases, feeds and yt-dlp status, then how the
 * catalog settings and an indexer's reply are read. Settings are strict: one bad value fails the
 * whole record with an exact message. An indexer's reply is lenient: once the text itself parses,
 * next_usable_indexer_row moves through the rows and passes over those it can't use. The titles
 * helper drains a reply in that way so a test can compare the surviving rows.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/records/catalog.h"
#include "tests/src/records/read_both.h"

namespace {

using hv::json::to_json_text;
using hv::test::Case;
using hv::test::read_both;
using namespace hv::records;

TEST(CatalogRecords, Writers) {
  CatalogItem item{"movie", 603, "The Title", "Original", std::nullopt, std::nullopt, "", 8.2};
  EXPECT_EQ(to_json_text(item),
            R"({"kind":"movie","id":603,"title":"The Title","original_title":"Original","year":null,"poster":null,"overview":"","rating":8.2})");
  // The details hold their own copy of the item, so setting the year and poster below leaves item
  // alone. In the text the item's keys sit at the top level, ahead of seasons, runtime and genres.
  CatalogDetails d{item, {1, 2}, 120, {"Drama"}};
  d.item.year = 1999;
  d.item.poster = "/p.jpg";
  EXPECT_EQ(to_json_text(d),
            R"({"kind":"movie","id":603,"title":"The Title","original_title":"Original","year":1999,"poster":"/p.jpg","overview":"","rating":8.2,"seasons":[1,2],"runtime":120,"genres":["Drama"]})");
  // The size, 2^40 or 1099511627776, doesn't fit in 32 bits; the ull suffix is needed, as shifting
  // a 32-bit int that far is undefined. A peer count of -1 is written as it is.
  CatalogRelease r{"T", "tr", 1ull << 40, 5, -1, 2160, "HDR", {"V"}, {1}, "magnet:?x", "", "", ""};
  EXPECT_EQ(to_json_text(r),
            R"({"title":"T","tracker":"tr","size":1099511627776,"seeders":5,"peers":-1,"quality":2160,"video_type":"HDR","voices":["V"],"seasons":[1],"magnet":"magnet:?x","torrent":"","created":"","url":""})");
  EXPECT_EQ(to_json_text(std::optional<CatalogRelease>()), "null");
  // Absent values are written as null, so a reader finds the same keys in each item.
  EXPECT_EQ(write_feed(Feed{std::nullopt, {{"Ep 1", std::nullopt, "magnet:?a", std::nullopt, std::nullopt, std::nullopt}}}),
            R"({"title":null,"items":[{"title":"Ep 1","info_hash":null,"magnet":"magnet:?a","torrent_url":null,"size":null,"published":null}]})");
  // A negative time, before the epoch, passes through with its sign.
  EXPECT_EQ(write_feed(Feed{"F", {{"x", "ab", std::nullopt, "http://t/x.torrent", 7, -5}}}),
            R"({"title":"F","items":[{"title":"x","info_hash":"ab","magnet":null,"torrent_url":"http://t/x.torrent","size":7,"published":-5}]})");
  EXPECT_EQ(write_feed_torrent({"ab", std::nullopt}), R"({"info_hash":"ab","name":null})");
  EXPECT_EQ(to_json_text(CatalogTorrent{std::nullopt, "ab", "n"}),
            R"({"magnet":null,"info_hash":"ab","name":"n"})");
  // The to_json call returns a result that can fail, for example on a path that isn't UTF-8, hence
  // the dereference that to_json_text doesn't need.
  EXPECT_EQ(*hv::json::to_json(YtdlpStatus{std::nullopt, false, std::nullopt}),
            R"({"path":null,"managed":false,"version":null})");
  EXPECT_EQ(*hv::json::to_json(YtdlpStatus{"/usr/bin/yt-dlp", false, "2024.01.01"}),
            R"({"path":"/usr/bin/yt-dlp","managed":false,"version":"2024.01.01"})");
}

TEST(CatalogRecords, CatalogConfig) {
  // Each key may be missing and then takes its default, but an explicit null is not the same as
  // missing and is refused. A short array fills the fields from the front, while a fourth value is
  // one too many.
  Case cases[] = {
      {"{}", R"({"indexer":"","disabled":false,"notice":""})"},
      {R"({"disabled":true})", R"({"indexer":"","disabled":true,"notice":""})"},
      {R"({"indexer":"https://i","notice":null})", "invalid type: null, expected a string"},
      {R"({"indexer":"https://i","disabled":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"(["https://i"])", R"({"indexer":"https://i","disabled":false,"notice":""})"},
      {R"(["https://i",true,"off","x"])", "invalid length 4, expected fewer elements in array"},
      {R"({"unknown":[1,2],"notice":"n"})", R"({"indexer":"","disabled":false,"notice":"n"})"},
      {"null", "invalid type: null, expected struct CatalogConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_both<CatalogConfig>(c.in), c.want) << c.in;
  // Repeated keys are tried on the text reader alone, since a parsed value no longer holds the
  // repetition.
  EXPECT_EQ(read_catalog_config(R"({"notice":"a","notice":"b"})").error(), "duplicate field `notice`");
  EXPECT_FALSE(read_catalog_config("{"));
}

// The reply is taken by value because reading rows uses it up; callers move theirs in.
std::vector<std::string> titles(IndexerReply reply) {
  std::vector<std::string> out;
  while (auto row = reply.next_usable_indexer_row()) out.push_back(row->title);
  return out;
}

TEST(CatalogRecords, IndexerRows) {
  // Rows are dropped for an empty or missing magnet, a string where a number belongs, 3000000000
  // in a signed 32-bit field, a negative size, a fraction such as 1080.0, a null list or a
  // repeated key. Row eleven is a short array that reaches the magnet in seventh place, so it
  // counts; row twelve has sixteen values, too many. The fifteenth survives because unknown keys,
  // including the capitalised Title, are ignored.
  const char* reply = R"([
    {"title":"one","magnet":"magnet:?1","sid":12,"size":18446744073709551615,"seasons":[1,2]},
    {"title":"two","magnet":""},
    {"title":"three","magnet":"magnet:?3","sid":"12"},
    {"title":"four"},
    {"title":"five","magnet":"magnet:?5","seasons":["1"]},
    {"title":"six","magnet":"magnet:?6","relased":3000000000},
    {"title":"seven","magnet":"magnet:?7","size":-1},
    {"title":"eight","magnet":"magnet:?8","quality":1080.0},
    {"title":"nine","magnet":"magnet:?9","voices":null},
    {"title":"ten","magnet":"magnet:?a","magnet":"magnet:?a"},
    ["eleven","","",0,0,0,"magnet:?b"],
    ["twelve","","",0,0,0,"magnet:?c","","",0,"",0,[],[],"",1],
    "thirteen", 14, null,
    {"Title":"x","title":"fifteen","magnet":"magnet:?f","extra":{"deep":[[[]]]},"createTime":"2024"}
  ])";
  auto parsed = IndexerReply::parse(reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(titles(std::move(*parsed)), (std::vector<std::string>{"one", "eleven", "fifteen"}));

  // From a parsed value the repeated magnet has already collapsed into one.
  EXPECT_EQ(titles(IndexerReply(nlohmann::json::parse(reply))),
            (std::vector<std::string>{"one", "ten", "eleven", "fifteen"}));

  auto first = IndexerReply::parse(reply)->next_usable_indexer_row();
  ASSERT_TRUE(first);
  // 2^64 - 1 is the largest unsigned 64-bit value, and reading it through a double would round it.
  EXPECT_EQ(first->size, 18446744073709551615ull);
  EXPECT_EQ(first->sid, 12);
  EXPECT_EQ(first->seasons, (std::vector<std::int32_t>{1, 2}));

  // Valid JSON that isn't a list parses but yields no rows; only broken JSON makes parse itself
  // fail.
  EXPECT_TRUE(titles(std::move(*IndexerReply::parse(R"({"title":"x","magnet":"m"})"))).empty());
  EXPECT_FALSE(IndexerReply::parse("[{]"));
}

}  // namespace
