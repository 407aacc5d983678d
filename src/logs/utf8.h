#pragma once
// UTF-8 checks shared by the log pump and the launch intake.
#include <string>
#include <string_view>

namespace hv::logs {

bool valid_utf8(std::string_view bytes);
// Each invalid part becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace hv::logs
