// Playback, window and media records: what the interface sends for media
// preparation and the now-playing display, and the media results.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"

namespace hv::json {
class Payload;
}

namespace hv::records {

// One audio or subtitle track to prepare.
struct TrackSource {
  std::optional<std::string> file;  // external track file; none for a track inside the media
  std::int64_t index = 0;           // position among the file's own tracks of that kind
  std::optional<std::string> lang;
  std::optional<std::string> title;
  bool transcode = false;
  std::int64_t channels = 0;
};

// What an HLS rendition for a route receiver must contain.
struct HlsPlan {
  std::vector<TrackSource> audio;
  std::vector<TrackSource> subs;
  bool hevc_tag = false;
  std::int64_t width = 0;
  std::int64_t height = 0;
  double frame_rate = 0;
  std::optional<std::string> range;  // "PQ", "HLG" or none
  bool hidden = false;
};

struct NowPlaying {
  bool playing = false;
  std::string title;
  double duration = 0;
  double position = 0;
  double rate = 0;
  bool paused = false;
  bool next = false;
  bool previous = false;
  bool audio = false;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> artwork;
};

// A rectangle on the interface's page, in page pixels.
struct Anchor {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// What the window operations of the pages are given, in physical pixels
// (the minimum size in logical ones).
struct WindowSize {
  double width = 0;
  double height = 0;
};
struct WindowPosition {
  double x = 0;
  double y = 0;
};
// The taskbar progress: "none", "normal", "paused", ...; percent.
struct TaskbarProgress {
  std::string status;
  double progress = 0;
};

// A crop rectangle in video pixels.
struct Rect {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t w = 0;
  std::uint64_t h = 0;
};

struct StepProbe {
  double start = 0;
  std::optional<double> next;
  std::optional<double> prev;
  double longest = 0;
  std::uint64_t ram = 0;
};

struct TrackDirs {
  std::vector<std::filesystem::path> subs;
  std::vector<std::filesystem::path> audio;
};

struct MpvLoadError {
  std::uint32_t code = 0;
  std::string message;
  std::vector<std::string> missing;
};

struct InstallState {
  bool portable = false;
  bool installed = false;
  std::string location;
};

struct DebugLogState {
  bool verbose = false;
  std::uint64_t since_ms = 0;  // written as null while 0
  bool from_env = false;
};

// Argument readers; failures carry the "invalid args" text.
json::Result<std::vector<std::string>> arg_string_list(const json::Payload& p,
                                                       std::string_view command,
                                                       std::string_view key);
json::Result<std::vector<TrackSource>> arg_track_sources(const json::Payload& p,
                                                         std::string_view command,
                                                         std::string_view key);
// `positions`, required.
json::Result<std::vector<double>> arg_positions(const json::Payload& p, std::string_view command);
// `positions` where null or absence means none were given.
json::Result<std::optional<std::vector<double>>> arg_positions_optional(const json::Payload& p,
                                                                        std::string_view command);
json::Result<HlsPlan> arg_hls_plan(const json::Payload& p, std::string_view command);
json::Result<NowPlaying> arg_now_playing(const json::Payload& p, std::string_view command);
json::Result<std::optional<Anchor>> arg_anchor(const json::Payload& p, std::string_view command);

// List results, one element per path.
std::string write_duration_list(const std::vector<std::optional<double>>& durations);
// [disc, track] or null.
std::string write_track_number_list(
    const std::vector<std::optional<std::array<std::uint32_t, 2>>>& numbers);
std::string write_title_list(const std::vector<std::optional<std::string>>& titles);

}  // namespace hv::records

HV_JSON_CODEC(hv::records::TrackSource);
HV_JSON_CODEC(hv::records::HlsPlan);
HV_JSON_CODEC(hv::records::NowPlaying);
HV_JSON_CODEC(hv::records::Anchor);
HV_JSON_READ_CODEC(hv::records::WindowSize);
HV_JSON_READ_CODEC(hv::records::WindowPosition);
HV_JSON_READ_CODEC(hv::records::TaskbarProgress);
HV_JSON_WRITE_CODEC(hv::records::Rect);
HV_JSON_WRITE_CODEC(hv::records::StepProbe);
HV_JSON_WRITE_CODEC(hv::records::TrackDirs);
HV_JSON_WRITE_CODEC(hv::records::MpvLoadError);
HV_JSON_WRITE_CODEC(hv::records::InstallState);
HV_JSON_WRITE_CODEC(hv::records::DebugLogState);
