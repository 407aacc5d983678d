#pragma once
// The Chromecast side of the cast service: the session slot and its
// commands, discovery, and putting media on the connected receiver.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "src/cast/chromecast/session.h"
#include "src/cast/status/status.h"
#include "src/host/services.h"
#include "src/records/cast.h"

namespace hv::torrent {
class StreamSource;
}

namespace hv::host {
// One connected receiver. The task is not kept: it ends by itself once its
// queue has no sender left or its receiver is gone.
struct CastSession {
  hv::records::CastDeviceInfo device;
  hv::cast::CommandSender commands;
  std::shared_ptr<hv::cast::CastStatus> status;
};
}  // namespace hv::host

namespace hv::cast {

using hv::host::CastService;

void cast_connect(CastService& cast, const hv::records::CastDeviceInfo& device);
hv::records::RendererStatus cast_status(CastService& cast);
// "unknown action", "not connected", "session ended".
std::optional<std::string> cast_control(CastService& cast, std::string_view action, std::optional<double> value);
// The last position in seconds.
double cast_disconnect(CastService& cast);
std::vector<hv::records::CastDeviceInfo> cast_devices(CastService& cast);
// "mdns: {}" on failure.
std::optional<std::string> cast_discover_start(CastService& cast, const std::vector<std::string>& hints);
void cast_discover_stop(CastService& cast);

// Fails with "no such file", "playlist has no directory", "not connected",
// "bad device ip", "session ended" or what the media server start says.
std::optional<std::string> cast_load(CastService& cast, const std::string& path, double position,
                                     const std::optional<std::string>& title, bool hidden,
                                     const std::optional<std::string>& hls);
std::optional<std::string> cast_load_url(CastService& cast, const std::string& url, const std::string& name,
                                         double position, const std::optional<std::string>& title);
// The URL, or a failure text.
std::variant<std::string, hv::Failure> cast_serve_torrent(CastService& cast,
                                                          std::shared_ptr<hv::torrent::StreamSource> torrents,
                                                          const std::string& info_hash, std::uint64_t index,
                                                          const std::string& name, const std::string& device_ip,
                                                          bool hidden);

// The name segment of a served file: the percent-encoded name, or with
// `hidden` the token, "." and the lower-cased extension (`fallback` when
// the name has no dot).
std::string cast_url_name(std::string_view name, std::string_view token, bool hidden, std::string_view fallback);

}  // namespace hv::cast
