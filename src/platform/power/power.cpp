/*
 * Decides whether the machine draws on its battery by reading the small text files the kernel
 * keeps for each power supply. One scan sums up the entries and then judges them together, so
 * their order does not matter. The cache wraps that scan behind a mutex, and the process-wide
 * entry point feeds it the real folder.
 */
#include "src/platform/power/power.h"

#include <fstream>
#include <string>
#include <system_error>

namespace hv::power {
namespace fs = std::filesystem;

namespace {

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

bool on_battery_from(const fs::path& supplies) {
  bool battery = false, discharging = false, external = false, external_online = false;
  std::error_code ec;
  for (fs::directory_iterator it(supplies, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    const std::string type = first_line(dir / "type");
    if (type == "Battery") {
      // A device's own battery (a mouse, a headset) is not the computer's.
      if (first_line(dir / "scope") == "Device") continue;
      battery = true;
      if (first_line(dir / "status") == "Discharging") discharging = true;
    } else if (fs::exists(dir / "online", ec)) {
      if (first_line(dir / "scope") == "Device") continue;
      external = true;
      if (first_line(dir / "online") == "1") external_online = true;
    }
  }
  if (!battery) return false;
  // An external supply decides when there is one: a charging or full battery with the mains
  // offline still counts as battery.
  return external ? !external_online : discharging;
}

bool PowerCache::get(const std::function<bool()>& query, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The cast drops fractions, so 9.9 s counts as 9 and still returns the kept answer.
  if (last_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_).count() < 10) return answer_;
  bool answer = false;
  try {
    answer = query();
  } catch (...) {
    answer = false;
  }
  last_ = now;
  answer_ = answer;
  return answer;
}

bool on_battery() {
  // Never deleted, so calls made during process exit still find it.
  static PowerCache* cache = new PowerCache;
  return cache->get([] { return on_battery_from("/sys/class/power_supply"); });
}

}  // namespace hv::power
