#pragma once
// Hand-over of scaled HDR pictures to the shared tone mapper.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/thumbs/decode/thumb_decoder.h"

namespace hv::thumbs {

struct HdrPlanes {
  const uint16_t* data[3] = {};  // Y, Cb, Cr at full resolution
  size_t stride[3] = {};         // in samples
};

// Packed RGB24 of width * height * 3 bytes; empty when it cannot be made.
std::string tone_map_to_rgb24(const HdrPlanes& planes, uint32_t width, uint32_t height,
                              ToneMapMode mode, bool wide_primaries, bool full_range);

}  // namespace hv::thumbs
