/*
 * Carries out the cast operations: connecting to a receiver, steering playback, finding receivers
 * and loading media. Commands go onto the current session's queue, so success means accepted, not
 * that the receiver has acted. Loading a file first starts or reuses the media server, installs
 * the file under a new token and then sends its URL. The service's mutex guards the session,
 * server and discovery pointers; stopping a server or joining a thread happens after the pointer
 * has been moved out and the lock released.
 */
#include "src/cast/service/cast_service.h"

#include <boost/asio/ip/address.hpp>
#include <filesystem>

#include "base/text/text.h"
#include "base/utf8/utf8.h"
#include "src/cast/discovery/discovery.h"
#include "src/cast/media_types/media_types.h"
#include "src/cast/server/media_server.h"
#include "src/media/util/stream.h"

namespace fs = std::filesystem;
using hv::records::CastDeviceInfo;
using hv::records::RendererStatus;

namespace hv::cast {
namespace {

// The sender of the current session, or "not connected".
std::variant<CommandSender, std::string> sender_of(CastService& cast) {
  std::lock_guard lk(cast.mutex);
  if (!cast.session) return std::string("not connected");
  // Returned as a copy, so the caller sends without holding the lock. The session may be replaced
  // in between.
  return cast.session->commands;
}

// nullopt means the session's queue took the command. A send that returns false means the session
// no longer takes commands.
std::optional<std::string> queue(CastService& cast, CastCommand c) {
  auto s = sender_of(cast);
  if (auto* e = std::get_if<std::string>(&s)) return *e;
  if (!std::get<CommandSender>(s).send(std::move(c))) return std::string("session ended");
  return std::nullopt;
}

// "Film.MKV" gives "mkv", a name without a dot gives the fallback, and one ending in a dot gives
// an empty string.
std::string lower_extension(std::string_view name, std::string_view fallback) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(fallback);
  return hv::text::ascii_lower(name.substr(dot + 1));
}

}  // namespace

// Hiding keeps the title out of the URL but leaves the extension. With token T, "My Film.MKV"
// becomes "T.mkv" when hidden and "My%20Film.MKV" otherwise.
std::string cast_url_name(std::string_view name, std::string_view token, bool hidden, std::string_view fallback) {
  if (!hidden) return hv::media::percent_encode_component(name);
  return std::string(token) + "." + lower_extension(name, fallback);
}

// Replaces the current session and returns without waiting for the receiver to answer.
void cast_connect(CastService& cast, const CastDeviceInfo& device) {
  std::shared_ptr<hv::host::CastSession> old;
  {
    std::lock_guard lk(cast.mutex);
    old = std::move(cast.session);
    cast.session.reset();
  }
  // The old session sends its closes and ends by itself once its last
  // sender is gone: it is not aborted.
  if (old) old->commands.send(Stop{});
  old.reset();
  auto status = std::make_shared<CastStatus>();
  auto commands = std::make_shared<CommandQueue>();
  // The stored session holds the sending side, while the spawned one works from the same queue and
  // status object. That shared status is what cast_status reads later.
  auto session = std::make_shared<hv::host::CastSession>(hv::host::CastSession{device, CommandSender(commands), status});
  cast_session_spawn(device, status, commands);
  // The lock was free while the new session was set up, so another connect may have stored its
  // own. The later store wins and the other session is told to stop.
  std::shared_ptr<hv::host::CastSession> raced;
  {
    std::lock_guard lk(cast.mutex);
    raced = std::move(cast.session);
    cast.session = std::move(session);
  }
  if (raced) raced->commands.send(Stop{});
}

RendererStatus cast_status(CastService& cast) {
  std::lock_guard lk(cast.mutex);
  if (!cast.session) return idle_status();
  // Must be read while the lock is held, since served_fetches looks at the server pointer without
  // locking.
  const auto fetches = served_fetches(cast);
  return read_cast_status(*cast.session->status, cast.session->device.name, fetches);
}

// Missing values have defaults: seek goes to 0, volume to 1.0 and mute to off. A negative or NaN
// seek also becomes 0, because it fails the comparison with zero. An unknown action is reported
// before the session is looked at.
std::optional<std::string> cast_control(CastService& cast, std::string_view action, std::optional<double> value) {
  CastCommand c;
  if (action == "play")
    c = Play{};
  else if (action == "pause")
    c = Pause{};
  else if (action == "seek")
    c = Seek{value && *value > 0 ? *value : 0.0};
  else if (action == "volume")
    c = SetVolume{value ? *value : 1.0};
  else if (action == "mute")
    c = SetMuted{value && *value != 0};
  else
    return std::string("unknown action");
  return queue(cast, std::move(c));
}

