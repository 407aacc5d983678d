#pragma once
// Baseline JFIF encoding of packed 8-bit RGB pictures.
#include <cstdint>
#include <string>

#include "base/result/result.h"

namespace hv::media {

inline constexpr int kThumbJpegQuality = 78;

// `rgb` holds height rows of width * 3 bytes, no padding. Failure: the
// encoder's own message.
Result<std::string> encode_jpeg_rgb(const uint8_t* rgb, uint32_t width, uint32_t height,
                                    int quality = kThumbJpegQuality);

}  // namespace hv::media
