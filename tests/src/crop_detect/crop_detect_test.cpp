// The border scan on planes the test paints, the combination rules, and the
// whole detection on clips made with ffmpeg.
#include <gtest/gtest.h>

#include "src/crop_detect/crop_detect.h"
#include "src/crop_detect/crop_scan.h"
#include "tests/support/media/media_fixture.h"

using namespace hv::crop;
using hv::testmedia::run_ffmpeg;
using hv::test::TempDir;

namespace {

// An 8-bit plane: black bars of the given sizes around a bright picture.
struct Painted {
  std::vector<std::uint8_t> bytes;
  Plane plane;
  Painted(std::uint32_t w, std::uint32_t h, CropBorders bars, std::uint8_t black = 16, std::uint8_t bright = 200) {
    bytes.assign(std::size_t(w) * h, black);
    for (std::uint32_t y = bars.top; y + bars.bottom < h; ++y)
      for (std::uint32_t x = bars.left; x + bars.right < w; ++x) bytes[std::size_t(y) * w + x] = bright;
    plane.data = bytes.data();
    plane.length = bytes.size();
    plane.stride = w;
    plane.width = w;
    plane.height = h;
  }
};

}  // namespace

TEST(CropScan, CountsBlackLinesAtEachEdge) {
  EXPECT_EQ(crop_border_scan(Painted(320, 240, {20, 30, 8, 12}).plane), (CropBorders{20, 30, 8, 12}));
  EXPECT_EQ(crop_border_scan(Painted(15, 240, {}).plane), std::nullopt);
  EXPECT_EQ(crop_border_scan(Painted(320, 15, {}).plane), std::nullopt);
  EXPECT_EQ(crop_border_scan(Painted(64, 64, {64, 0, 0, 0}).plane), std::nullopt);  // all black
  // The lower half black: bottom is half the height, not none.
  EXPECT_EQ(crop_border_scan(Painted(64, 64, {0, 32, 0, 0}).plane), (CropBorders{0, 32, 0, 0}));

  // Limited range: 32 is still black, 33 is bright; full range: 17 is bright.
  Painted limited(64, 64, {10, 10, 0, 0}, 32, 33);
  EXPECT_EQ(crop_border_scan(limited.plane), (CropBorders{10, 10, 0, 0}));
  Painted full(64, 64, {10, 10, 0, 0}, 16, 17);
  full.plane.full_range = true;
  EXPECT_EQ(crop_border_scan(full.plane), (CropBorders{10, 10, 0, 0}));
  full.plane.full_range = false;
  EXPECT_EQ(crop_border_scan(full.plane), std::nullopt);

  // A few bright samples (at most 2 %) leave a row black.
  Painted speck(100, 64, {10, 0, 0, 0});
  speck.bytes[2 * 100 + 50] = 255;
  speck.bytes[2 * 100 + 51] = 255;
  EXPECT_EQ(crop_border_scan(speck.plane)->top, 10u);
  speck.bytes[2 * 100 + 52] = 255;
  EXPECT_EQ(crop_border_scan(speck.plane)->top, 2u);

  // 10-bit little-endian samples are scaled down by two bits.
  std::vector<std::uint8_t> ten(64 * 64 * 2, 0);
  for (std::uint32_t y = 8; y < 64; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      std::uint16_t v = 33 * 4;  // 33 after scaling: bright
      ten[(y * 64 + x) * 2] = std::uint8_t(v);
      ten[(y * 64 + x) * 2 + 1] = std::uint8_t(v >> 8);
    }
  Plane p{ten.data(), ten.size(), 128, 64, 64, 2, 0, 10, false};
  EXPECT_EQ(crop_border_scan(p), (CropBorders{8, 0, 0, 0}));
}

