/*
 * Runs one scripted playback on a discovered renderer and logs how it goes. The device list and
 * the chosen device's LOCATION are copied out before discovery is stopped, because both are gone
 * afterwards. The load and the control actions need the connected session, and the diagnosis runs
 * while that session is still open. A missing renderer or a failed load ends the run early; a
 * failed control action does not.
 */
#include "src/dlna/headless/headless.h"

#include <cstdlib>
#include <fmt/format.h>

#include "base/log/log.h"
#include "base/utf8/utf8.h"
#include "src/dlna/discovery/discovery.h"

namespace hv::dlna {

std::optional<DlnaDeviceInfo> headless_pick_renderer(const std::vector<DlnaDeviceInfo>& list,
                                                     const std::optional<std::string>& target) {
  for (const auto& d : list) {
    // A target decides by address alone, so a device that lists no video type can still be picked
    // this way.
    if (target) {
      if (d.ip == *target) return d;
      continue;
    }
    for (const auto& m : d.mimes)
      if (m.starts_with("video/")) return d;
  }
  return std::nullopt;
}

// Cuts at the first "/AVTransport/" and keeps one slash: "host:9197/dmr/AVTransport/ctl" gives
// "host:9197/dmr/". A URL without that segment comes back unchanged.
std::string description_guess(const std::string& control_url) {
  auto at = control_url.find("/AVTransport/");
  if (at == std::string::npos) return control_url;
  return control_url.substr(0, at) + "/";
}

namespace {

void say(const std::string& text) { hv::log::line("dlna", text); }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !hv::utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

boost::asio::awaitable<void> dlna_headless_play(DlnaService& dlna, CastService& cast, std::string path,
                                                std::optional<std::string> target, HandshakeProbe probe,
                                                HeadlessTiming timing) {
  dlna_discover_start(dlna, {});
  co_await sleep_for(timing.discovery);
  auto list = dlna_devices(dlna);
  auto renderer = headless_pick_renderer(list, target);
  // The LOCATION discovery heard, before stopping it forgets the list.
  std::optional<std::string> heard = renderer ? dlna_device_location(dlna, renderer->id) : std::nullopt;
  dlna_discover_stop(dlna);
  if (!renderer) {
    say("no matching renderer");
    co_return;
  }
  say("selftest on " + renderer->name + " (" + renderer->ip + ")");
  const std::string location = heard.value_or(description_guess(renderer->control_url));
  const std::string ip = renderer->ip;
  dlna_connect(dlna, *renderer);

  LoadFile load{path, 0, std::string("Halvane"), false, env_text("HV_DLNA_SUB")};
  if (auto err = co_await dlna_load(dlna, cast, load)) {
    say("load failed: " + *err);
    co_return;
  }
  // With the default 1.5 s per pass, the first seek goes out about 7.5 s after the load. The pause
  // of pass 8 is still in force at pass 9, so that seek takes the paused branch of
  // dlna_control_run; pass 10 resumes.
  for (int pass = 0; pass < 14; ++pass) {
    co_await sleep_for(timing.pass);
    if (pass == 4) {
      auto e = co_await dlna_control_run(dlna, "seek", 600);
      say(e ? "seek failed: " + *e : "seek to 10:00 sent");
    } else if (pass == 8) {
      auto e = co_await dlna_control_run(dlna, "pause", std::nullopt);
      say(e ? "pause failed: " + *e : "pause sent");
    } else if (pass == 9) {
      auto e = co_await dlna_control_run(dlna, "seek", 900);
      say(e ? "seek-while-paused failed: " + *e : "seek-while-paused ok");
    } else if (pass == 10) {
      (void)co_await dlna_control_run(dlna, "play", std::nullopt);
      say("play sent");
    }
    auto st = dlna_status(dlna, cast);
    say(fmt::format("state={} t={:.1f}/{:.1f} vol={:.2f} known={} fetches={}", st.state, st.time, st.duration,
                    st.volume, st.volume_known, st.fetches));
  }
  std::vector<DiagCheck> checks = co_await cast_dlna_diagnose(ip, 8009, location, probe);
  for (const auto& c : checks) hv::log::line("diag", diag_line(c));
  double at = co_await dlna_disconnect(dlna, cast);
  say(fmt::format("disconnected at {:.1f}s", at));
}

void start_headless(DlnaService& dlna, CastService& cast, bool probe, const std::optional<std::string>& play,
                    const std::optional<std::string>& target) {
  if (probe) spawn_task([](std::stop_token) { return dlna_probe_report(); });
  if (play) {
    std::string path = *play;
    // The coroutine gets its own copies of path and target, while dlna and cast stay references
    // and must outlive it. The probe above is only spawned first, not waited for, so the two can
    // overlap.
    spawn_task([&dlna, &cast, path, target](std::stop_token) {
      return dlna_headless_play(dlna, cast, path, target, castv2_handshake());
    });
  }
}

}  // namespace hv::dlna
