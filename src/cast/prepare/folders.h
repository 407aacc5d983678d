#pragma once
// The folders of media preparation: the prepared-media cache ("cast" in the
// application cache folder) and the HLS work folder (".hls" in it), and the
// rule that decides which folders may be served and deleted as packages.
#include <filesystem>

#include "base/app_dir/app_dir.h"

namespace hv::cast {

// Neither creates its folder (only the application cache folder itself).
hv::app_dir::DirResult cast_cache_dir();
hv::app_dir::DirResult hls_work_dir();
// Where renderer captions converted to SubRip are kept (".subs" in the
// prepared-media cache).
hv::app_dir::DirResult caption_dir();

// `dir` is a folder directly inside `root` (not a link): only such folders
// are served as packages and deleted with everything in them.
bool is_package_folder_in(const std::filesystem::path& dir, const std::filesystem::path& root);
// The same against this process's HLS work folder.
bool is_hls_package_folder(const std::filesystem::path& dir);

// `path` lies inside `folder`, compared component by component after
// normalising both (no "..", no "." components left).
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Random 64-bit value as 16 lower-case hexadecimal digits.
std::string random_hex16();

}  // namespace hv::cast
