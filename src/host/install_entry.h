#pragma once
// Whether this copy is the one an installer listed in the uninstall entries
// of the registry: shell registration and the diagnostics ask it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/platform/registry/registry.h"
#include "src/records/playback.h"

namespace hv::host {

// The product name of the application configuration.
inline constexpr std::string_view kProductName = "Halvane";

struct InstallEntry {
  hv::registry::Hive hive;
  std::string key_path;
};

// Looks under the current user, then the machine, for the product's
// uninstall key whose InstallLocation (quotes stripped) is exactly
// `exe_dir`. Never fails: any registry error counts as no entry.
std::optional<InstallEntry> find_install_entry(hv::registry::Store& store, std::string_view product,
                                               const std::filesystem::path& exe_dir);

// The `portable_state` command: portable mode, whether this copy is the
// installed one (asked of `registry`; none counts as not installed), and
// where it keeps its state.
hv::records::InstallState portable_state(hv::registry::Store* registry);

}  // namespace hv::host
