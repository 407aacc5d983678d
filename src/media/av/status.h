#pragma once
// "Nothing or a message": empty when the operation succeeded.
#include <optional>
#include <string>

namespace hv::media {

using Status = std::optional<std::string>;

}  // namespace hv::media
