#pragma once
// What `zoom_pan` needs of the mpv bridge: setting one property on the
// player bound to a window. The bridge registers its implementation in the
// service registry under this type.
#include <optional>
#include <string>
#include <string_view>

namespace hv::commands {

class PlayerProperties {
 public:
  virtual ~PlayerProperties() = default;
  // `value` is JSON text. Answers the bridge's error text on failure.
  virtual std::optional<std::string> set_property(std::string_view window, std::string_view name,
                                                  const std::string& value) = 0;
};

}  // namespace hv::commands
