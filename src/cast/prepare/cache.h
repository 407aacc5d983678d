#pragma once
// The prepared-media cache: keys of prepared copies, the lookup of a
// finished copy, and the pruning that keeps the folder under its byte cap.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/records/playback.h"

namespace hv::cast {

struct SourceMeta {
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;  // since 1970; negative: earlier
};

// Links followed; the failure text is the system's.
std::optional<SourceMeta> source_meta(const std::string& path, std::string* error = nullptr);

std::string prepared_file_key(const std::string& path, const SourceMeta& meta, std::int64_t audio_index,
                              bool transcode);
std::string prepared_tracks_key(const std::string& path, const SourceMeta& meta,
                                const std::vector<hv::records::TrackSource>& audio,
                                const std::vector<hv::records::TrackSource>& subs, bool hevc_tag);

// The finished copy of `key` in `folder` when it exists with a size above 0.
std::optional<std::filesystem::path> cached_copy(const std::filesystem::path& folder, const std::string& key);

// Deletes the oldest files of `folder` (sub-folders and busy part files
// aside) until the total, `kept` included, is at most `cap`.
void prune_cache_dir(const std::filesystem::path& folder, const std::filesystem::path& kept, std::uint64_t cap);

}  // namespace hv::cast
