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
#include "src/update/files/update_files.h"

namespace hv::updater {

struct PrepareInputs {
  std::optional<std::filesystem::path> install;  // the executable's folder
  std::string install_error;
  bool installed = false;  // an uninstall entry points at this copy
  Settings settings;
  std::function<void(std::uint64_t percent)> progress;
  // The staging job; empty: the real one.
  std::function<hv::json::Result<hv::update_files::PendingSwap>(std::string_view payload,
                                                                const std::filesystem::path& install,
                                                                const std::filesystem::path& staging,
                                                                const std::string& version)>
      stage;
};

hv::json::Result<hv::records::StagedUpdate> update_prepare(const PrepareInputs& in);

}  // namespace hv::updater
