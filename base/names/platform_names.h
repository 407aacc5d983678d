#pragma once
// How this build names its platform to outside parties: the install counter,
// the updater's target keys, the announcement rules and the UPnP user agent.
#include <string_view>

namespace hv::platform {

inline constexpr std::string_view kPlatformName = "linux";
// The updater's target keys, in the order they are tried.
inline constexpr std::string_view kUpdaterTargets[] = {"linux-x86_64-zip", "linux-x86_64"};

}  // namespace hv::platform
