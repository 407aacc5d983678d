#pragma once
// The update_check command: is a newer release announced, and does it carry
// the in-place payload?
#include <optional>

#include "base/json/result.h"
#include "src/records/update.h"
#include "src/update/check/updater.h"

namespace hv::updater {

// The in-place entry is asked first; when it cannot be had, the default
// entry. Nothing when no newer release is announced.
hv::json::Result<std::optional<hv::records::UpdateOffer>> update_check(const Settings& settings);

}  // namespace hv::updater
