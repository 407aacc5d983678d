#pragma once
// Housekeeping of the prepared-media cache for the casting screens.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result/result.h"
#include "src/host/services.h"

namespace hv::cast {

// Deletes one prepared file; "not a prepared file" for any path outside
// the cache folder once normalised.
std::optional<std::string> cast_forget_prepared(const std::string& path);
std::uint64_t cast_cache_size();
// Bytes freed; the served path and what running preparations write stay.
hv::Result<std::uint64_t> cast_clear_cache(hv::host::CastService& cast);

}  // namespace hv::cast
