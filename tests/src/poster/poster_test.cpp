// Poster files, capture by decoding and capture from a screenshot, on media
// made with ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "src/poster/poster.h"
#include "src/thumbs/cache/thumb_cache.h"
#include "tests/support/media/media_fixture.h"

using namespace hv::poster;
using hv::test::TempDir;
using hv::thumbs::decode_poster_blob;
using hv::thumbs::encode_poster_blob;
namespace fs = std::filesystem;

namespace {

struct Media {
  TempDir dir;
  std::string pattern, black, shot, tall_shot;
  Media() {
    pattern = dir.file("pattern.mp4");
    black = dir.file("black.mp4");
    shot = dir.file("shot.jpg");
    tall_shot = dir.file("line.png");
    // At 25 frames a second, -g 25 gives a keyframe at 0, 1, 2 and 3 s. PosterFrame relies on this
    // when it asks for 2.5 s and expects 2.0, so changing the rate or -g changes that result.
    EXPECT_TRUE(hv::testmedia::run_ffmpeg(
        "-f lavfi -i testsrc2=s=320x240:r=25:d=4 -c:v libx264 -preset ultrafast -g 25 \"" + pattern + "\""));
    // Frames of plain black give a capture no usable candidate at any position.
    EXPECT_TRUE(hv::testmedia::run_ffmpeg(
        "-f lavfi -i color=black:s=160x120:r=25:d=2 -c:v libx264 -preset ultrafast \"" + black + "\""));
    EXPECT_TRUE(hv::testmedia::run_ffmpeg("-f lavfi -i testsrc2=s=1920x1080 -frames:v 1 \"" + shot + "\""));
    // Despite its name the picture is 64 pixels wide and one high, in a single flat colour.
    EXPECT_TRUE(hv::testmedia::run_ffmpeg("-f lavfi -i color=red:s=64x64 -vf scale=64:1,format=rgb24 -frames:v 1 \"" + tall_shot + "\""));
  }
};
// The static local is built on first use, so ffmpeg runs once and the tests share the clips. They
// must leave these files unchanged; a test that needs a file it can lose copies one.
Media& media() {
  static Media m;
  return m;
}

// Binary mode keeps the bytes of a blob or image as they are on every platform. A file that can't
// be opened yields an empty string.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Width and height from a JPEG's first start-of-frame marker.
std::pair<int, int> jpeg_size(const std::string& j) {
  // Starts after the two-byte start-of-image marker. A segment is 0xFF, a marker byte and a
  // big-endian length that counts itself but not the marker, hence the step of 2 + len. The bound
  // keeps j[i + 8], the last byte read, inside the string.
  for (size_t i = 2; i + 9 < j.size();) {
    if (static_cast<uint8_t>(j[i]) != 0xFF) return {0, 0};
    uint8_t m = static_cast<uint8_t>(j[i + 1]);
    size_t len = (static_cast<uint8_t>(j[i + 2]) << 8) | static_cast<uint8_t>(j[i + 3]);
    // Baseline (C0) and progressive (C2) frames are recognised; other segments are stepped over,
    // and a file with neither gives {0, 0}.
    if (m == 0xC0 || m == 0xC2) {
      // One precision byte follows the length, then height comes before width. Bytes 01 40 make
      // 320. The casts matter because a plain char may be signed and would spoil the shift.
      int h = (static_cast<uint8_t>(j[i + 5]) << 8) | static_cast<uint8_t>(j[i + 6]);
      int w = (static_cast<uint8_t>(j[i + 7]) << 8) | static_cast<uint8_t>(j[i + 8]);
      return {w, h};
    }
    i += 2 + len;
  }
  return {0, 0};
}

}  // namespace

