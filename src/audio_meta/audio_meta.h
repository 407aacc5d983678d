#pragma once
// Container metadata of local media files, read from headers only: audio
// durations, album track numbers, titles and cover pictures.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv::audio_meta {

inline constexpr std::size_t max_cover_bytes = 16u << 20;

using TrackNumber = std::pair<std::uint32_t, std::uint32_t>;  // disc, track

std::optional<double> read_audio_duration(const std::string& path);
std::optional<TrackNumber> read_track_number(const std::string& path);
std::optional<std::string> read_container_title(const std::string& path);
// The image bytes, or empty when there is none.
std::string find_cover_art(const std::string& path);

// Leading ASCII digits of the trimmed text as an unsigned 32-bit number.
std::optional<std::uint32_t> parse_track_number(std::string_view text);

struct CoverCandidate {
  std::filesystem::path path;
  std::string stem;  // lower-cased
};
// The sidecar image chosen for an audio file of stem `wanted` (lower-cased).
std::optional<std::filesystem::path> choose_cover(std::vector<CoverCandidate> candidates, const std::string& wanted);

// The JSON answers of the list commands, one entry per path.
std::string audio_durations(const std::vector<std::string>& paths);
std::string audio_track_numbers(const std::vector<std::string>& paths);
std::string container_titles(const std::vector<std::string>& paths);

}  // namespace hv::audio_meta
