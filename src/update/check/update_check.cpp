#include "src/update/check/update_check.h"

#include <mutex>

#include "base/log/log.h"
#include "base/names/platform_names.h"

namespace hv::updater {

hv::json::Result<std::optional<hv::records::UpdateOffer>> update_check(const Settings& settings) {
  using Offer = std::optional<hv::records::UpdateOffer>;
  // A build without a release key has nowhere to take updates from: that is
  // said once, not as a failed check every few hours.
  if (settings.public_key.empty()) {
    static std::once_flag said;
    std::call_once(said, [] { hv::log::line("update", "no update channel is set in this build; no updates are offered"); });
    return Offer{};
  }
  auto in_place = make_updater(settings, hv::platform::kUpdaterTargets[0]);
  if (!in_place) return hv::json::Failure{in_place.error()};
  CheckResult first = in_place->check();
  if (!first.error) {
    if (!first.release) return Offer{};
    return Offer{hv::records::UpdateOffer{first.release->version, first.release->notes, true}};
  }
  hv::log::line("update", "no in-place payload announced: " + *first.error);
  auto fallback = make_updater(settings, std::nullopt);
  if (!fallback) return hv::json::Failure{fallback.error()};
  CheckResult second = fallback->check();
  if (second.error) return hv::json::Failure{*second.error};
  if (!second.release) return Offer{};
  return Offer{hv::records::UpdateOffer{second.release->version, second.release->notes, false}};
}

}  // namespace hv::updater
