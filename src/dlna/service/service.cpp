/*
 * Holds at most one renderer session and one discovery, and drives the renderer with SOAP calls. A
 * load puts a local file on the media server, or takes a URL as given, and hands it to
 * avtransport_play, which sets the URI, repeats Play until it is taken and seeks to the start. The
 * poll task and the control actions meet in the session's status cell, which is shared and so
 * outlives the session. The service mutex guards the session and discovery pointers, and the cell
 * has a mutex of its own. Coroutines copy what they need under a lock and release it before they
 * await.
 */
#include "src/dlna/service/service.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <boost/asio/ip/address.hpp>
#include <cmath>
#include <filesystem>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"
#include "src/cast/media_types/media_types.h"
#include "src/collections/lists.h"
#include "src/cast/server/media_server.h"
#include "src/cast/xml/xml_escape.h"
#include "src/dlna/caption/caption.h"
#include "src/dlna/discovery/discovery.h"
#include "src/dlna/service/status_ops.h"
#include "src/dlna/soap/soap.h"
#include "src/dlna/xml_names.h"
#include "src/media/util/stream.h"

namespace hv::dlna {

namespace fs = std::filesystem;
using hv::cast::DlnaStatus;
using hv::host::DlnaSession;

namespace {

std::string oneline(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// The returned copy keeps the session alive for the caller even if a connect or disconnect
// replaces it right after the lock is released.
std::shared_ptr<DlnaSession> current_session(DlnaService& dlna) {
  std::lock_guard lk(dlna.mutex);
  return dlna.session;
}

}  // namespace

RendererStatus dlna_status(DlnaService& dlna, CastService& cast) {
  std::lock_guard lk(dlna.mutex);
  if (!dlna.session) return hv::cast::idle_status();
  const auto& s = *dlna.session;
  // Lock order: DlnaService, the cell, then CastService.
  std::lock_guard cell(s.status->mu);
  // The cast mutex is held just for the count, while the other two stay locked until the record is
  // built, so the session and its cell cannot change in between.
  std::uint64_t fetches;
  {
    std::lock_guard cl(cast.mutex);
    fetches = hv::cast::served_fetches(cast);
  }
  return dlna_status_record(s.status->d, s.device.name, s.device.rendering_url.has_value(), fetches);
}

void dlna_connect(DlnaService& dlna, DlnaDeviceInfo device) {
  std::lock_guard lk(dlna.mutex);
  // The old renderer gets no Stop here. Its poll task may still be winding down, but it writes to
  // the old cell, so it cannot disturb the new session.
  if (dlna.session) {
    dlna.session->poll_task.abort();
    dlna.session.reset();
  }
  auto session = std::make_shared<DlnaSession>();
  session->status = std::make_shared<DlnaStatus>();
  // Copied before `device` is moved into the session below. The poll task gets these strings and
  // the cell, not the session, so it does not keep a dropped session alive.
  std::string control = device.control_url;
  std::optional<std::string> rendering = device.rendering_url;
  auto cell = session->status;
  session->poll_task = spawn_task([control, rendering, cell](std::stop_token stop) {
    return dlna_status_poll(control, rendering, cell, stop);
  });
  session->device = std::move(device);
  dlna.session = std::move(session);
}

// Gives a copy, since the discovery task may go on changing the shared list. With no discovery
// running, and so also after a stop, the result is empty.
std::vector<DlnaDeviceInfo> dlna_devices(DlnaService& dlna) {
  std::lock_guard lk(dlna.mutex);
  if (!dlna.discovery) return {};
  std::lock_guard fl(dlna.discovery->found->mu);
  return dlna.discovery->found->devices;
}

std::optional<std::string> dlna_device_location(DlnaService& dlna, const std::string& id) {
  std::lock_guard lk(dlna.mutex);
  if (!dlna.discovery) return std::nullopt;
  std::lock_guard fl(dlna.discovery->found->mu);
  auto it = dlna.discovery->found->locations.find(id);
  if (it == dlna.discovery->found->locations.end()) return std::nullopt;
  return it->second;
}

void dlna_discover_start(DlnaService& dlna, const std::vector<std::string>& hints) {
  std::lock_guard lk(dlna.mutex);
  // A start while discovery is running changes nothing, and its hints are ignored.
  if (dlna.discovery) return;
  std::vector<boost::asio::ip::address_v4> addresses;
  for (const auto& a : hv::collections::parse_ipv4_hints(hints))
    addresses.emplace_back(boost::asio::ip::address_v4::bytes_type{a[0], a[1], a[2], a[3]});
  auto disc = std::make_shared<hv::host::DlnaDiscovery>();
  // Each run gets a fresh list shared with its task. A task still ending after a stop therefore
  // cannot add devices to the list of a later run.
  disc->found = std::make_shared<FoundList>();
  auto found = disc->found;
  disc->task = spawn_task([addresses, found](std::stop_token stop) {
    return dlna_discovery_task(addresses, found, stop);
  });
  dlna.discovery = std::move(disc);
}

void dlna_discover_stop(DlnaService& dlna) {
  // Declared outside the block so that this reference is let go after the mutex is released, not
  // under it.
  std::shared_ptr<hv::host::DlnaDiscovery> taken;
  {
    std::lock_guard lk(dlna.mutex);
    taken = std::move(dlna.discovery);
    dlna.discovery.reset();
    if (taken) taken->task.abort();
  }
}

boost::asio::awaitable<double> dlna_disconnect(DlnaService& dlna, CastService& cast) {
  hv::cast::dlna_release_served(cast);
  std::shared_ptr<DlnaSession> session;
  {
    std::lock_guard lk(dlna.mutex);
    // Taking the session out under the lock means that a second disconnect finds none, returns 0
    // and sends no further Stop.
    session = std::move(dlna.session);
    dlna.session.reset();
  }
  if (!session) co_return 0.0;
  // Polling is told to end first, then the last known position is read, and Stop is sent after
  // that. The answer to Stop is ignored, so an unreachable renderer does not turn the disconnect
  // into a failure.
  session->poll_task.abort();
  double at;
  {
    std::lock_guard lk(session->status->mu);
    at = session->status->d.time;
  }
  (void)co_await dlna_soap_call(session->device.control_url, std::string(kAvTransport), "Stop", "");
  co_return at;
}

// ---- status poll ----

boost::asio::awaitable<void> dlna_status_poll(std::string control, std::optional<std::string> rendering,
                                              std::shared_ptr<DlnaStatus> st, std::stop_token stop) {
  const std::string avt(kAvTransport);
  for (;;) {
    // The wait stands at the top so that every `continue` below passes through it; otherwise the
    // skipped states would spin. The first request therefore goes out about 900 ms after the
    // connect.
    co_await sleep_for(std::chrono::milliseconds(900));
    if (stop.stop_requested()) co_return;
    std::string state;
    {
      std::lock_guard lk(st->mu);
      state = st->d.state;
    }
    // In these states the renderer is not asked at all, so no answer can move the cell out of
    // them. That is left to code outside this loop.
    if (state == "error" || state == "stopped" || state == "connecting") continue;

    // An action may run while the call is in flight, and the answer may then describe the time
    // before it. So the moment of asking is passed on along with the moment of the answer.
    auto asked = hv::cast::Clock::now();
    auto ti = co_await dlna_soap_call(control, avt, "GetTransportInfo", "", stop);
    // If the task was stopped during the call, the answer is dropped instead of being written to
    // the cell of a session already given up.
    if (stop.stop_requested()) co_return;
    if (ti) {
      if (hv::log::debug_enabled()) hv::log::line("dlna", "GetTransportInfo -> " + oneline(*ti.body));
      auto ts = xml_element_text(*ti.body, "CurrentTransportState");
      auto status = xml_element_text(*ti.body, "CurrentTransportStatus");
      dlna_status_apply_transport(*st, ts ? *ts : "", status && hv::text::iequals(*status, "ERROR_OCCURRED"),
                                  hv::cast::Clock::now(), asked);
    }

    asked = hv::cast::Clock::now();
    auto pi = co_await dlna_soap_call(control, avt, "GetPositionInfo", "", stop);
    if (stop.stop_requested()) co_return;
    if (pi) {
      // RelTime is preferred; AbsTime is read when RelTime is missing or does not parse. Either
      // value may stay empty and is passed on as such.
      std::optional<double> t;
      if (auto rel = xml_element_text(*pi.body, "RelTime")) t = hv::cast::parse_hms_seconds(*rel);
      if (!t)
        if (auto abs = xml_element_text(*pi.body, "AbsTime")) t = hv::cast::parse_hms_seconds(*abs);
      std::optional<double> dur;
      if (auto td = xml_element_text(*pi.body, "TrackDuration")) dur = hv::cast::parse_hms_seconds(*td);
      dlna_status_apply_position(*st, t, dur, hv::cast::Clock::now(), asked);
    }

    if (rendering) {
      auto vol = co_await dlna_soap_call(*rendering, std::string(kRenderingControl), "GetVolume",
                                         "<Channel>Master</Channel>", stop);
      if (stop.stop_requested()) co_return;
      // A failed call is applied as a missing volume, the same as an answer without CurrentVolume.
      // Failed transport and position calls, by contrast, leave the cell as it was.
      if (!vol) {
        if (hv::log::debug_enabled()) hv::log::line("dlna", vol.error);
        dlna_status_apply_volume(*st, std::nullopt);
      } else {
        if (hv::log::debug_enabled()) hv::log::line("dlna", "GetVolume -> " + oneline(*vol.body));
        auto cv = xml_element_text(*vol.body, "CurrentVolume");
        dlna_status_apply_volume(*st, cv ? std::optional<std::string_view>(*cv) : std::nullopt);
      }
    }
  }
}

// ---- control actions ----

boost::asio::awaitable<Failure> dlna_seek(std::string control, double target, std::shared_ptr<DlnaStatus> st) {
  // Until a seek has worked, REL_TIME is tried and then ABS_TIME. The unit that works is stored in
  // the cell and is the sole one tried from then on, for as long as the session lasts.
  std::vector<std::string> units;
  {
    std::lock_guard lk(st->mu);
    if (st->d.seek_unit) units = {*st->d.seek_unit};
    else units = {"REL_TIME", "ABS_TIME"};
  }
  std::string last;
  for (const auto& unit : units) {
    std::string args = "<Unit>" + unit + "</Unit><Target>" + seek_target_text(target) + "</Target>";
    auto r = co_await dlna_soap_call(control, std::string(kAvTransport), "Seek", std::move(args));
    if (r) {
      std::lock_guard lk(st->mu);
      st->d.seek_unit = unit;
      co_return std::nullopt;
    }
    hv::log::line("dlna", r.error);
    last = r.error;
  }
  // When both units fail this is the ABS_TIME error; the REL_TIME one is found in the log.
  co_return last;
}

boost::asio::awaitable<Failure> dlna_control_run(DlnaService& dlna, std::string action, std::optional<double> value) {
  auto session = current_session(dlna);
  if (!session) co_return std::string("not connected");
  const std::string control = session->device.control_url;
  const std::optional<std::string> rendering = session->device.rendering_url;
  auto st = session->status;
  // From here on the action holds just the URLs and the cell. If the session is replaced
  // meanwhile, the action still finishes against the old renderer and the old cell.
  session.reset();
  const std::string avt(kAvTransport), rc(kRenderingControl);

  if (action == "volume") {
    if (!rendering) co_return dlna_no_volume_control();
    double v = std::clamp(value.value_or(0.0), 0.0, 1.0);
    // std::clamp lets a NaN through, because its comparisons are all false, and std::lround has no
    // defined result for one.
    if (std::isnan(v)) v = 0;
    // The renderer is sent whole steps from 0 to 100: 0.456 becomes 46. On success the cell gets
    // 0.46, the value sent and not the one asked for.
    long n = std::lround(v * 100);
    std::string args = "<Channel>Master</Channel><DesiredVolume>" + std::to_string(n) + "</DesiredVolume>";
    auto r = co_await dlna_soap_call(*rendering, rc, "SetVolume", std::move(args));
    std::lock_guard lk(st->mu);
    if (r) {
      st->d.volume = n / 100.0;
      co_return std::nullopt;
    }
    st->d.volume_known = false;
    co_return r.error;
  }
  if (action == "mute") {
    if (!rendering) co_return dlna_no_volume_control();
    // Anything above 0.5 mutes; a missing value unmutes.
    int m = value && *value > 0.5 ? 1 : 0;
    std::string args = "<Channel>Master</Channel><DesiredMute>" + std::to_string(m) + "</DesiredMute>";
    auto r = co_await dlna_soap_call(*rendering, rc, "SetMute", std::move(args));
    if (r) co_return std::nullopt;
    co_return r.error;
  }
  if (action == "play" || action == "pause") {
    const bool play = action == "play";
    // The new state is assumed before the call so that the status need not wait for the renderer.
    // The previous state is kept to be put back if the call fails.
    std::string before = dlna_status_assume_state(*st, play ? "playing" : "paused");
    auto r = co_await dlna_soap_call(control, avt, play ? "Play" : "Pause", play ? "<Speed>1</Speed>" : "");
    if (r) co_return std::nullopt;
    dlna_status_restore_state(*st, before);
    co_return r.error;
  }
  if (action == "seek") {
    // A missing or negative value seeks to the start, and so does a NaN, for which the comparison
    // is false.
    double target = value && *value >= 0 ? *value : 0;
    bool paused;
    {
      std::lock_guard lk(st->mu);
      // Read before the seek is marked, so that the choice below rests on the state the seek
      // found.
      paused = st->d.state == "paused";
    }
    dlna_status_mark_seek(*st, target);
    // A paused renderer is set playing for the seek and paused again, with 150 ms on each side of
    // the Seek. Only the Seek's failure is reported; the answers to Play and Pause are ignored.
    if (!paused) co_return co_await dlna_seek(control, target, st);
    (void)co_await dlna_soap_call(control, avt, "Play", "<Speed>1</Speed>");
    co_await sleep_for(std::chrono::milliseconds(150));
    Failure kept = co_await dlna_seek(control, target, st);
    co_await sleep_for(std::chrono::milliseconds(150));
    (void)co_await dlna_soap_call(control, avt, "Pause", "");
    dlna_status_mark_paused_seek(*st, target);
    co_return kept;
  }
  co_return "unknown action " + action;
}

// ---- play sequence ----

namespace {

// A renderer may take a Seek while it is still loading and then start from
// the beginning all the same: seek once it plays, and again while the place
// it reports is not the one asked for. Past the deadline one Seek is sent
// whatever its state, as a last try.
boost::asio::awaitable<void> seek_to_start(const std::string& control, double target, std::shared_ptr<DlnaStatus> st,
                                           PlayTiming timing) {
  const std::string avt(kAvTransport);
  const auto deadline = hv::cast::Clock::now() + timing.deadline;
  // The wait between questions is at most 300 ms: a retry of 1000 ms gives 300, one of 100 ms
  // gives 100.
  const auto pause = std::min<std::chrono::milliseconds>(timing.retry, std::chrono::milliseconds(300));
  // Only seeks that were sent are counted. Rounds spent waiting for playback do not use up the
  // three tries; the deadline bounds those.
  for (int seeks = 0; seeks < 3;) {
    const bool late = hv::cast::Clock::now() >= deadline;
    auto ti = co_await dlna_soap_call(control, avt, "GetTransportInfo", "");
    std::optional<std::string> ts;
    if (ti) ts = xml_element_text(*ti.body, "CurrentTransportState");
    if (!late && !(ts && (*ts == "PLAYING" || *ts == "PAUSED_PLAYBACK"))) {
      co_await sleep_for(pause);
      continue;
    }
    (void)co_await dlna_seek(control, target, st);
    ++seeks;
    if (late) co_return;
    co_await sleep_for(pause);
    auto pi = co_await dlna_soap_call(control, avt, "GetPositionInfo", "");
    std::optional<double> at;
    if (pi)
      if (auto rel = xml_element_text(*pi.body, "RelTime")) at = hv::cast::parse_hms_seconds(*rel);
    // Allows for a landing point slightly before the target and for playback moving on: with a
    // target of 600, anything from 597 to 610 counts as arrived. A missing or unreadable position
    // leads to another round.
    if (at && *at >= target - 3 && *at <= target + 10) co_return;
  }
  hv::log::line("dlna", "the renderer did not move to the start position " + seek_target_text(target));
}

}  // namespace

boost::asio::awaitable<Failure> avtransport_play(DlnaService& dlna, PlayRequest req, PlayTiming timing) {
  std::string control;
  std::vector<std::string> mimes;
  std::shared_ptr<DlnaStatus> st;
  {
    std::lock_guard lk(dlna.mutex);
    if (!dlna.session) co_return std::string("not connected");
    // dlna_load passes the session it prepared for. The pointers are compared, so a reconnect to
    // the same device also counts as a change. dlna_load_url passes null and plays on whichever
    // session is connected.
    if (req.for_session && dlna.session != req.for_session) co_return std::string("renderer changed during the load");
    control = dlna.session->device.control_url;
    mimes = dlna.session->device.mimes;
    st = dlna.session->status;
  }
  const std::string avt(kAvTransport);
  const std::string meta_mime = hv::cast::dlna_mime_aliases(mimes, hv::cast::url_extension(req.url), req.mime);
  // Marked before the first call so that the status shows the load at once. The answer to the Stop
  // that follows is ignored, since there may be nothing to stop.
  dlna_status_mark_loading(*st, req.position, req.duration);

  (void)co_await dlna_soap_call(control, avt, "Stop", "");

  const std::string title = req.title.value_or("Halvane");
  // The URL is escaped as XML text, which matters for an ampersand in its query. The metadata is
  // inserted as it is, so build_didl_metadata has to return text already escaped for nesting
  // inside this element.
  std::string args = "<CurrentURI>" + hv::cast::xml_escape_text(req.url) + "</CurrentURI><CurrentURIMetaData>" +
                     build_didl_metadata(req.url, meta_mime, title, req.size, req.duration, req.caption) +
                     "</CurrentURIMetaData>";
  auto set = co_await dlna_soap_call(control, avt, "SetAVTransportURI", std::move(args));
  if (!set) {
    hv::log::line("dlna", set.error);
    dlna_status_mark_load_failed(*st);
    co_return set.error;
  }

  Failure last_fault;
  bool accepted = false, transitioning = false;
  const auto deadline = hv::cast::Clock::now() + timing.deadline;
  for (;;) {
    auto play = co_await dlna_soap_call(control, avt, "Play", "<Speed>1</Speed>");
    if (play) {
      accepted = true;
      break;
    }
    hv::log::line("dlna", play.error);
    last_fault = play.error;
    auto ti = co_await dlna_soap_call(control, avt, "GetTransportInfo", "");
    if (ti) {
      auto ts = xml_element_text(*ti.body, "CurrentTransportState");
      // A refused Play still counts as accepted when the renderer turns out to be playing already.
      if (ts && *ts == "PLAYING") {
        accepted = true;
        break;
      }
      if (ts && *ts == "TRANSITIONING") transitioning = true;
      auto status = xml_element_text(*ti.body, "CurrentTransportStatus");
      if (status && hv::text::iequals(*status, "ERROR_OCCURRED")) {
        last_fault = "renderer reported ERROR_OCCURRED";
        break;
      }
    }
    // Checked after a try, so Play is sent at least once even with a deadline of zero.
    if (hv::cast::Clock::now() >= deadline) break;
    co_await sleep_for(timing.retry);
  }
  // Having reported TRANSITIONING once is enough to go on, even though Play was never accepted.
  // Success therefore does not promise that the media has started.
  if (!accepted && !transitioning) {
    dlna_status_mark_load_failed(*st);
    co_return last_fault ? *last_fault : std::string("renderer never accepted Play");
  }
  dlna_status_mark_play_accepted(*st);
  // A start position of one second or less is not worth a seek, and playback begins at the start.
  // A seek that does not take effect is logged but does not fail the load.
  if (req.position > 1.0) co_await seek_to_start(control, req.position, st, timing);
  dlna_status_mark_buffering(*st);
  co_return std::nullopt;
}

// ---- loading ----

std::optional<double> probe_media_duration(const std::string& path) {
  AVFormatContext* ctx = nullptr;
  // On failure avformat_open_input frees the context itself, so there is nothing to close on this
  // path.
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::optional<double> out;
  // libavformat counts the duration in microseconds: 90500000 gives 90.5 s. An unknown duration is
  // a negative marker value, which the comparison rejects.
  if (avformat_find_stream_info(ctx, nullptr) >= 0 && ctx->duration > 0) out = ctx->duration / 1e6;
  avformat_close_input(&ctx);
  return out;
}

boost::asio::awaitable<Failure> dlna_load(DlnaService& dlna, CastService& cast, LoadFile req) {
  std::shared_ptr<DlnaSession> session = current_session(dlna);
  if (!session) co_return std::string("not connected");
  const std::string ip = session->device.ip;
  const std::vector<std::string> mimes = session->device.mimes;

  std::error_code ec;
  const fs::path path(req.path);
  if (!fs::is_regular_file(path, ec)) co_return std::string("no such file");
  boost::system::error_code bec;
  auto device = boost::asio::ip::make_address(ip, bec);
  if (bec) co_return std::string("bad device address");

  auto started = hv::cast::cast_server_start(cast, device);
  if (auto* e = std::get_if<std::string>(&started)) co_return *e;
  auto& server = std::get<hv::cast::ServerStart>(started);

  std::string name = path.has_filename() ? hv::utf8::lossy(path.filename().string()) : "video";
  const std::string entry_mime(hv::cast::media_mime_for_name(name));
  const std::string token = hv::cast::media_token();
  std::string url_name;
  // A hidden name keeps just the lower-cased extension: "Film.MKV" becomes the token plus ".mkv",
  // and a name without a dot gets ".mp4". The extension has to survive because avtransport_play
  // reads it from the URL when choosing the MIME type.
  if (req.hidden) {
    auto dot = name.rfind('.');
    url_name = token + "." + (dot == std::string::npos ? std::string("mp4") : hv::text::ascii_lower(name.substr(dot + 1)));
  } else {
    url_name = hv::media::percent_encode_component(name);
  }
  const std::string url = hv::cast::media_url(server, token, url_name);
  hv::cast::ServedMedia entry;
  entry.token = token;
  entry.path = path;
  entry.mime = entry_mime;
  // The entry has to be in place before the renderer hears the URL, since it may fetch as soon as
  // the URI is set.
  hv::cast::media_server_install(*server.shared, std::move(entry), nullptr, false);

  const std::string renderer_mime =
      hv::cast::dlna_mime_aliases(mimes, hv::cast::url_extension(req.path), hv::cast::media_mime_for_name(name));
  // A size that cannot be read is passed on as 0 and does not stop the load.
  auto size = fs::file_size(path, ec);
  if (ec) size = 0;
  // libavformat reads the file: that work blocks, so not on a task thread.
  const std::string p = req.path;
  // Built apart from the co_await: g++ 12 may destroy an argument of a call
  // inside a co_await expression twice.
  auto probe = run_blocking<std::optional<double>>([p] { return probe_media_duration(p); });
  auto duration = co_await std::move(probe);
  auto caption = co_await dlna_prepare_caption(req.subtitle, cast);

  PlayRequest play{url, renderer_mime, req.title, size, duration, req.position, caption, session};
  co_return co_await avtransport_play(dlna, std::move(play));
}

boost::asio::awaitable<Failure> dlna_load_url(DlnaService& dlna, CastService& cast, LoadUrl req) {
  // A duration of zero or less counts as unknown and is passed on as empty.
  std::optional<double> duration;
  if (req.duration > 0) duration = req.duration;
  auto caption = co_await dlna_prepare_caption(req.subtitle, cast);
  PlayRequest play{req.url, req.mime, req.title, req.size, duration, req.position, caption, nullptr};
  co_return co_await avtransport_play(dlna, std::move(play));
}

}  // namespace hv::dlna
