#pragma once
// Whether the computer runs on battery, for pacing background work. The
// answer is cached for 10 s; any thread may ask.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace hv::power {

// True only when the power-supply folder (normally /sys/class/power_supply)
// shows a battery and no external supply online: a machine without a
// battery, or whose state cannot be read, is on mains.
bool on_battery_from(const std::filesystem::path& supplies);

class PowerCache {
 public:
  using Clock = std::chrono::steady_clock;
  // The answer of `query`, asked again only when 10 whole seconds have
  // passed since the last time it was asked.
  bool get(const std::function<bool()>& query, Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;
  bool answer_ = false;
};

// The process-wide cached answer for this machine.
bool on_battery();

}  // namespace hv::power
