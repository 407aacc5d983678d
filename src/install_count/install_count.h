#pragma once
// Reports the installation once to the install-counter endpoint. A state
// file in the config folder ("pending" or "done") remembers whether the
// report was delivered; a report lost in transport is retried at the next
// start. The report carries the platform name and, in the user agent, the
// program's version; nothing that identifies the user or the machine.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hv::install_count {

// The maker's endpoint; its host is this build's choice.
inline constexpr std::string_view kDefaultEndpoint = "https://halvane.app/api/install";

struct Options {
  std::string endpoint = std::string(kDefaultEndpoint);
  // HV_INSTALL_COUNT_URL when it is set and not empty, else the default.
  static Options from_environment();
};

// Runs a job in the background (the async runtime's blocking pool).
using Spawn = std::function<void(std::function<void()>)>;

// Start-up step: decides from the state file whether a report is due and, if
// so, hands send_install_count to `spawn`. `config_dir` is absent when the
// config folder could not be resolved. Never fails and never waits.
void install_count_start(const std::optional<std::filesystem::path>& config_dir, std::string version,
                         Options options, const Spawn& spawn);

// POSTs {"platform":"linux"}; any HTTP answer marks the state file "done", a
// transport failure logs and leaves it as it is.
void send_install_count(const std::string& version, const std::filesystem::path& state_file,
                        const Options& options);

}  // namespace hv::install_count
