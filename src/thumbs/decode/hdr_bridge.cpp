/*
 * Wraps three 16-bit planes in spans that carry their bounds and passes them to the shared tone
 * mapper, returning its bytes as a string.
 */
#include "src/thumbs/decode/hdr_bridge.h"

#include "src/color/tonemap.h"

namespace hv::thumbs {

std::string tone_map_to_rgb24(const HdrPlanes& planes, uint32_t width, uint32_t height,
                              ToneMapMode mode, bool wide_primaries, bool full_range) {
  using hv::color::HdrMode;
  // Every mode but pq and hlg lands on Dolby Vision, none included, so callers filter none out
  // first.
  HdrMode m = mode == ToneMapMode::pq    ? HdrMode::Pq
              : mode == ToneMapMode::hlg ? HdrMode::Hlg
                                         : HdrMode::DolbyVisionIpt;
  hv::color::Plane16 p[3];
  for (int i = 0; i < 3; ++i) {
    // The last row counts only its visible samples: stride 384, width 320 and height 180 give 384
    // * 179 + 320 = 69056.
    const size_t samples = planes.stride[i] * (height - 1) + width;
    p[i] = {std::span<const uint16_t>(planes.data[i], samples), planes.stride[i]};
  }
  auto rgb = hv::color::tonemap_hdr_frame(p[0], p[1], p[2], width, height, m, wide_primaries,
                                          full_range);
  return std::string(rgb.begin(), rgb.end());
}

}  // namespace hv::thumbs
