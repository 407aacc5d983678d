// Metadata of media files the test makes with ffmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src/audio_meta/audio_meta.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;

namespace fs = std::filesystem;
using namespace hv::audio_meta;

namespace {

struct Dir {
  TempDir dir;
  // Refers into `dir`, so `dir` has to be declared first.
  const fs::path& root = dir.path();
  // The arguments go to the shell unquoted, so that a test can pass several options with quotes of
  // its own. A failed run marks the test as failed but still returns the path.
  std::string ffmpeg(const std::string& name, const std::string& args) {
    std::string out = (root / name).string();
    std::string cmd = "ffmpeg -v error -y " + args + " '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }
  // The temporary stream closes at the end of the statement, so the bytes are on disk when the
  // call returns.
  void file(const std::string& name, const std::string& bytes = "img") { std::ofstream(root / name) << bytes; }
};

const char* kTone = "-f lavfi -i sine=frequency=440:duration=3 ";

}  // namespace

TEST(AudioMeta, DurationsFromHeadersAndFromTheProbe) {
  Dir d;
  std::string mka = d.ffmpeg("a.mka", std::string(kTone) + "-c:a flac");
  // Raw ADTS carries no duration in its header: found by the probe.
  std::string aac = d.ffmpeg("b.aac", std::string(kTone) + "-c:a aac");
  // The answer keeps one place for each path, so the missing file in the middle has to show up as
  // null.
  std::string json = audio_durations({mka, (d.root / "missing.mp3").string(), aac});
  double a = 0, b = 0;
  ASSERT_EQ(std::sscanf(json.c_str(), "[%lf,null,%lf]", &a, &b), 2) << json;
  EXPECT_NEAR(a, 3.0, 0.1);
  EXPECT_NEAR(b, 3.0, 0.3);
  EXPECT_EQ(audio_durations({}), "[]");
}

TEST(AudioMeta, TrackNumbersAndTitles) {
  Dir d;
  std::string both = d.ffmpeg("1.flac", std::string(kTone) + "-metadata track=5/12 -metadata disc=2/2 -metadata title='  Song  '");
  // A disc that is not a number counts as disc 1, hence [1,7], and a title of blanks alone gives
  // null.
  std::string no_disc = d.ffmpeg("2.flac", std::string(kTone) + "-metadata track=07 -metadata disc=A2 -metadata title='   '");
  std::string no_track = d.ffmpeg("3.flac", std::string(kTone) + "-metadata disc=1");
  // Tags on the audio stream only: found for numbers, not for the title.
  std::string stream_only = d.ffmpeg("4.mka", std::string(kTone) + "-c:a flac -metadata:s:a:0 track=3 -metadata:s:a:0 title=T");
  // Each pair is disc first, then track, with the total after the slash cut off: 5/12 on disc 2/2
  // gives [2,5].
  EXPECT_EQ(audio_track_numbers({both, no_disc, no_track, stream_only}), "[[2,5],[1,7],null,[1,3]]");
  EXPECT_EQ(container_titles({both, no_disc, stream_only}), R"(["Song",null,null])");
}

// 4294967295 is the largest 32-bit value. One more gives no number instead of wrapping round to 0.
TEST(AudioMeta, ParseTrackNumber) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  } cases[] = {{"3/12", 3}, {" 07 ", 7}, {"A2", std::nullopt}, {"", std::nullopt},
               {"4294967295", 4294967295u}, {"4294967296", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_track_number(c.text), c.want) << c.text;
}

TEST(AudioMeta, EmbeddedCoverWinsOverSidecars) {
  Dir d;
  std::string png = d.ffmpeg("pic.png", "-f lavfi -i color=c=blue:size=8x8 -frames:v 1");
  std::string mp3 = d.ffmpeg("song.mp3", std::string(kTone) + "-i '" + png + "' -map 0 -map 1 -c:v png -disposition:v attached_pic -id3v2_version 3");
  d.file("cover.jpg", "sidecar");
  std::string cover = find_cover_art(mp3);
  // The sidecar's 7 bytes would fail here. A PNG has its name in bytes 1 to 3, after one leading
  // byte.
  ASSERT_GT(cover.size(), 8u);
  EXPECT_EQ(cover.substr(1, 3), "PNG");
}

TEST(AudioMeta, SidecarCoverChoice) {
  struct Case {
    std::vector<std::string> files;
    std::string want;  // empty: none
  } cases[] = {
      {{"Cover.JPG", "back.png"}, "Cover.JPG"},
      {{"cover_2.jpg", "cover.jpg"}, "cover.jpg"},
      {{"scan.png"}, "scan.png"},
      {{"scan1.png", "scan2.png"}, ""},
      {{".cover.jpg", "._cover.jpg"}, ""},
      {{"folder.webp", "track.gif"}, "track.gif"},
  };
  for (const Case& c : cases) {
    Dir d;
    std::string audio = (d.root / "track.flac").string();
    d.file("track.flac", "not audio");
    // Each picture holds its own name as its bytes, so the bytes returned tell which file was
    // chosen.
    for (const auto& f : c.files) d.file(f, f);
    // A folder with a cover's name must not be taken for a picture in any of the cases.
    fs::create_directory(d.root / "front.jpg");
    EXPECT_EQ(find_cover_art(audio), c.want) << c.files.front();
  }
}

TEST(AudioMeta, OnlyLocalFilesAreOpened) {
  Dir d;
  // A local playlist that points to the network must not lead there either.
  d.file("list.m3u", "http://127.0.0.1:9/x.mp3\n");
  EXPECT_EQ(audio_durations({"http://127.0.0.1:9/a.mp3", (d.root / "list.m3u").string()}), "[null,null]");
}
