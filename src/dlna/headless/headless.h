#pragma once
// The renderer test run from environment switches at start-up: the probe
// report, and a play test that finds a renderer, plays a file on it, seeks,
// pauses, resumes, prints its status and the diagnostics, and leaves it.
#include <optional>
#include <string>
#include <vector>

#include "src/dlna/diagnose/diagnose.h"
#include "src/dlna/service/service.h"

namespace hv::dlna {

// With a target, the first renderer whose `ip` is exactly it; without, the
// first that lists a "video/" type.
std::optional<DlnaDeviceInfo> headless_pick_renderer(const std::vector<DlnaDeviceInfo>& list,
                                                     const std::optional<std::string>& target);
// The description URL the diagnostics get, from the AVTransport control URL.
std::string description_guess(const std::string& control_url);

struct HeadlessTiming {
  std::chrono::milliseconds discovery{5000};
  std::chrono::milliseconds pass{1500};
};

boost::asio::awaitable<void> dlna_headless_play(DlnaService& dlna, CastService& cast, std::string path,
                                                std::optional<std::string> target, HandshakeProbe probe,
                                                HeadlessTiming timing = {});

// Spawns what the switches ask for (the probe before the play test).
void start_headless(DlnaService& dlna, CastService& cast, bool probe, const std::optional<std::string>& play,
                    const std::optional<std::string>& target);

}  // namespace hv::dlna
