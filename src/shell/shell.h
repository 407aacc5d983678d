#pragma once
// Registration of the program as the handler of its media files, magnet
// links and halvane:// links.
//
// The registration itself is written into the registry emulation exactly as
// the registered-application model has it (ProgIDs, backups of replaced
// defaults, a per-executable scheme marker). `notify_associations_changed`
// then makes it real on the desktop: it projects what the registry holds into
// a desktop entry in the user's applications folder, the user's default
// applications in mimeapps.list, and the desktop database.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "src/platform/registry/registry.h"
#include "src/shell/associations.h"

namespace hv::shell {

inline constexpr std::string_view kDisplayName = "Halvane";
inline constexpr std::string_view kAppIdentifier = "app.halvane";
inline constexpr std::string_view kScheme = "halvane";
inline constexpr std::string_view kSchemeVersion = "3";
inline constexpr std::string_view kDesktopFileName = "app.halvane.desktop";

struct Env {
  std::shared_ptr<hv::registry::Store> registry;
  std::vector<AssociationGroup> groups;
  std::filesystem::path applications_dir;  // the desktop entry goes here
  std::filesystem::path mimeapps_list;     // the user's default applications
  std::filesystem::path defaults_backup;   // what we replaced in mimeapps_list
  std::string desktop_database_tool = "update-desktop-database";

  // The current user's folders from the XDG variables (HOME as fallback):
  // the registry and the backup of replaced defaults live in
  // $XDG_CONFIG_HOME/app.halvane, shared by every copy of the program as the
  // user's registry is, so copies see each other's registrations.
  static Env for_user(std::vector<AssociationGroup> groups);
};

// `"<exe>" "%1"`
std::string open_command(std::string_view exe);

// The running executable's full path, or the system error's text.
hv::Result<std::string> current_exe_string();

// Returns the first failure's text, or nothing on success.
std::optional<std::string> register_shell_associations(const Env& env, std::string_view exe);
void unregister_shell_associations(const Env& env, std::string_view exe);

// Whether Software\Classes\Video's open command names this executable.
bool video_class_names_this_exe(const Env& env, std::string_view exe);

// Start-up refresh: re-registers when this executable's marker holds an older
// scheme, or when it is missing and the copy is installed (`installed` is
// asked only then) or the Video class names it. Logs its outcome.
void refresh_shell_registration(const Env& env, const std::function<bool()>& installed);
void refresh_shell_registration(const Env& env, std::string_view exe, const std::function<bool()>& installed);

// The interface's handler switch. Errors come back as text.
std::optional<std::string> shell_handler_set(const Env& env, bool on);
std::optional<std::string> shell_handler_set(const Env& env, std::string_view exe, bool on);
bool shell_handler_state(const Env& env);
bool shell_handler_state(const Env& env, std::string_view exe);

// Acts on HV_SHELL_HANDLER when it is set: "on" turns the handler on, any
// other value off; logs the outcome.
void shell_handler_from_environment(const Env& env);

// The URL scheme's class under the current user.
std::optional<std::string> scheme_register(const Env& env, std::string_view exe);
std::optional<std::string> scheme_unregister(const Env& env);
bool scheme_is_registered(const Env& env, std::string_view exe);

// Tells the desktop that associations changed: projects the registry's
// current registration into the desktop entry, mimeapps.list and the
// desktop database. Failures are logged.
void notify_associations_changed(const Env& env);

}  // namespace hv::shell
