#pragma once
// HLS packages for receivers: one file as a single-rendition playlist
// (MPEG-TS or fragmented MP4, audio as stereo AAC), or as a multi-rendition
// fragmented-MP4 presentation from a plan, with WebVTT subtitle renditions
// cut to the video segments and a master playlist.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "src/cast/prepare/ffmpeg_run.h"
#include "src/records/playback.h"

namespace hv::cast {

// The 5.1-to-stereo downmix of the single-rendition package.
inline constexpr std::string_view kStereoDownmix =
    "pan=stereo|c0=0.4142*c0+0.2929*c2+0.2929*c4+0.2929*c3|c1=0.4142*c1+0.2929*c2+0.2929*c5+0.2929*c3";

// Output names are relative: ffmpeg runs in the output folder.
std::vector<std::string> build_hls_remux_args(const std::string& source, std::int64_t audio_index,
                                              std::int64_t channels, bool fmp4, bool hevc_video);

struct HlsRequest {
  std::string path;
  std::int64_t audio_index = 0;
  std::int64_t channels = 0;
  bool fmp4 = false;
  double duration = 0;
};
// The playlist's path.
hv::Result<std::string> cast_hls_prepare(hv::host::CastService& cast, const HlsRequest& req, const Progress& progress);

// Whether the source's first video stream is HEVC.
bool source_video_is_hevc(const std::string& path);

struct WebVttCue {
  double start = 0;
  double end = 0;
  std::string settings;
  std::string text;
};
struct SubtitleSegment {
  std::string name;
  std::string body;
};

bool is_plan_output_dir(const std::filesystem::path& path);
std::vector<std::string> hls_fmp4_output_args(const std::string& init, const std::string& pattern,
                                              const std::string& playlist);
std::vector<std::string> build_hls_plan_args(const std::string& source, const hv::records::HlsPlan& plan);
std::vector<double> collect_extinf_durations(std::string_view playlist);

// Reading and writing the package's text files; failures carry the
// system's error text.
struct HlsFileError {
  std::string text;
};
std::variant<std::string, HlsFileError> hls_read_utf8(const std::filesystem::path& p);
std::optional<std::string> hls_write_text(const std::filesystem::path& p, std::string_view text);
std::vector<WebVttCue> parse_webvtt_cues(std::string_view text);
std::optional<double> parse_vtt_timestamp(std::string_view text);
std::string format_vtt_timestamp(double seconds);
std::pair<std::string, std::vector<SubtitleSegment>> subtitle_media_playlist(const std::vector<WebVttCue>& cues,
                                                                             const std::vector<double>& durations,
                                                                             std::string_view prefix);
std::vector<std::string> rendition_names(const std::vector<hv::records::TrackSource>& tracks, bool hidden,
                                         std::string_view word);
std::string language_attribute(const hv::records::TrackSource& track);
std::string master_playlist_text(const hv::records::HlsPlan& plan, std::uint64_t bandwidth);
std::uint64_t plan_bandwidth(std::uint64_t size, double duration);

// The output folder's path.
hv::Result<std::string> airplay_hls_prepare(hv::host::CastService& cast, const std::string& path,
                                            const hv::records::HlsPlan& plan, double duration,
                                            const Progress& progress);

}  // namespace hv::cast
