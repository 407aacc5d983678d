#pragma once
// Small file commands of the settings screens.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/result.h"

namespace hv::conf_files {

// Sets `key=value` on the last line that holds `key`, or appends it; without
// a value comments that line out. The file starts from the template when it
// does not exist, and is always written back (LF line ends). An error text,
// or nothing.
std::optional<std::string> mpv_conf_set(const std::filesystem::path& conf_file, const std::string& key,
                                        const std::optional<std::string>& value);

// "<cache>/shaders", created with its parents.
hv::json::Result<std::filesystem::path> mpv_shader_cache_dir(const std::filesystem::path& cache_dir);

// The text of "THIRD-PARTY-NOTICES.md" in `resource_dir`.
hv::json::Result<std::string> third_party_notices(const std::filesystem::path& resource_dir);

}  // namespace hv::conf_files
