#pragma once
// Turns HDR frames (16-bit 4:4:4 YUV) into SDR sRGB pixels for thumbnails and
// posters with a fixed per-pixel pipeline: transfer function to linear light,
// extended Reinhard highlight curve, BT.2020 to BT.709, sRGB encoding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hv::color {

enum class HdrMode { Pq, Hlg, DolbyVisionIpt };

// One plane of 16-bit samples; row r, column c is data[c + r * stride].
struct Plane16 {
  std::span<const std::uint16_t> data;
  std::size_t stride = 0;  // in samples
};

// Returns width * height * 3 bytes (R, G, B per pixel, rows without padding).
// `wide_matrix`: the colour space is other than BT.709 (BT.2020 luma
// coefficients and gamut conversion). `full_range`: JPEG range, else MPEG.
// Dolby Vision IPT is always full range and always converts the gamut.
// A zero size gives an empty buffer, and so does a plane too short for the
// stated size and stride: nothing is read past a plane.
std::vector<std::uint8_t> tonemap_hdr_frame(Plane16 y, Plane16 cb, Plane16 cr, std::size_t width,
                                            std::size_t height, HdrMode mode, bool wide_matrix,
                                            bool full_range);

// Non-linear component (clamped to 0..1 first) to linear light, where 1.0 is
// 10,000 cd/m2.
float pq_eotf(float v);
float hlg_display_light(float v);

}  // namespace hv::color