// Returns the last playback position, or 0 without a session, so the caller can resume from there.
// Session and server are taken out under one lock, so nobody sees one without the other.
double cast_disconnect(CastService& cast) {
  std::shared_ptr<hv::host::CastSession> session;
  std::shared_ptr<MediaServerHandle> server;
  {
    std::lock_guard lk(cast.mutex);
    session = std::move(cast.session);
    cast.session.reset();
    server = std::move(cast.media_server);
    cast.media_server.reset();
  }
  double position = 0;
  if (session) {
    {
      // Read before Stop is queued, while the status still describes the running playback.
      std::lock_guard sl(session->status->mu);
      position = cast_status_time(session->status->d, Clock::now());
    }
    session->commands.send(Stop{});
    session.reset();
  }
  if (server) cast_server_release(std::move(server));
  return position;
}

// Copies each table under its own lock and merges the copies into one list. Without a discovery
// object the list is empty.
std::vector<CastDeviceInfo> cast_devices(CastService& cast) {
  std::lock_guard lk(cast.mutex);
  if (!cast.discovery) return {};
  std::vector<CastDeviceInfo> mdns, swept;
  {
    std::lock_guard ml(cast.discovery->mdns_devices->mu);
    // Old entries are dropped only while browsing runs. After a stop nothing would refresh them,
    // so the last known receivers stay listed.
    if (cast.discovery->running()) cast_mdns_purge(*cast.discovery->mdns_devices, Clock::now());
    for (auto& [k, d] : cast.discovery->mdns_devices->map) mdns.push_back(d);
  }
  {
    std::lock_guard sl(cast.discovery->swept_devices->mu);
    for (auto& [k, e] : cast.discovery->swept_devices->map) swept.push_back(e.info);
  }
  return merge_cast_devices(mdns, swept);
}

// Does nothing when discovery already runs. If the browser cannot start, the error is returned
// before any sweep is spawned, and a first attempt leaves no discovery object behind.
std::optional<std::string> cast_discover_start(CastService& cast, const std::vector<std::string>& hints) {
  std::lock_guard lk(cast.mutex);
  if (cast.discovery && cast.discovery->running()) return std::nullopt;
  auto parsed = parse_ipv4_hints(hints);
  // The receivers known from the last run stay listed while they are
  // looked for again.
  auto d = cast.discovery ? cast.discovery : std::make_shared<CastDiscovery>();
  if (!d->mdns_devices) d->mdns_devices = std::make_shared<MdnsDevices>();
  if (!d->swept_devices) d->swept_devices = std::make_shared<SweptDevices>();
  // The callback holds its own reference to the table, which therefore outlives any event the
  // browser still delivers.
  auto started = MdnsBrowser::start(std::string(kCastService),
                                    [table = d->mdns_devices](const MdnsEvent& e) { cast_mdns_apply(*table, e); });
  if (auto* e = std::get_if<std::string>(&started)) return *e;
  cast_mdns_restart(*d->mdns_devices, Clock::now());
  d->mdns = std::move(std::get<std::unique_ptr<MdnsBrowser>>(started));
  // Hands over the previous sweep, which may still be finishing after an abort, so the new one can
  // wait for it.
  d->sweep_task = cast_sweep_spawn(std::move(parsed), d->swept_devices, {}, std::move(d->sweep_task));
  cast.discovery = std::move(d);
  return std::nullopt;
}

// Stops the browser and the sweep but keeps the discovery object, so its tables can still be
// listed and reused by the next start.
void cast_discover_stop(CastService& cast) {
  std::unique_ptr<MdnsBrowser> mdns;
  std::shared_ptr<SweepTask> sweep;
  {
    std::lock_guard lk(cast.mutex);
    if (!cast.discovery) return;
    mdns = std::move(cast.discovery->mdns);
    sweep = cast.discovery->sweep_task;  // kept: the next sweep waits for it to end
  }
  if (sweep) sweep->abort();
  // The browse thread is joined outside the lock: its events take the
  // table's lock, not the service's.
  if (mdns) mdns->stop();
}

