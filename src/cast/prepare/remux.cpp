/*
 * Makes MP4 copies of media files with ffmpeg and keeps them in a cache folder, under keys
 * computed from the source, its metadata and the requested tracks. cast_prepare and
 * cast_prepare_tracks take the same route: compute the key, hold its lock, return a cached copy if
 * there is one, and otherwise run ffmpeg into a .part file that is renamed to .mp4 on success. The
 * lock must be held before the cache lookup, or two requests could both miss and write the same
 * part file. cast_prepare_cached does only the lookup and takes no lock.
 */
#include "src/cast/prepare/remux.h"

#include <filesystem>

#include "base/utf8/utf8.h"
#include "src/cast/prepare/busy.h"
#include "src/cast/prepare/cache.h"
#include "src/cast/prepare/folders.h"

namespace fs = std::filesystem;
using hv::records::TrackSource;

namespace hv::cast {
namespace {

void add(std::vector<std::string>& a, std::initializer_list<std::string> items) { a.insert(a.end(), items); }

// The cache folder, made when missing.
hv::Result<fs::path> ready_cache_dir() {
  auto dir = cast_cache_dir();
  if (!dir.ok()) return hv::Failure{dir.error};
  auto made = hv::app_dir::ensure(*dir.path);
  if (!made.ok()) return hv::Failure{made.error};
  return *dir.path;
}

// Runs the command into the part file; renames it to the final name and
// prunes on success, deletes it on failure.
hv::Result<std::string> run_into_cache(hv::host::CastService& cast, FfmpegCommand cmd, const fs::path& part,
                                       const fs::path& final_path, double duration, std::uint64_t cap,
                                       const Progress& progress) {
  // Keeps the part file marked as in use until this function returns, through the rename and the
  // prune.
  BusyGuard busy(part);
  if (auto err = run_cast_ffmpeg(cast, std::move(cmd), duration, progress)) {
    std::error_code ec;
    fs::remove(part, ec);
    return hv::Failure{*err};
  }
  std::error_code ec;
  // Callers place both names in the same folder, so the rename moves no data and the final name
  // only ever stands for a finished file.
  fs::rename(part, final_path, ec);
  if (ec) return hv::Failure{ec.message()};
  // A bare file name has an empty parent path, which stands for the current folder.
  fs::path folder = final_path.parent_path();
  // Pruning follows the rename, so the new copy is already in the folder under the name passed
  // along here.
  prune_cache_dir(folder.empty() ? fs::path(".") : folder, final_path, cap);
  return hv::utf8::lossy(final_path.string());
}

}  // namespace

// Numbers the ffmpeg inputs so that a file used by several tracks is opened once. With one audio
// and one subtitle track both from x, inputs are {source, x} and both tracks get number 1.
TrackInputs track_inputs(const std::string& source, const std::vector<TrackSource>& audio,
                         const std::vector<TrackSource>& subs) {
  TrackInputs r;
  r.inputs.push_back(source);
  auto input_of = [&](const TrackSource& t) -> std::size_t {
    // A track without a file of its own lives in the source, which is always input 0.
    if (!t.file) return 0;
    for (std::size_t i = 0; i < r.inputs.size(); ++i)
      if (r.inputs[i] == *t.file) return i;
    r.inputs.push_back(*t.file);
    return r.inputs.size() - 1;
  };
  // Audio goes before subtitles, which fixes the numbering; callers must pass inputs to ffmpeg in
  // exactly this order.
  for (const auto& t : audio) r.audio.push_back(input_of(t));
  for (const auto& t : subs) r.subs.push_back(input_of(t));
  return r;
}

// Copies the first video stream and either copies one audio track or encodes it to E-AC-3. A
// negative audio_index selects the first track.
std::vector<std::string> build_remux_args(const std::string& source, const std::string& part, std::int64_t audio_index,
                                          bool transcode, std::int64_t channels, bool hevc_tag) {
  auto a = ffmpeg_head_args();
  add(a, {"-i", ffmpeg_file_arg(source), "-map", "0:v:0", "-map",
          "0:a:" + std::to_string(audio_index < 0 ? 0 : audio_index), "-c:v", "copy"});
  if (hevc_tag) add(a, {"-tag:v", "hvc1"});
  a.push_back("-c:a");
  if (transcode) {
    add(a, {"eac3", "-b:a", "640k"});
    // More than six channels are reduced to six, the encoder's limit.
    if (channels >= 7) add(a, {"-ac", "6"});
  } else {
    a.push_back("copy");
  }
  // faststart moves the index to the front of the file, so playback can begin before the end has
  // been fetched. The format is named outright because ffmpeg could not infer it from the .part
  // extension.
  add(a, {"-movflags", "+faststart", "-f", "mp4", ffmpeg_file_arg(part)});
  return a;
}

std::vector<std::string> build_tracks_args(const std::string& source, const std::string& part,
                                           const std::vector<TrackSource>& audio, const std::vector<TrackSource>& subs,
                                           bool hevc_tag) {
  const TrackInputs in = track_inputs(source, audio, subs);
  const auto& inputs = in.inputs;
  const auto& audio_in = in.audio;
  const auto& subs_in = in.subs;

  auto a = ffmpeg_head_args();
  for (const auto& in : inputs) add(a, {"-i", ffmpeg_file_arg(in)});
  // The order of the maps sets the order of the output streams: video, then audio, then subtitles.
  // The per-stream options further down count by that output position, not by the track's index in
  // its input.
  add(a, {"-map", "0:v:0"});
  for (std::size_t j = 0; j < audio.size(); ++j)
    add(a, {"-map", std::to_string(audio_in[j]) + ":a:" + std::to_string(audio[j].index)});
  for (std::size_t j = 0; j < subs.size(); ++j)
    add(a, {"-map", std::to_string(subs_in[j]) + ":s:" + std::to_string(subs[j].index)});
  add(a, {"-c:v", "copy"});
  if (hevc_tag) add(a, {"-tag:v", "hvc1"});
  for (std::size_t n = 0; n < audio.size(); ++n) {
    const std::string i = std::to_string(n);
    if (audio[n].transcode) {
      // The specifier limits codec and bit rate to this one output track, so copied and transcoded
      // tracks can share a file.
      add(a, {"-c:a:" + i, "eac3", "-b:a:" + i, "640k"});
      if (audio[n].channels >= 7) add(a, {"-ac:a:" + i, "6"});
    } else {
      add(a, {"-c:a:" + i, "copy"});
    }
  }
  // MP4 carries text subtitles as mov_text, so they are converted and not copied.
  if (!subs.empty()) add(a, {"-c:s", "mov_text"});
  auto metadata = [&](const std::vector<TrackSource>& list, const char* letter) {
    for (std::size_t j = 0; j < list.size(); ++j) {
      const auto& t = list[j];
      // Only tracks from external files get a language and title written here; tracks of the
      // source are passed over.
      if (!t.file) continue;
      const std::string spec = std::string("-metadata:s:") + letter + ":" + std::to_string(j);
      if (t.lang && !t.lang->empty()) add(a, {spec, "language=" + *t.lang});
      if (t.title && !t.title->empty()) {
        add(a, {spec, "title=" + *t.title});
        // The mp4 muxer keeps a track's name only as its handler name.
        add(a, {spec, "handler_name=" + *t.title});
      }
    }
  };
  metadata(audio, "a");
  metadata(subs, "s");
  // Clears the flags on all audio tracks, then marks the first as default. The general option has
  // to come first, since ffmpeg lets the last matching one win. Subtitles end up with no default.
  if (!audio.empty()) add(a, {"-disposition:a", "0", "-disposition:a:0", "default"});
  if (!subs.empty()) add(a, {"-disposition:s", "0"});
  add(a, {"-movflags", "+faststart", "-f", "mp4", ffmpeg_file_arg(part)});
  return a;
}

hv::Result<std::string> cast_prepare(hv::host::CastService& cast, const RemuxRequest& req, const Progress& progress) {
  std::string err;
  auto meta = source_meta(req.path, &err);
  if (!meta) return hv::Failure{err};
  auto folder = ready_cache_dir();
  if (!folder) return hv::Failure{folder.error()};
  const std::string key = prepared_file_key(req.path, *meta, req.audio_index, req.transcode);
  // A second request for the same copy waits, then finds it made.
  auto held = lock_cache_key(key);
  if (auto hit = cached_copy(*folder, key)) return hv::utf8::lossy(hit->string());
  auto ffmpeg = find_ffmpeg_binary();
  if (!ffmpeg) return hv::Failure{"no ffmpeg binary"};
  // Named after the key and placed in the cache folder itself, so the later rename stays within
  // one folder.
  const fs::path part = *folder / (key + ".part");
  FfmpegCommand cmd{*ffmpeg,
                    build_remux_args(req.path, part.string(), req.audio_index, req.transcode, req.channels, req.hevc_tag),
                    std::nullopt};
  return run_into_cache(cast, std::move(cmd), part, *folder / (key + ".mp4"), req.duration, req.cap, progress);
}

// Success has two forms: a path, or an empty value when only a probe was asked for and no copy
// exists. Errors come back as a Failure, so callers must check for both.
hv::Result<std::optional<std::string>> cast_prepare_tracks(hv::host::CastService& cast, const TracksRequest& req,
                                                           const Progress& progress) {
  std::string err;
  auto meta = source_meta(req.path, &err);
  if (!meta) return hv::Failure{err};
  auto folder = ready_cache_dir();
  if (!folder) return hv::Failure{folder.error()};
  const std::string key = prepared_tracks_key(req.path, *meta, req.audio, req.subs, req.hevc_tag);
  auto held = lock_cache_key(key);
  if (auto hit = cached_copy(*folder, key)) return std::optional<std::string>(hv::utf8::lossy(hit->string()));
  // Comes after the lock, so a probe made while the same copy is being prepared waits for that run
  // and can then find its result.
  if (req.probe) return std::optional<std::string>();
  auto ffmpeg = find_ffmpeg_binary();
  if (!ffmpeg) return hv::Failure{"no ffmpeg binary"};
  const fs::path part = *folder / (key + ".part");
  FfmpegCommand cmd{*ffmpeg,
                    build_tracks_args(hv::utf8::lossy(req.path), hv::utf8::lossy(part.string()), req.audio, req.subs,
                                      req.hevc_tag),
                    std::nullopt};
  auto done = run_into_cache(cast, std::move(cmd), part, *folder / (key + ".mp4"), req.duration, req.cap, progress);
  if (!done) return hv::Failure{done.error()};
  return std::optional<std::string>(*done);
}

// Builds the key with the same function as cast_prepare, so a copy is found only for the same
// audio_index and transcode values. Unreadable source metadata or a missing cache folder path
// counts as no copy, not as an error.
std::optional<std::string> cast_prepare_cached(const std::string& path, std::int64_t audio_index, bool transcode) {
  auto meta = source_meta(path);
  if (!meta) return std::nullopt;
  auto folder = cast_cache_dir();
  if (!folder.ok()) return std::nullopt;
  auto hit = cached_copy(*folder.path, prepared_file_key(path, *meta, audio_index, transcode));
  if (!hit) return std::nullopt;
  return hv::utf8::lossy(hit->string());
}

}  // namespace hv::cast
