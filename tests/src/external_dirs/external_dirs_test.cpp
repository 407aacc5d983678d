// The walk for external track folders over real folder trees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "src/external_dirs/external_dirs.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;

namespace fs = std::filesystem;
using hv::external_dirs::external_track_dirs;
using hv::external_dirs::TrackDirs;

namespace {

struct Tree {
  TempDir dir;
  const fs::path& root = dir.path();
  void file(const std::string& rel) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "x";
  }
  TrackDirs walk() { return external_track_dirs(root / "film.mkv"); }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(ExternalDirs, FindsFoldersHoldingTrackFiles) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> subs, audio;
  } cases[] = {
      {{"Subs/English/1.srt", "Subs/Russian/2.ass"}, {"Subs/English", "Subs/Russian"}, {}},
      {{"Both/1.srt", "Both/1.mka"}, {"Both"}, {"Both"}},
      {{"beside.srt"}, {}, {}},
      {{"A/B/C/D/x.srt", "E/F/G/y.SRT"}, {"E/F/G"}, {}},
      {{".subs/a.srt", "Subs;old/a.srt", "C:x/a.srt", "Audio/Studio X/dub.FLAC", "Misc/readme.txt", "Misc/.srt"},
       {}, {"Audio/Studio X"}},
  };
  for (const Case& c : cases) {
    Tree t;
    t.file("film.mkv");
    for (const auto& f : c.files) t.file(f);
    TrackDirs d = t.walk();
    EXPECT_EQ(sorted(d.subs), c.subs) << c.files.front();
    EXPECT_EQ(d.audio, c.audio) << c.files.front();
  }
}

TEST(ExternalDirs, LinksAreNotEnteredAndShallowFoldersComeFirst) {
  Tree t;
  t.file("Deep/Er/a.srt");
  t.file("Top/a.srt");
  fs::create_directory_symlink(t.root / "Top", t.root / "Linked");
  TrackDirs d = t.walk();
  ASSERT_EQ(d.subs.size(), 2u);
  EXPECT_EQ(d.subs[0], "Top");
  EXPECT_EQ(d.subs[1], "Deep/Er");
}

TEST(ExternalDirs, TheEntryBudgetEndsTheWalk) {
  Tree t;
  fs::create_directories(t.root / "Many");
  for (int i = 0; i < 4100; ++i) std::ofstream(t.root / "Many" / ("f" + std::to_string(i))) << "";
  t.file("Many/Subs/a.srt");
  TrackDirs d = t.walk();
  EXPECT_TRUE(d.subs.empty());
  EXPECT_EQ(hv::external_dirs::to_json(d), R"({"subs":[],"audio":[]})");
}

TEST(ExternalDirs, NoParentOrNoFolderGivesEmptyLists) {
  EXPECT_TRUE(external_track_dirs("film.mkv").subs.empty());
  EXPECT_TRUE(external_track_dirs("/no/such/folder/film.mkv").audio.empty());
}
