/*
 * Looks up a product's uninstall key in the registry store, the current user's hive before the
 * machine's, and returns the hive and key path only when the recorded folder is `exe_dir`.
 */
#include "src/app/install_entry.h"

namespace hv::app {

std::optional<InstallEntry> find_install_entry(hv::registry::Store& store, std::string_view product,
                                               const std::filesystem::path& exe_dir) {
  if (product.empty()) return std::nullopt;
  std::string path = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::string(product);
  for (hv::registry::Hive hive : {hv::registry::Hive::current_user, hv::registry::Hive::local_machine}) {
    std::optional<std::string> location = store.get_string(hive, path, "InstallLocation");
    if (!location) continue;
    // A view into `location`, trimmed of quotes without copying: "/opt/x" in quotes compares as
    // /opt/x, while /opt/x/ would not match it.
    std::string_view loc = *location;
    while (!loc.empty() && loc.front() == '"') loc.remove_prefix(1);
    while (!loc.empty() && loc.back() == '"') loc.remove_suffix(1);
    // File names are case-sensitive here, so the folders must match exactly.
    if (loc == exe_dir.native()) return InstallEntry{hive, path};
  }
  return std::nullopt;
}

}  // namespace hv::app
