#pragma once
// Prepared MP4 copies for receivers: one audio track remuxed or transcoded
// to E-AC-3, or several audio and text subtitle tracks from the source and
// external files; kept in the prepared-media cache.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "src/cast/prepare/ffmpeg_run.h"
#include "src/records/playback.h"

namespace hv::cast {

// The inputs of a multi-track run: the source first, then each distinct
// external file in order of first use; and each track's input number.
struct TrackInputs {
  std::vector<std::string> inputs;
  std::vector<std::size_t> audio;
  std::vector<std::size_t> subs;
};
TrackInputs track_inputs(const std::string& source, const std::vector<hv::records::TrackSource>& audio,
                         const std::vector<hv::records::TrackSource>& subs);

std::vector<std::string> build_remux_args(const std::string& source, const std::string& part, std::int64_t audio_index,
                                          bool transcode, std::int64_t channels, bool hevc_tag);
std::vector<std::string> build_tracks_args(const std::string& source, const std::string& part,
                                           const std::vector<hv::records::TrackSource>& audio,
                                           const std::vector<hv::records::TrackSource>& subs, bool hevc_tag);

struct RemuxRequest {
  std::string path;
  std::int64_t audio_index = 0;
  bool transcode = false;
  std::int64_t channels = 0;
  bool hevc_tag = false;
  double duration = 0;
  std::uint64_t cap = 0;
};

struct TracksRequest {
  std::string path;
  std::vector<hv::records::TrackSource> audio;
  std::vector<hv::records::TrackSource> subs;
  bool hevc_tag = false;
  double duration = 0;
  std::uint64_t cap = 0;
  bool probe = false;
};

// The prepared file's path.
hv::Result<std::string> cast_prepare(hv::host::CastService& cast, const RemuxRequest& req, const Progress& progress);
// None: `probe` was set and nothing is cached.
hv::Result<std::optional<std::string>> cast_prepare_tracks(hv::host::CastService& cast, const TracksRequest& req,
                                                           const Progress& progress);

// The cached copy of a single-track preparation, or none.
std::optional<std::string> cast_prepare_cached(const std::string& path, std::int64_t audio_index, bool transcode);

}  // namespace hv::cast
