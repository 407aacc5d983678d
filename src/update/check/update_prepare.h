#pragma once
// The update_prepare command: download the in-place payload of a newer
// release, verified, and stage the files that differ; or name the fallback
// (the installer for an installed copy, a manual download otherwise).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json/result.h"
#include "src/records/update.h"
#include "src/update/check/updater.h"

namespace hv::updater {

struct PrepareInputs {
  std::optional<std::filesystem::path> install;  // the executable's folder
  std::string install_error;
  bool installed = false;  // an uninstall entry points at this copy
  Settings settings;
  std::function<void(std::uint64_t percent)> progress;
};

hv::json::Result<hv::records::StagedUpdate> update_prepare(const PrepareInputs& in);

}  // namespace hv::updater