std::optional<std::string> cast_load(CastService& cast, const std::string& path, double position,
                                     const std::optional<std::string>& title, bool hidden,
                                     const std::optional<std::string>& hls) {
  std::error_code ec;
  const fs::path file(path);
  if (!fs::is_regular_file(file, ec)) return std::string("no such file");
  if (hls && !file.has_parent_path()) return std::string("playlist has no directory");
  // The address and, below, the sender of one session: after a reconnect
  // the load would go to the session that is stopping.
  std::shared_ptr<hv::host::CastSession> session;
  std::string ip;
  {
    std::lock_guard lk(cast.mutex);
    if (!cast.session) return std::string("not connected");
    // Kept for the identity check at the end, since starting the server happens without the lock.
    session = cast.session;
    ip = cast.session->device.ip;
  }
  boost::system::error_code aec;
  auto device = boost::asio::ip::make_address(ip, aec);
  if (aec) return std::string("bad device ip");
  auto started = cast_server_start(cast, device);
  if (auto* e = std::get_if<std::string>(&started)) return *e;
  auto& server = std::get<ServerStart>(started);

  std::string name = hv::utf8::lossy(file.filename().string());
  if (name.empty()) name = "video";
  const std::string token = media_token();
  ServedMedia entry;
  std::string segment;
  std::string mime;
  if (hls) {
    entry = hls_entry(file, token);
    mime = "application/x-mpegURL";
    // A playlist keeps its own name even when hidden is set, because for a package the server
    // looks this segment up as a file in the folder.
    segment = hv::media::percent_encode_component(name);
  } else {
    entry.token = token;
    entry.path = file;
    mime = std::string(media_mime_for_name(name));
    entry.mime = mime;
    segment = cast_url_name(name, token, hidden, "mp4");
  }
  const std::string url = media_url(server, token, segment);
  // Installed before Load is sent, since the receiver may fetch the URL as soon as it arrives. The
  // final argument lets a replaced package folder be deleted.
  media_server_install(*server.shared, std::move(entry), nullptr, true);

  Load load;
  load.url = url;
  if (!hidden) load.title = title;
  load.hls = hls;
  load.content_type = mime;
  load.position = position;
  std::lock_guard lk(cast.mutex);
  // The comparison and the send share one lock, so a reconnect cannot slip between them. On
  // failure the installed entry stays until it is replaced or released.
  if (cast.session != session || !session->commands.send(std::move(load))) return std::string("session ended");
  return std::nullopt;
}

// For media already reachable at a URL: no server is started and no entry changes. The name serves
// only to choose the content type.
std::optional<std::string> cast_load_url(CastService& cast, const std::string& url, const std::string& name,
                                         double position, const std::optional<std::string>& title) {
  Load load;
  load.url = url;
  load.title = title;
  load.content_type = std::string(media_mime_for_name(name));
  load.position = position;
  return queue(cast, std::move(load));
}

// Puts the torrent's file on the server and returns its URL without sending a command, so no
// session is needed. The device address chooses the interface and becomes the receiver that
// admission favours.
std::variant<std::string, hv::Failure> cast_serve_torrent(CastService& cast,
                                                          std::shared_ptr<hv::torrent::StreamSource> torrents,
                                                          const std::string& info_hash, std::uint64_t index,
                                                          const std::string& name, const std::string& device_ip,
                                                          bool hidden) {
  boost::system::error_code ec;
  auto device = boost::asio::ip::make_address(device_ip, ec);
  if (ec) return hv::Failure{"bad device address"};
  auto started = cast_server_start(cast, device);
  if (auto* e = std::get_if<std::string>(&started)) return hv::Failure{*e};
  auto& server = std::get<ServerStart>(started);
  const std::string token = media_token();
  const std::string url = media_url(server, token, cast_url_name(name, token, hidden, "mkv"));
  ServedMedia entry;
  entry.token = token;
  entry.torrent = ServedTorrentFile{hv::text::ascii_lower(info_hash), index, name};
  entry.mime = std::string(media_mime_for_name(name));
  // The final argument keeps a package folder on disk when this entry replaces it.
  media_server_install(*server.shared, std::move(entry), std::move(torrents), false);
  return url;
}

}  // namespace hv::cast
