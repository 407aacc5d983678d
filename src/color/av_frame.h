#pragma once
// The FFmpeg side of tone mapping: which frames take it and how.
#include <cstdint>
#include <optional>
#include <vector>

#include "src/color/tonemap.h"

struct AVFrame;

namespace hv::color {

// The mode for a stream: Dolby Vision IPT for a configuration record of
// profile 4 or 5 (`dovi_profile`, or nothing when the stream has none), else
// PQ for SMPTE ST 2084, HLG for ARIB STD-B67; nothing for SDR streams, which
// the scaler converts directly.
std::optional<HdrMode> hdr_mode_for_stream(int color_trc, std::optional<int> dovi_profile);

// Tone maps a decoded AV_PIX_FMT_YUV444P16 frame, taking the matrix and range
// flags from the frame. Any other format gives an empty buffer.
std::vector<std::uint8_t> tonemap_av_frame(const AVFrame& frame, HdrMode mode);

}  // namespace hv::color
