/*
 * Reads the application's configuration for its file associations, first from small texts with
 * exact results or errors, then from the copy embedded in the program. The show function turns a
 * parsed file into a short text, which read_both compares with the expected one just as it
 * compares an error. The last test pins the shipped groups, so editing the extension list means
 * updating its counts and end entries.
 */
#include <gtest/gtest.h>

#include "src/records/conf.h"
#include "tests/src/records/read_both.h"

namespace {

using hv::test::Case;
using hv::test::read_both;
using namespace hv::records;

// Writes each association as [description|rank|extensions], with "-" for an absent value and a
// comma after each extension. For example, rank "Alternate" and extension "a" give
// [-|Alternate|a,].
std::string show(const ConfFile& f) {
  std::string s;
  for (const auto& a : f.bundle.file_associations) {
    s += "[" + a.description.value_or("-") + "|" + a.rank.value_or("-") + "|";
    for (const auto& e : a.ext) s += e + ",";
    s += "]";
  }
  return s.empty() ? "none" : s;
}

TEST(ConfRecords, Reading) {
  // Unknown keys such as name and role are ignored, and a null description equals a missing one.
  // In array form the order is description, ext, rank, and all three must be there although the
  // object form requires ext alone.
  Case cases[] = {
      {R"({"productName":"H","bundle":{"icon":[]}})", "none"},
      {R"({"bundle":{"fileAssociations":[{"ext":[]}]}})", "[-|-|]"},
      {R"({"bundle":{"fileAssociations":[{"name":"V","role":"Viewer","contentTypes":["x"],"description":null,"rank":"alternate","ext":["mp4"]}]}})",
       "[-|alternate|mp4,]"},
      {R"({"bundle":{"fileAssociations":[[null,["a"],"Alternate"]]}})", "[-|Alternate|a,]"},
      {R"({"bundle":{"fileAssociations":[["d",["a"]]]}})", "invalid length 2, expected struct Assoc with 3 elements"},
      {R"({"version":"1"})", "missing field `bundle`"},
      {R"({"bundle":{"fileAssociations":[{"description":"d"}]}})", "missing field `ext`"},
      {R"({"bundle":{"fileAssociations":{}}})", "invalid type: map, expected a sequence"},
      {R"({"bundle":{"fileAssociations":[{"ext":"mp4"}]}})", R"(invalid type: string "mp4", expected a sequence)"},
      {R"({"bundle":{"fileAssociations":[{"ext":[4]}]}})", "invalid type: integer `4`, expected a string"},
      {R"({"bundle":[]})", ""},
      {R"({"bundle":5})", "invalid type: integer `5`, expected struct ConfBundle"},
      {"[]", "invalid length 0, expected struct ConfFile with 1 element"},
  };
  for (auto& c : cases) {
    // An empty expectation stands for "none", the text for a file without associations. An empty
    // array is accepted as a bundle of that kind.
    if (c.want.empty()) c.want = "none";
    EXPECT_EQ(read_both<ConfFile>(c.in, show), c.want) << c.in;
  }
  EXPECT_EQ(read_conf_file(R"({"bundle":{},"bundle":{}})").error(), "duplicate field `bundle`");
  EXPECT_EQ(read_conf_file(R"({"bundle":{"fileAssociations":[{"ext":[],"rank":"a","rank":"b"}]}})").error(),
            "duplicate field `rank`");
}

TEST(ConfRecords, ShippedGroups) {
  auto conf = read_conf_file(embedded_app_config());
  ASSERT_TRUE(conf) << conf.error();
  const auto& groups = conf->bundle.file_associations;
  // Stops the test here if a group is missing, since the lines below index both.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].description, "Video file");
  EXPECT_FALSE(groups[0].rank);
  EXPECT_EQ(groups[0].ext.size(), 31u);
  EXPECT_EQ(groups[0].ext.front(), "mp4");
  EXPECT_EQ(groups[0].ext.back(), "y4m");
  EXPECT_EQ(groups[1].description, "Audio file");
  // Comparing the optional directly makes an absent rank a plain mismatch; dereferencing it would
  // be undefined.
  EXPECT_EQ(groups[1].rank, "Alternate");
  EXPECT_EQ(groups[1].ext.size(), 30u);
  EXPECT_EQ(groups[1].ext.back(), "weba");
}

}  // namespace
