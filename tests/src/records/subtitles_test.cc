/*
 * Checks how one search item becomes a subtitle record, how a list of items is collected, and what
 * text the session and result records are read from and written as. A search item goes from JSON
 * text through the parser to its written form, so one string comparison covers the values, their
 * names and their order. Session texts go through read_both, while the result records are only
 * written.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/collections/json_lists.h"
#include "src/records/subtitles.h"
#include "tests/src/records/read_both.h"

namespace {

using hv::json::to_json_text;
using hv::test::read_both;
using namespace hv::records;
using Json = nlohmann::json;

// A refused item gives an empty result, shown as a bare word that is not JSON and so cannot be
// mistaken for a written record.
std::string parsed(const std::string& item) {
  auto r = parse_subtitle_result(Json::parse(item));
  return r ? to_json_text(*r) : "dropped";
}

// Only the first file's id decides whether an item is kept: it must be an integer, and
// 9223372036854775808, one above the signed 64-bit maximum, is dropped. Wrong types elsewhere fall
// back to defaults, so a download count of "9" gives 0 and a year of 1.5 gives null. An empty
// movie_name yields to title, machine_translated alone sets ai_translated, and an fps of 0 or -2
// becomes null.
TEST(SubtitleRecords, ParseSearchItem) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"attributes":{"files":[{"file_id":42,"file_name":"a.srt"}],"language":"en","release":"R","download_count":9,
           "moviehash_match":true,"hearing_impaired":false,"from_trusted":true,"ai_translated":false,"machine_translated":true,
           "fps":23.976,"uploader":{"name":"up"},
           "feature_details":{"movie_name":"","title":"The Show","year":2020,"parent_title":"P","season_number":2,"episode_number":5}}})",
       R"({"file_id":42,"file_name":"a.srt","language":"en","release":"R","movie":"The Show","year":2020,"parent":"P","season":2,"episode":5,"downloads":9,"hash_match":true,"hearing_impaired":false,"from_trusted":true,"ai_translated":true,"fps":23.976,"uploader":"up"})"},
      {R"({"attributes":{"files":[{"file_id":1}],"fps":0,"download_count":"9","moviehash_match":"true"}})",
       R"({"file_id":1,"file_name":"","language":"","release":"","movie":"","year":null,"parent":"","season":null,"episode":null,"downloads":0,"hash_match":false,"hearing_impaired":false,"from_trusted":false,"ai_translated":false,"fps":null,"uploader":""})"},
      {R"({"attributes":{"files":[{"file_id":1}],"fps":-2,"feature_details":{"movie_name":"M","title":"T","year":1.5}}})",
       R"({"file_id":1,"file_name":"","language":"","release":"","movie":"M","year":null,"parent":"","season":null,"episode":null,"downloads":0,"hash_match":false,"hearing_impaired":false,"from_trusted":false,"ai_translated":false,"fps":null,"uploader":""})"},
      {R"({"attributes":{"files":[{"file_id":1.5}]}})", "dropped"},
      {R"({"attributes":{"files":[{"file_id":"1"}]}})", "dropped"},
      {R"({"attributes":{"files":[{}]}})", "dropped"},
      {R"({"attributes":{"files":[]}})", "dropped"},
      {R"({"attributes":{"files":[{"file_id":9223372036854775808}]}})", "dropped"},
      {R"({"attributes":{}})", "dropped"},
      {R"({})", "dropped"},
      {R"([1])", "dropped"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.in), c.want) << c.in;

  // The 5 in the middle is skipped without ending the collection, so three elements give two
  // records in their original order.
  auto all = hv::collections::collect_subtitle_results(Json::parse(
      R"([{"attributes":{"files":[{"file_id":1}]}},5,{"attributes":{"files":[{"file_id":2}],"moviehash_match":true}}])"),
                                                        parse_subtitle_result);
  // The check must stop the test on failure, since all[1] is read next.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].file_id, 2);
  EXPECT_EQ(subs_match_kind(all), "hash");
  // Removing the only hash match changes the answer: one match is enough for "hash", and without
  // one, or with an empty list, it is "title".
  all.pop_back();
  EXPECT_EQ(subs_match_kind(all), "title");
  EXPECT_EQ(subs_match_kind({}), "title");
}

// In the array form fields go by position and the optional last one may be left off, so two
// elements are enough and one is not. An unknown member such as x is ignored.
TEST(SubtitleRecords, SessionAndResults) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"username":"u","token":"t"})", R"({"username":"u","token":"t","base_url":null})"},
      {R"({"username":"u","token":"t","base_url":"api.example","x":1})", R"({"username":"u","token":"t","base_url":"api.example"})"},
      {R"({"username":"u"})", "missing field `token`"},
      {R"({"username":"u","token":"t","base_url":5})", "invalid type: integer `5`, expected a string"},
      {R"(["u","t"])", R"({"username":"u","token":"t","base_url":null})"},
      {R"(["u"])", "invalid length 1, expected struct Session with 3 elements"},
      {R"("u")", R"(invalid type: string "u", expected struct Session)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_both<Session>(c.in), c.want) << c.in;
  // Read from text only, because parsing to a value first would merge the repeated member.
  EXPECT_EQ(read_session(R"({"username":"u","token":"t","token":"t"})").error(), "duplicate field `token`");
  EXPECT_EQ(write_session({"u", "t", std::nullopt}), R"({"username":"u","token":"t","base_url":null})");

  // These are filled by position, so the order of a record's fields matters here as well as in the
  // output. Empty optionals are written as null, not left out.
  EXPECT_EQ(to_json_text(SubsSearchPage{{}, "title", true, false, 0}),
            R"({"items":[],"match_kind":"title","hash_tried":true,"hash_blocked":false,"total":0})");
  EXPECT_EQ(*hv::json::to_json(SubsDownload{"/s/a.srt", std::nullopt, "tomorrow"}),
            R"({"path":"/s/a.srt","remaining":null,"reset":"tomorrow"})");
  EXPECT_EQ(to_json_text(SubsError{"quota", "406: spent", std::nullopt}),
            R"({"kind":"quota","message":"406: spent","reset":null})");
  EXPECT_EQ(to_json_text(SubsAccount{true, "u", false, 20, 19, std::nullopt, false}),
            R"({"signed_in":true,"username":"u","remembered_password":false,"allowed_downloads":20,"remaining_downloads":19,"level":null,"keychain_failed":false})");
  EXPECT_EQ(to_json_text(ReleaseHash{"00000000deadbeef", 12}), R"({"hash":"00000000deadbeef","size":12})");
}

}  // namespace
