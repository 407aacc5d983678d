#pragma once
// The DLNA service: the selected renderer with its status cell and poll
// task, the running discovery with the renderers found, and what the
// commands do with them.
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "src/cast/status/status.h"
#include "src/dlna/didl/didl.h"
#include "src/dlna/runtime/runtime.h"
#include "src/host/services.h"
#include "src/records/cast.h"

namespace hv::dlna {

struct FoundList {
  std::mutex mu;
  std::vector<hv::records::DlnaDeviceInfo> devices;
  // The LOCATION each listed renderer was described from, by `id`.
  std::map<std::string, std::string> locations;
};

}  // namespace hv::dlna

namespace hv::host {

struct DlnaSession {
  hv::records::DlnaDeviceInfo device;
  std::shared_ptr<hv::cast::DlnaStatus> status;
  hv::dlna::Task poll_task;
};

struct DlnaDiscovery {
  hv::dlna::Task task;
  std::shared_ptr<hv::dlna::FoundList> found;
};

}  // namespace hv::host

namespace hv::dlna {

using hv::host::CastService;
using hv::host::DlnaService;
using hv::records::DlnaDeviceInfo;
using hv::records::RendererStatus;

// An error text, or none for success.
using Failure = std::optional<std::string>;

RendererStatus dlna_status(DlnaService& dlna, CastService& cast);
void dlna_connect(DlnaService& dlna, DlnaDeviceInfo device);
std::vector<DlnaDeviceInfo> dlna_devices(DlnaService& dlna);
// The LOCATION a listed renderer answered with; none when not listed.
std::optional<std::string> dlna_device_location(DlnaService& dlna, const std::string& id);
// Hints that are not dotted IPv4 addresses are skipped.
void dlna_discover_start(DlnaService& dlna, const std::vector<std::string>& hints);
void dlna_discover_stop(DlnaService& dlna);
// The last stored position; releases the media server first, always.
boost::asio::awaitable<double> dlna_disconnect(DlnaService& dlna, CastService& cast);

boost::asio::awaitable<Failure> dlna_control_run(DlnaService& dlna, std::string action, std::optional<double> value);
boost::asio::awaitable<Failure> dlna_seek(std::string control_url, double target,
                                          std::shared_ptr<hv::cast::DlnaStatus> status);
boost::asio::awaitable<void> dlna_status_poll(std::string control_url, std::optional<std::string> rendering_url,
                                              std::shared_ptr<hv::cast::DlnaStatus> status, std::stop_token stop);

struct PlayRequest {
  std::string url;
  std::string mime;
  std::optional<std::string> title;
  std::uint64_t size = 0;
  std::optional<double> duration;
  double position = 0;
  std::optional<Caption> caption;
  // The session the URL was made for; the play is refused when another
  // renderer has been selected since.
  std::shared_ptr<hv::host::DlnaSession> for_session;
};
// How long the Play loop waits for the renderer, and its pause between tries.
struct PlayTiming {
  std::chrono::milliseconds deadline{12000};
  std::chrono::milliseconds retry{1200};
};
boost::asio::awaitable<Failure> avtransport_play(DlnaService& dlna, PlayRequest req, PlayTiming timing = {});

struct LoadFile {
  std::string path;
  double position = 0;
  std::optional<std::string> title;
  bool hidden = false;
  std::optional<std::string> subtitle;
};
boost::asio::awaitable<Failure> dlna_load(DlnaService& dlna, CastService& cast, LoadFile req);

struct LoadUrl {
  std::string url;
  std::string mime;
  std::uint64_t size = 0;
  double duration = 0;
  double position = 0;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
};
boost::asio::awaitable<Failure> dlna_load_url(DlnaService& dlna, CastService& cast, LoadUrl req);

// The container's duration in seconds, when FFmpeg reads one above 0.
std::optional<double> probe_media_duration(const std::string& path);

}  // namespace hv::dlna