TEST(CropCombine, Rules) {
  using V = std::vector<CropBorders>;
  const CropBorders bars{140, 140, 0, 0};
  EXPECT_EQ(crop_borders_combine(V{bars, bars}, 1920, 1080), std::nullopt);  // fewer than three
  auto r = crop_borders_combine(V{bars, bars, bars}, 1920, 1080);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, 0u);
  EXPECT_EQ(r->y, 140u);
  EXPECT_EQ(r->w, 1920u);
  EXPECT_EQ(r->h, 800u);
  // With five scans one smaller value is passed over, a second is not.
  const CropBorders small{60, 140, 0, 0};
  EXPECT_EQ(crop_borders_combine(V{bars, bars, small, bars, bars}, 1920, 1080)->y, 140u);
  EXPECT_EQ(crop_borders_combine(V{bars, small, small, bars, bars}, 1920, 1080)->y, 60u);
  // Thin bars count as none; an odd bar is rounded up to even.
  const CropBorders thin{10, 10, 19, 19};
  EXPECT_EQ(crop_borders_combine(V{thin, thin, thin}, 1920, 1080), std::nullopt);
  const CropBorders odd{67, 67, 0, 0};
  EXPECT_EQ(crop_borders_combine(V{odd, odd, odd}, 1920, 1080)->y, 68u);
  // A crop that keeps less than 30 % of the height.
  const CropBorders huge{380, 380, 0, 0};
  EXPECT_EQ(crop_borders_combine(V{huge, huge, huge}, 1920, 1080), std::nullopt);
}

TEST(CropDetect, Positions) {
  std::vector<double> twenty(20);
  for (int i = 0; i < 20; ++i) twenty[std::size_t(i)] = 20 - i;
  auto p = crop_positions(twenty, 100);
  ASSERT_EQ(p.size(), 16u);
  EXPECT_EQ(p.front(), 20);
  EXPECT_EQ(p.back(), 5);
  auto spread = crop_positions(std::vector<double>{}, 10);
  ASSERT_EQ(spread.size(), 8u);
  EXPECT_DOUBLE_EQ(spread[0], 1.0);
  EXPECT_DOUBLE_EQ(spread[7], 9.0);
  EXPECT_EQ(crop_positions(std::nullopt, 1.0), std::vector<double>{0.0});
}

TEST(CropDetect, FindsLetterboxInRealClips) {
  TempDir dir;
  // 320x240 with 40-row bars top and bottom around a moving picture.
  ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=320x160:rate=10 -t 6 -vf pad=320:240:0:40:black -g 10 "
                         "-pix_fmt yuv420p " + dir.file("box.mkv")));
  auto r = detect_crop(dir.file("box.mkv"), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->y, 40u);
  EXPECT_EQ((*r)->h, 160u);
  EXPECT_EQ((*r)->x, 0u);
  EXPECT_EQ((*r)->w, 320u);

  ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=240x240:rate=10 -t 6 -vf pad=320:240:40:0:black -g 10 "
                         "-c:v libx264 -pix_fmt yuv420p10le " + dir.file("pillar10.mkv")));
  auto ten = detect_crop(dir.file("pillar10.mkv"), std::nullopt);
  ASSERT_TRUE(ten.ok()) << ten.error();
  ASSERT_TRUE(*ten);
  EXPECT_EQ((*ten)->x, 40u);
  EXPECT_EQ((*ten)->w, 240u);

  // No bars, a clip of one second (one position: too few scans), given positions.
  ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=10 -t 6 -g 10 " + dir.file("full.mkv")));
  auto none = detect_crop(dir.file("full.mkv"), std::nullopt);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(*none);
  auto one = detect_crop(dir.file("box.mkv"), std::vector<double>{2.0});
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE(*one);
  auto given = detect_crop(dir.file("box.mkv"), std::vector<double>{1, 2, 3, 4});
  ASSERT_TRUE(given.ok());
  EXPECT_TRUE(*given);
}

TEST(CropDetect, Refusals) {
  TempDir dir;
  ASSERT_TRUE(run_ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=10 -t 2 -c:v libx264rgb -pix_fmt rgb24 " +
                         dir.file("rgb.mkv")));
  auto rgb = detect_crop(dir.file("rgb.mkv"), std::nullopt);
  ASSERT_FALSE(rgb.ok());
  EXPECT_EQ(rgb.error().rfind("unsupported pixel format ", 0), 0u) << rgb.error();
  EXPECT_EQ(rgb.error(), "unsupported pixel format GBRP");  // planar RGB from the RGB encoder

  ASSERT_TRUE(run_ffmpeg("-f lavfi -i sine=d=2 " + dir.file("audio.mka")));
  EXPECT_EQ(detect_crop(dir.file("audio.mka"), std::nullopt).error(), "no video stream");
  EXPECT_FALSE(detect_crop(dir.file("missing.mkv"), std::nullopt).ok());
}
