/*
 * Tells whether the running copy is the installed one by comparing its own folder with the
 * InstallLocation values in the registry. The portable and installed answers are worked out
 * separately, so neither rules out the other.
 */
#include "src/host/install_entry.h"

#include "base/app_dir/app_dir.h"

namespace hv::host {

std::optional<InstallEntry> find_install_entry(hv::registry::Store& store, std::string_view product,
                                               const std::filesystem::path& exe_dir) {
  // An empty name would leave the path at the Uninstall key itself, which belongs to no product.
  if (product.empty()) return std::nullopt;
  std::string path = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::string(product);
  for (hv::registry::Hive hive : {hv::registry::Hive::current_user, hv::registry::Hive::local_machine}) {
    std::optional<std::string> location = store.get_string(hive, path, "InstallLocation");
    // A missing value moves on to the next hive, and so does a location that differs, so an entry
    // of the user for another folder does not hide a matching one of the machine.
    if (!location) continue;
    std::string_view loc = *location;
    while (!loc.empty() && loc.front() == '"') loc.remove_prefix(1);
    while (!loc.empty() && loc.back() == '"') loc.remove_suffix(1);
    // File names are case-sensitive here, so the folders must match exactly.
    if (loc == exe_dir.native()) return InstallEntry{hive, path};
  }
  return std::nullopt;
}

hv::records::InstallState portable_state(hv::registry::Store* registry) {
  hv::records::InstallState state;
  state.portable = hv::app_dir::portable_root().has_value();
  hv::app_dir::DirResult dir = hv::app_dir::exe_dir();
  // The order of the tests matters: the pointer and the folder result are checked before they are
  // dereferenced.
  state.installed = registry != nullptr && dir.ok() && find_install_entry(*registry, kProductName, *dir.path);
  state.location = hv::app_dir::state_location();
  return state;
}

}  // namespace hv::host
