/*
 * Checks the order in which subtitle fonts are listed and which directory entries count as cache
 * files. The fixture fills a temporary directory, and its kept function runs one of the two entry
 * filters over it, turning the accepted entries into sorted "name:size" texts. The filters differ
 * on directories: the thumbnail one goes by extension alone, while the track one leaves
 * directories out.
 */
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "src/records/listing.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;

namespace {

using namespace hv::records;
namespace fs = std::filesystem;

TEST(ListingRules, FontOrder) {
  // The literal is split after \x89 because a hex escape takes in every hex digit that follows,
  // and the c of "cole" is one.
  std::vector<SubtitleFont> fonts = {
      {"c.ttf", {}}, {"b.ttf", {"Alpha"}}, {"z.otf", {"beta"}}, {"y.otf", {"Beta", "Other"}},
      {"a.ttf", {}}, {"\xc3\x89" "cole.ttf", {}}, {"e.ttf", {"\xc3\x89LAN"}}, {"d.ttf", {"\xc3\xa9lan"}},
  };
  std::sort(fonts.begin(), fonts.end(), subtitle_font_less);
  std::vector<std::string> names;
  for (const auto& f : fonts) names.push_back(f.name);
  // Keys are compared as bytes: "a.ttf" < "alpha" < "beta" < "c.ttf"; equal
  // first keys sort by file name; upper-case non-ASCII letters are lowered.
  EXPECT_EQ(names, (std::vector<std::string>{"a.ttf", "b.ttf", "y.otf", "z.otf", "c.ttf",
                                             "\xc3\x89" "cole.ttf", "d.ttf", "e.ttf"}));
  // A font must not sort before its equal, here the same key once case is lowered and the same
  // file name; std::sort needs this to work at all.
  EXPECT_FALSE(subtitle_font_less({"a", {"X"}}, {"a", {"x"}}));
  EXPECT_EQ(hv::json::to_json_text(SubtitleFont{"f.ttf", {"F", "G"}}), R"({"name":"f.ttf","families":["F","G"]})");
}

class CacheListing : public ::testing::Test {
 protected:
  void file(const std::string& name, std::size_t bytes) {
    std::ofstream(dir_ / name) << std::string(bytes, 'x');
  }
  template <class F>
  std::vector<std::string> kept(F filter) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code form doesn't throw: a failed step ends the loop. The order of a directory is
    // unspecified, so the results are sorted afterwards.
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto e = filter(*it, ec)) {
        out.push_back(e->path.filename().string() + ":" + std::to_string(e->size));
        EXPECT_GT(e->write_time, 116444736000000000ull);  // after 1970
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir temp_;
  // Refers to the path inside temp_, so it has to stay declared after it.
  const fs::path& dir_ = temp_.path();
};

TEST_F(CacheListing, ThumbnailCache) {
  file("x.ktb", 5);
  file("y.KTB", 5);
  file("z.tmp", 5);
  file(".ktb", 5);
  file("noext", 5);
  fs::create_directory(dir_ / "w.ktb");
  auto got = kept([](const fs::directory_entry& e, std::error_code ec) { return thumb_cache_entry_info(e, ec); });
  // The name ".ktb" has no extension by the rules of std::filesystem, and "y.KTB" differs in case.
  // The directory passes with size 0.
  EXPECT_EQ(got, (std::vector<std::string>{"w.ktb:0", "x.ktb:5"}));
  fs::directory_entry any(dir_ / "x.ktb");
  // An error already set rejects even an entry that was accepted above.
  EXPECT_FALSE(thumb_cache_entry_info(any, std::make_error_code(std::errc::io_error)));
}

TEST_F(CacheListing, PreparedTrackCache) {
  file("a.mp4", 3);
  file("b.part", 4);
  file("keep.mp4", 6);
  fs::create_directory(dir_ / "sub");
  fs::create_directory_symlink(dir_ / "sub", dir_ / "linkdir");
  fs::path keep = dir_ / "." / "keep.mp4";
  auto got = kept([&](const fs::directory_entry& e, std::error_code ec) {
    return track_cache_entry_info(e, ec, dir_ / "keep.mp4");
  });
  // Any extension will do, including an unfinished .part file. The file named as the one to keep
  // is left out, as are the directory and the link to it.
  EXPECT_EQ(got, (std::vector<std::string>{"a.mp4:3", "b.part:4"}));
}

}  // namespace