TEST(PosterBlob, SourceCutAndEmptyParts) {
  std::string long_source;
  while (long_source.size() < 70000) long_source += "é";  // two bytes each
  auto blob = decode_poster_blob(encode_poster_blob(long_source, "IMG"));
  ASSERT_TRUE(blob);
  // The source is limited to 65535 bytes, which would fall in the middle of a two-byte letter, so
  // the cut moves back to 65534 and the text stays valid UTF-8.
  EXPECT_EQ(blob->source.size(), 65534u);
  EXPECT_EQ(blob->image, "IMG");
  // One-byte letters can fill the limit exactly, and nothing is cut.
  std::string ascii(65535, 'a');
  EXPECT_EQ(decode_poster_blob(encode_poster_blob(ascii, ""))->source, ascii);
  auto empty = decode_poster_blob(encode_poster_blob("", ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->source.empty() && empty->image.empty());
  // The text ends one byte after the tag, before the length of the source is complete.
  EXPECT_FALSE(decode_poster_blob("HVP3\x05"));
  // The length announces more source than the three bytes that follow. The explicit size 9 is
  // needed because the literal holds a NUL, where a plain C string would end.
  EXPECT_FALSE(decode_poster_blob(std::string("HVP3\x05\0abc", 9)));
  EXPECT_FALSE(decode_poster_blob(std::string("HVP2\0\0", 6)));
}

TEST(PosterScore, LumaRules) {
  struct Case {
    std::vector<uint8_t> rgb;
    bool usable;
  };
  // 300 bytes are 100 RGB pixels. Both pictures are uniform, so their deviation is 0 and mid grey
  // is refused just as black is.
  std::vector<uint8_t> black(300, 0), flat(300, 128), detailed;
  // Equal channels make grey pixels that alternate between 60 and 200: the mean is 130 and each
  // pixel lies 70 from it, which are the figures checked below.
  for (int i = 0; i < 100; ++i) {
    uint8_t v = i % 2 ? 200 : 60;
    detailed.insert(detailed.end(), {v, v, v});
  }
  std::vector<uint8_t> dim_detail;  // mean about 1.5, deviation 1.5
  for (int i = 0; i < 100; ++i) {
    uint8_t v = i % 2 ? 3 : 0;
    dim_detail.insert(dim_detail.end(), {v, v, v});
  }
  for (const auto& c : {Case{black, false}, Case{flat, false}, Case{detailed, true}, Case{dim_detail, false}}) {
    EXPECT_EQ(poster_usable(luma_stats(c.rgb.data(), c.rgb.size())), c.usable);
  }
  auto s = luma_stats(detailed.data(), detailed.size());
  EXPECT_NEAR(s.mean, 130, 1e-9);
  EXPECT_NEAR(s.deviation, 70, 1e-9);
  // The brightness factor 4m(1 - m), with m = mean / 255, peaks at 1 for mid grey and falls to 0
  // at black and white. Here m is about 0.51, so the score is about 69.97, barely under the
  // deviation of 70.
  EXPECT_NEAR(poster_score(s), 70 * 4 * (130 / 255.0) * (1 - 130 / 255.0), 1e-9);
  EXPECT_EQ(luma_stats(nullptr, 0).mean, 0);
  // Two bytes don't fill one pixel, and the mean is then NaN, unlike the 0 for no data at all.
  // Code that compares the mean must allow for that.
  EXPECT_TRUE(std::isnan(luma_stats(black.data(), 2).mean));
}

TEST(PosterCapture, SavesTheBestCandidate) {
  TempDir cache;
  CacheDirs dirs{cache.path(), {}};
  std::vector<double> ten(10, 1.0);
  ten[0] = 0.5;
  auto r = poster_capture(dirs, "item", media().pattern, ten);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  auto saved = poster_saved(dirs, "item");
  ASSERT_TRUE(saved.ok());
  // The first eight bytes are the slot where poster_frame puts the frame's time as a double. A
  // saved poster carries zeros there, and the JPEG follows.
  EXPECT_EQ(saved->substr(0, 8), std::string(8, '\0'));
  EXPECT_EQ(jpeg_size(saved->substr(8)), std::make_pair(320, 240));
  auto blob = decode_poster_blob(slurp(hv::thumbs::poster_file_path(dirs, "item")->string()));
  EXPECT_EQ(blob->source, media().pattern);

  // Nothing usable: the earlier poster of that id stays.
  r = poster_capture(dirs, "item", media().black, {0.0, 1.0});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(poster_saved(dirs, "item").ok());

  // No positions, a missing video, no cache directory and a private path are all reported as a
  // successful result holding false, not as an error.
  EXPECT_FALSE(*poster_capture(dirs, "x", media().pattern, {}));
  EXPECT_FALSE(*poster_capture(dirs, "x", media().dir.file("none.mp4"), {1.0}));
  EXPECT_FALSE(*poster_capture(CacheDirs{}, "x", media().pattern, {1.0}));
  hv::thumbs::set_private_paths({}, true);
  EXPECT_FALSE(*poster_capture(dirs, "x", media().pattern, {1.0}));
  // The setting isn't tied to dirs, so left on it would affect later tests in the same process.
  hv::thumbs::set_private_paths({}, false);
}

TEST(PosterSaved, Failures) {
  TempDir cache;
  CacheDirs dirs{cache.path(), {}};
  EXPECT_EQ(poster_saved(CacheDirs{}, "a").error(), "no cache directory");
  EXPECT_EQ(poster_saved(dirs, "a").error(), "no saved poster");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next line reads it. Its header stops inside the length.
  std::ofstream(*hv::thumbs::poster_file_path(dirs, "a")) << "HVP3\x01";
  EXPECT_EQ(poster_saved(dirs, "a").error(), "unreadable poster");
  std::ofstream(*hv::thumbs::poster_file_path(dirs, "a")) << encode_poster_blob("", "");
  // A blob with an empty image still counts as readable: the result is the eight zero bytes alone.
  EXPECT_EQ(*poster_saved(dirs, "a"), std::string(8, '\0'));
}

TEST(PosterFrame, FromTheThumbnailCacheElseDecoded) {
  TempDir cache;
  CacheDirs dirs{cache.path(), {}};
  EXPECT_EQ(poster_frame(dirs, media().dir.file("gone.mp4"), 1.0).error(), "file is gone");
  auto decoded = poster_frame(dirs, media().pattern, 2.5);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  // The time is copied out with memcpy because the string's bytes needn't be aligned for a double.
  double t;
  std::memcpy(&t, decoded->data(), 8);
  EXPECT_NEAR(t, 2.0, 1e-6);  // keyframe within 10 s before the position
  auto file = hv::thumbs::thumb_cache_file_path(dirs, media().pattern);
  // Entry 3 holds a frame taken at 2.96 s, and the request for 2.6 s below is answered with it.
  // "JPEG" is no real picture, so getting it back proves that nothing was decoded.
  hv::thumbs::write_thumb_cache_file(*file, media().pattern, 1.0, {{3, {2.96, "JPEG"}}});
  auto cached = poster_frame(dirs, media().pattern, 2.6);
  ASSERT_TRUE(cached.ok());
  std::memcpy(&t, cached->data(), 8);
  EXPECT_EQ(t, 2.96);
  EXPECT_EQ(cached->substr(8), "JPEG");
}

TEST(PosterFromFrame, ScreenshotBecomesAPoster) {
  TempDir cache;
  CacheDirs dirs{cache.path(), {}};
  // A frame path has to be requested first; without one the call fails at once instead of waiting
  // for a file.
  EXPECT_EQ(poster_from_frame(dirs, "link", "https://example.invalid/v").error(), "no frame asked for");
  EXPECT_FALSE(poster_frame_ready());
  // A leftover from an earlier run, which asking for a new path must delete.
  std::ofstream(cache.path() / "poster-frame-old.jpg") << "x";
  auto path = poster_frame_path(dirs);
  ASSERT_TRUE(path.ok());
  EXPECT_FALSE(fs::exists(cache.path() / "poster-frame-old.jpg"));
  EXPECT_EQ(fs::path(*path).parent_path(), cache.path());
  // The copy plays the part of mpv writing its screenshot to the requested path.
  fs::copy_file(media().shot, *path);
  EXPECT_TRUE(poster_frame_ready());
  auto r = poster_from_frame(dirs, "link", "https://example.invalid/v");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(*path));
  // The width shrinks from 1920 to 320 and the height follows in proportion: 1080 * 320 / 1920 =
  // 180.
  EXPECT_EQ(jpeg_size(poster_saved(dirs, "link")->substr(8)), std::make_pair(320, 180));
  // The frame file is gone, so a second call waits out its 5 s.
  EXPECT_EQ(poster_from_frame(dirs, "link", "x").error(), "mpv wrote no frame");

  auto line = save_poster_from_frame(dirs, "line", "x", slurp(media().tall_shot));
  ASSERT_TRUE(line.ok()) << line.error();
  // The one-pixel-high picture decodes but gives no poster, so the answer is false; bytes that
  // aren't an image are an error.
  EXPECT_FALSE(*line);
  EXPECT_FALSE(save_poster_from_frame(dirs, "bad", "x", "not an image").ok());
}

