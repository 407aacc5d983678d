#pragma once
// The crop_detect job: a few keyframe pictures spread over the video (or at
// the given positions), each scanned for black bars, combined into one
// rectangle. Blocking.
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "src/records/playback.h"

namespace hv::crop {

inline constexpr std::size_t kMaxPositions = 16;

// The positions measured: the first 16 given, else eight spread over a
// duration above one second, else the start.
std::vector<double> crop_positions(const std::optional<std::vector<double>>& positions, double duration);

// A rectangle, nothing when there is nothing to crop, or the failure text.
Result<std::optional<hv::records::Rect>> detect_crop(const std::string& path,
                                                     const std::optional<std::vector<double>>& positions);

}  // namespace hv::crop
