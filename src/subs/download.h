#pragma once
// Downloading one subtitle file beside the video (or into the cache's
// subtitles folder) and deleting files this program downloaded.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "src/records/subtitles.h"
#include "src/subs/account.h"
#include "src/subs/client.h"

namespace hv::subs {

inline constexpr std::string_view kDownloadsFile = "subtitle-downloads.json";

bool is_subtitle_extension(std::string_view ext);

// A name part from outside: no separators, "..", or control characters.
std::string clean_file_name(std::string_view name);
std::string clean_language(std::string_view language);

struct Target {
  std::filesystem::path path;
  int fd = -1;  // created for writing, empty
};

// Creates the first free "<base>.<ext>", "<base> (2).<ext>" ... "(99)" in
// the folder; fails when the folder refuses or every name is taken.
hv::Result<Target> create_free_file(const std::filesystem::path& folder, const std::string& base,
                                    const std::string& ext);

// Beside a local video when its folder takes the file, else in the cache's
// "subtitles" folder named after the service's file name.
hv::Result<Target> create_download_target(const Settings& s, const std::optional<std::string>& video_path,
                                          const std::string& language, const std::string& ext,
                                          const std::string& file_name);

// The subs_download command; a failure's text is a SubsError's JSON.
hv::Result<hv::records::SubsDownload> download(SessionCache& cache, const Settings& s, std::int64_t file_id,
                                               const std::optional<std::string>& video_path,
                                               const std::string& language);

// The subs_delete_file command: only subtitle files that download() wrote.
hv::Result<bool> delete_downloaded(const Settings& s, const std::string& path);

}  // namespace hv::subs