TEST(PosterCleaning, PruneAndPurge) {
  TempDir cache;
  CacheDirs dirs{cache.path(), {}};
  auto dir = *dirs.posters_dir();
  // The flag says whether purging removes the poster. Leading spaces and letter case don't hide a
  // link, while a drive letter, rtp and file sources are kept.
  const std::pair<const char*, bool> sources[] = {
      {"  HTTPS://site/v", true}, {"magnet:?xt=urn:btih:abc", true}, {"rtmp://a/b", true},
      {"C:\\Videos\\a.mkv", false}, {"rtp://a/b", false}, {"file:///a.mkv", false}, {"/home/a.mkv", false}};
  int i = 0;
  for (auto [src, _] : sources) {
    std::ofstream(dir / ("s" + std::to_string(i++) + ".hvp")) << encode_poster_blob(src, "j");
  }
  std::ofstream(dir / "junk.bin") << "x";
  // Three posters have link sources; the fourth file removed is junk.bin, which holds no readable
  // poster.
  EXPECT_EQ(purge_link_posters(dirs), 4u);
  i = 0;
  for (auto [src, gone] : sources) EXPECT_EQ(fs::exists(dir / ("s" + std::to_string(i++) + ".hvp")), !gone) << src;

  std::ofstream(*hv::thumbs::poster_file_path(dirs, "keep")) << encode_poster_blob("a", "b");
  std::ofstream(dir / "UPPER.HVP") << "x";
  // Purging left s3 to s6, and none of their ids is listed, so these four go. An id without a file
  // does no harm, and the upper-case extension is passed over.
  EXPECT_EQ(prune_posters(dirs, {"keep", "unknown"}), 4u);
  EXPECT_TRUE(fs::exists(*hv::thumbs::poster_file_path(dirs, "keep")));
  EXPECT_TRUE(fs::exists(dir / "UPPER.HVP"));
  forget_poster(dirs, "keep");
  EXPECT_FALSE(fs::exists(*hv::thumbs::poster_file_path(dirs, "keep")));
  EXPECT_EQ(prune_posters(CacheDirs{}, {}), 0u);
}
