#pragma once
// Counting the black lines at the four edges of one picture's luma plane,
// and turning several such counts into one crop rectangle.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "src/records/playback.h"

namespace hv::crop {

struct Plane {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;  // readable bytes; beyond them samples read as 0
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t step = 1;  // bytes per sample: 1, or 2 (little-endian)
  std::uint32_t shift = 0;
  std::uint32_t depth = 8;
  bool full_range = false;
};

struct CropBorders {
  std::uint32_t top = 0, bottom = 0, left = 0, right = 0;
  bool operator==(const CropBorders&) const = default;
};

// Nothing for a picture under 16 samples either way, or a black one.
std::optional<CropBorders> crop_border_scan(const Plane& plane);

// Nothing for fewer than three scans, no bars, or a crop that would keep
// less than 30 % of either dimension.
std::optional<hv::records::Rect> crop_borders_combine(const std::vector<CropBorders>& scans, std::uint32_t width,
                                                      std::uint32_t height);

}  // namespace hv::crop
