/*
 * Finds folders below a video's folder that directly hold subtitle or audio files, judging by
 * extension alone. A queue drives the walk level by level, so shallow folders are read before deep
 * ones use up the entry budget that the whole walk shares. Each folder is listed for its own files
 * only, and one holding both kinds appears in both lists.
 */
#include "src/external_dirs/external_dirs.h"


#include <algorithm>
#include <array>
#include <deque>
#include <nlohmann/json.hpp>
#include <string_view>
#include "base/text/text.h"
#include "base/utf8/utf8.h"

namespace hv::external_dirs {
namespace fs = std::filesystem;
namespace {

// Entries must be lower case, because the walk lowers a file's extension before looking it up.
constexpr std::array<std::string_view, 17> sub_exts = {"rt",  "ass", "idx", "lrc", "mks", "pgs",  "sbv",  "scc",  "smi",
                                                       "srt", "ssa", "sub", "sup", "utf", "vtt", "utf8", "utf-8"};
constexpr std::array<std::string_view, 23> audio_exts = {"au",  "wv",  "3gp", "aac", "ac3", "aif",  "amr",  "ape",
                                                         "awb", "dts", "m4a", "mka", "mp3", "oga",  "ogg",  "ogm",
                                                         "thd", "wav", "wma", "aiff", "eac3", "flac", "opus"};

using hv::utf8::valid;

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A folder waiting to be read: relative is the path to report, such as "Subs/English", and depth
// is 1 for a direct child of the starting folder.
struct Item {
  std::string relative;
  fs::path full;
  int depth;
};

}  // namespace

std::optional<std::string> track_dir_entry_name(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_symlink(ec) || ec) return std::nullopt;
  if (!entry.is_directory(ec) || ec) return std::nullopt;
  std::string name = entry.path().filename().string();
  if (!valid(name) || name.empty() || name[0] == '.') return std::nullopt;
  // libmpv splits path lists at ':' or ';' depending on the platform, so such a name would break
  // into two paths.
  if (name.find_first_of(":;") != std::string::npos) return std::nullopt;
  return name;
}

TrackDirs find_track_dirs(const fs::path& folder) {
  TrackDirs out;
  std::size_t budget = entry_budget;
  std::deque<Item> queue;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || budget == 0) break;
    if (auto name = track_dir_entry_name(*it)) queue.push_back({*name, it->path(), 1});
    // Files count against the budget as well as folders, which bounds the work in a huge flat
    // directory.
    --budget;
  }
  while (!queue.empty() && budget > 0) {
    Item item = std::move(queue.front());
    queue.pop_front();
    fs::directory_iterator dir(item.full, ec);
    // An unreadable folder is skipped and the rest of the queue still runs.
    if (ec) continue;
    bool sub = false, audio = false;
    for (; dir != fs::directory_iterator(); dir.increment(ec)) {
      if (ec || budget == 0) break;
      if (auto name = track_dir_entry_name(*dir)) {
        // Folders at depth 3 are read for files, but their subfolders are not queued.
        if (item.depth < max_depth) queue.push_back({item.relative + "/" + *name, dir->path(), item.depth + 1});
      } else {
        // A link to a file also lands here, so a linked subtitle makes its folder count.
        std::string file = dir->path().filename().string();
        auto dot = file.rfind('.');
        // "Film.en.SRT" gives "srt". A name whose only dot comes first, such as ".srt", has no
        // extension here.
        if (valid(file) && dot != std::string::npos && dot != 0) {
          std::string ext = hv::text::ascii_lower(file.substr(dot + 1));
          sub = sub || in(sub_exts, ext);
          audio = audio || in(audio_exts, ext);
        }
      }
      --budget;
    }
    // Reached even when the budget ran out partway, so what was already seen in this folder is
    // kept.
    if (sub) out.subs.push_back(item.relative);
    if (audio) out.audio.push_back(item.relative);
  }
  return out;
}

TrackDirs external_track_dirs(const fs::path& video) {
  fs::path parent = video.parent_path();
  // A bare "film.mkv" has an empty parent, and a root path is its own parent; neither is walked.
  if (parent.empty() || parent == video) return {};
  return find_track_dirs(parent);
}

std::string to_json(const TrackDirs& dirs) {
  // dump() throws on invalid UTF-8, which the name check in track_dir_entry_name rules out for
  // walked paths.
  return nlohmann::ordered_json{{"subs", dirs.subs}, {"audio", dirs.audio}}.dump();
}

}  // namespace hv::external_dirs
