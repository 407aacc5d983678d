#pragma once
// The folders under a video's folder that hold external subtitle or audio
// files, for libmpv's sub-file-paths and audio-file-paths.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hv::external_dirs {

struct TrackDirs {
  std::vector<std::string> subs;   // relative paths joined with "/"
  std::vector<std::string> audio;
};

inline constexpr int max_depth = 3;
inline constexpr std::size_t entry_budget = 4000;

// Breadth-first walk below `folder`; its own files are never looked at.
TrackDirs find_track_dirs(const std::filesystem::path& folder);

// The video's folder walked; both lists empty when the path has no parent.
TrackDirs external_track_dirs(const std::filesystem::path& video);

// The name of an entry the walk may enter: a real directory (not a link),
// valid UTF-8, not hidden, without ':' or ';'.
std::optional<std::string> track_dir_entry_name(const std::filesystem::directory_entry& entry);

// {"subs":[...],"audio":[...]}
std::string to_json(const TrackDirs& dirs);

}  // namespace hv::external_dirs
