#pragma once
// Tracker passkeys and other secrets travel in URLs: in the query, in a long
// token-like path segment, or as user information. Text meant for a log or a
// report keeps a URL's scheme, host and plain path and loses those.
#include <string>
#include <string_view>

namespace hv::log {

inline constexpr std::string_view kRedacted = "***";

// Every http, https, udp, ws and wss URL in `text`: user information, the
// query and each path segment of 16 or more letters, digits, "-" and "_"
// mixing letters and digits become "***"; in magnet links the tracker
// ("tr"), "xs" and "as" values do. Hosts are kept, loopback ones too: a
// tracker may be reached through a local tunnel.
std::string redact_urls(std::string_view text);

}  // namespace hv::log
