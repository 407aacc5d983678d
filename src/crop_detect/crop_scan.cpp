/*
 * Counts black rows and columns inward from each edge of a luma plane, then merges the counts of
 * several pictures into a crop. Rows are measured first, because columns are sampled only between
 * the top and bottom bars. Merging leans toward the smaller bars, so that picture content is kept.
 */
#include "src/crop_detect/crop_scan.h"

#include <algorithm>

namespace hv::crop {
namespace {

struct Reader {
  const Plane& p;
  std::uint32_t threshold;

  std::uint32_t byte(std::size_t o) const { return o < p.length ? p.data[o] : 0; }
  bool bright(std::uint32_t x, std::uint32_t y) const {
    std::size_t o = std::size_t(y) * p.stride + std::size_t(x) * p.step;
    std::uint32_t s = p.step == 2 ? byte(o) + 256 * byte(o + 1) : byte(o);
    // Brings each sample to 8 bits: a 10-bit 64 becomes 16. The remainders keep both shifts below
    // 32, where they are defined.
    std::uint32_t v = (s >> (p.shift % 32)) >> ((p.depth > 8 ? p.depth - 8 : 0) % 32);
    return v > threshold;
  }
};

}  // namespace

std::optional<CropBorders> crop_border_scan(const Plane& p) {
  if (p.width < 16 || p.height < 16) return std::nullopt;
  const Reader r{p, p.full_range ? 16u : 32u};
  // Samples about 480 points across: a width of 1920 gives steps of 4.
  const std::uint32_t sx = std::max(p.width / 480, 1u);
  const std::uint32_t sy = std::max(p.height / 270, 1u);
  auto row_black = [&](std::uint32_t y) {
    std::uint64_t bright = 0, samples = 0;
    for (std::uint32_t x = 0; x < p.width; x += sx, ++samples) bright += r.bright(x, y);
    // Up to 2 % bright samples are tolerated as noise: of 480, 9 pass and 10 do not.
    return bright * 50 <= samples;
  };
  CropBorders b;
  const std::uint32_t half_h = p.height / 2, half_w = p.width / 2;
  std::uint32_t y = 0;
  while (y < half_h && row_black(y)) ++y;
  // Reaching the middle means the upper half is black, so the picture tells nothing about bars.
  if (y == half_h) return std::nullopt;
  b.top = y;
  while (b.bottom < half_h && row_black(p.height - 1 - b.bottom)) ++b.bottom;
  if (b.top >= p.height - b.bottom) return std::nullopt;
  auto column_black = [&](std::uint32_t x) {
    std::uint64_t bright = 0, samples = 0;
    for (std::uint32_t yy = b.top; yy < p.height - b.bottom; yy += sy, ++samples) bright += r.bright(x, yy);
    return bright * 50 <= samples;
  };
  std::uint32_t x = 0;
  while (x < half_w && column_black(x)) ++x;
  if (x == half_w) return std::nullopt;
  b.left = x;
  while (b.right < half_w && column_black(p.width - 1 - b.right)) ++b.right;
  return b;
}

std::optional<hv::records::Rect> crop_borders_combine(const std::vector<CropBorders>& scans, std::uint32_t W,
                                                      std::uint32_t H) {
  const std::size_t n = scans.size();
  if (n < 3) return std::nullopt;
  // Bars under 1 % of the side, rounded up, or under 4 samples count as none: 11 for a height of
  // 1080.
  const std::uint64_t th = std::max<std::uint64_t>((std::uint64_t(H) + 99) / 100, 4);
  const std::uint64_t tw = std::max<std::uint64_t>((std::uint64_t(W) + 99) / 100, 4);
  auto pick = [&](std::uint32_t CropBorders::*side, std::uint64_t threshold) -> std::uint64_t {
    std::vector<std::uint32_t> v;
    for (const CropBorders& s : scans) v.push_back(s.*side);
    std::sort(v.begin(), v.end());
    // From five scans on, the smallest count is dropped as an outlier.
    std::uint64_t p = n >= 5 ? v[1] : v[0];
    if (p < threshold) return 0;
    // Rounded up to an even number, 139 to 140.
    return (p + 1) & ~std::uint64_t(1);
  };
  const std::uint64_t top = pick(&CropBorders::top, th), bottom = pick(&CropBorders::bottom, th);
  const std::uint64_t left = pick(&CropBorders::left, tw), right = pick(&CropBorders::right, tw);
  if (top == 0 && bottom == 0 && left == 0 && right == 0) return std::nullopt;
  if (left + right > W || top + bottom > H) return std::nullopt;
  const std::uint64_t w = W - left - right, h = H - top - bottom;
  if (0.3 * W > double(w) || 0.3 * H > double(h)) return std::nullopt;
  return hv::records::Rect{left, top, w, h};
}

}  // namespace hv::crop
