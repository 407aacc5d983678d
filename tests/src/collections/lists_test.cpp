/*
 * Runs the list helpers over small hand-made inputs and compares whole results, order included.
 * The helpers pass over an entry they cannot take instead of failing, so the inputs mix good
 * entries with near misses, and an extra element in the result shows which rule gave way. The
 * tests share no state and can run in any order.
 */
#include "src/collections/lists.h"

#include <gtest/gtest.h>

#include <optional>

#include "src/collections/json_lists.h"

using namespace hv::collections;
using nlohmann::json;

TEST(CollectHttpUrls, KeepsHttpAndHttpsInOrder) {
  std::vector<std::string> in = {"http://a/announce", "udp://c:80", "HTTP://D/", "https://b/announce",
                                 "http:/e", "", "https:", "wss://x"};
  EXPECT_EQ(collect_http_urls(in), (std::vector<std::string>{"http://a/announce", "https://b/announce"}));
  EXPECT_TRUE(collect_http_urls({}).empty());
}

// The result follows the set's byte order, not the order written here. "video" lacks the slash and
// "Video/mp4" has the wrong case.
TEST(CollectVideoMimes, VideoTypesInSetOrder) {
  std::set<std::string> in = {"audio/mpeg", "image/jpeg", "video/mp4", "video/x-matroska", "video", "Video/mp4"};
  EXPECT_EQ(collect_video_mimes(in), (std::vector<std::string_view>{"video/mp4", "video/x-matroska"}));
}

TEST(ReadBeU32List, SlotsInsideTheTable) {
  // Nine bytes hold two whole slots: 00 00 01 00 is 256, then the largest value. Slot 2 would need
  // bytes 8 to 11, so the stray 9 is never read.
  std::vector<std::uint8_t> t = {0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 9};
  EXPECT_EQ(read_be_u32_list(t, 0, 3), (std::vector<std::uint64_t>{256, 0xFFFFFFFFu}));
  EXPECT_EQ(read_be_u32_list(t, 1, 2), (std::vector<std::uint64_t>{0xFFFFFFFFu}));
  EXPECT_TRUE(read_be_u32_list(t, 2, 1).empty());
  EXPECT_TRUE(read_be_u32_list(t, 5, UINT64_MAX).empty());
  EXPECT_EQ(read_be_u32_list(t, 0, UINT64_MAX).size(), 2u);  // a huge range costs nothing
}

TEST(DecodeSigningKeys, OnlyCanonicalBase64OfThirtyTwoBytes) {
  const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
  std::vector<std::string> in = {
      key32,
      "  " + key32 + "\r\n",
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",   // 31 bytes
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g",   // 33 bytes
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",    // padding missing
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh*=",   // outside the alphabet
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=",   // non-canonical last bits
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd-_8=",   // URL-safe alphabet
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX GBkaGxwdHh8=",  // space inside
      "",
  };
  // The first two entries decode, as white space around a key is trimmed. In the entry ending in
  // h9=, the 9 stands for 61, binary 111101, whose last two bits are spare and must be zero, as
  // they are in 8, which is 60.
  auto keys = decode_signing_keys(in);
  ASSERT_EQ(keys.size(), 2u);
  for (const auto& k : keys)
    for (int i = 0; i < 32; ++i) EXPECT_EQ(k[i], i);
}

TEST(ParseCompactPeers, SkipsPortZero) {
  std::vector<std::uint8_t> in = {0xC0, 0xA8, 0x00, 0x01, 0x1A, 0xE1, 0x0A, 0x00, 0x00, 0x01, 0x00, 0x00,
                                  0x7F, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x01, 0x02};
  // An entry is four address bytes and a big-endian port: 0x1AE1 is 6881. The second has port 0,
  // and the last two bytes make no whole entry.
  auto peers = parse_compact_peers(in);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].to_string(), "192.168.0.1:6881");
  EXPECT_EQ(peers[1].to_string(), "127.0.0.1:65535");
}

TEST(ParseIpv4Hints, StrictDottedDecimal) {
  std::vector<std::string> in = {"192.168.1.20", "10.0.0.300", "host.local", "", "10.0.0.7", "1.2.3",
                                 "1.2.3.4.", "1.2.3.4 ", " 1.2.3.4", "01.2.3.4", "1.2.3.-4", "1..2.3",
                                 "0.0.0.0", "255.255.255.255", "1.2.3.4:80", "+1.2.3.4", "1234.1.1.1"};
  auto got = parse_ipv4_hints(in);
  std::vector<Ipv4Addr> want = {{192, 168, 1, 20}, {10, 0, 0, 7}, {0, 0, 0, 0}, {255, 255, 255, 255}};
  EXPECT_EQ(got, want);
}

TEST(JsonLists, NamesAndStrings) {
  auto genres = json::parse(R"([{"id":1,"name":"Drama"},{"name":5},"x",{"name":"Crime"},{"Name":"no"}])");
  EXPECT_EQ(collect_json_names(genres), (std::vector<std::string>{"Drama", "Crime"}));
  auto errors = json::parse(R"(["bad file", 3, null, "quota", ["nested"], {"a":"b"}, true])");
  EXPECT_EQ(collect_json_strings(errors), (std::vector<std::string_view>{"bad file", "quota"}));
  // An object or a plain text where an array belongs gives an empty list.
  EXPECT_TRUE(collect_json_names(json::object({{"name", "x"}})).empty());
  EXPECT_TRUE(collect_json_strings(json("text")).empty());
}

TEST(JsonLists, SubtitleResultsKeepParsedElementsInOrder) {
  auto parse = [](const json& v) -> std::optional<int> {
    // The checks must run in this order: on a const json, operator[] requires that the key exists.
    if (!v.is_object() || !v.contains("id") || !v["id"].is_number_integer()) return std::nullopt;
    return v["id"].get<int>();
  };
  auto data = json::parse(R"([{"id":1},{"id":"x"},{"id":3}])");
  EXPECT_EQ(collect_subtitle_results(data, parse), (std::vector<int>{1, 3}));
  EXPECT_TRUE(collect_subtitle_results(json::array(), parse).empty());
}
