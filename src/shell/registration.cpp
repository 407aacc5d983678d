/*
 * Registers an executable in the registry as a handler for file extensions, magnet links and the
 * program's own URL scheme, and takes that registration back. Values it replaces are saved under
 * backup names, so that removal can restore what stood there before. Ownership is judged by
 * comparing the stored open command with the one built for the given executable. A marker value
 * named after the executable holds the scheme version, which lets the refresh skip work already
 * done. The association work runs inside a registry batch, while the URL scheme is written outside
 * it.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/json/writer.h"
#include "base/log/log.h"
#include "src/shell/shell.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"

namespace hv::shell {

using hv::registry::Access;
using hv::registry::Hive;
using hv::registry::Key;

namespace {

constexpr std::string_view kProgIdPrefix = "Halvane.";
constexpr std::string_view kMagnetProgId = "Halvane.Magnet";
// Stored on the class key itself, not on its command subkey. It holds the open command that was
// replaced, and both removal paths look for it.
constexpr std::string_view kPreviousCommand = "hv-previous-command";
constexpr std::string_view kCapabilities = "Software\\Halvane\\Capabilities";
constexpr std::string_view kAssociations = "Software\\Halvane\\Associations";
constexpr std::string_view kRegisteredApplications = "Software\\RegisteredApplications";
constexpr std::string_view kClasses = "Software\\Classes\\";

std::string classes(std::string_view sub) { return std::string(kClasses) + std::string(sub); }

// The ",0" suffix selects the first icon in the file.
std::string icon_for(std::string_view exe) { return std::string(exe) + ",0"; }

std::string with_error(std::string_view prefix, const std::error_code& ec) {
  return std::string(prefix) + ": " + ec.message();
}

// Registration and removal both derive the class name here, so they agree whatever the case of the
// extension: "MKV" and "mkv" both give Halvane.mkv.
std::string progid_for(std::string_view ext) {
  return std::string(kProgIdPrefix) + hv::text::ascii_lower(ext);
}

// Picks out defaults that are not worth restoring: the class "Video" in any case, and any class
// with this program's prefix.
bool is_own_or_installer_class(std::string_view s) {
  return hv::text::iequals(s, "video") || hv::text::istarts_with(s, kProgIdPrefix);
}

// The empty name addresses a key's default value.
std::optional<std::string> default_of(const Env& env, Hive hive, const std::string& path) {
  return env.registry->get_string(hive, path, "");
}

// Like the other writers here, returns nothing on success and the failure text otherwise.
std::optional<std::string> set_class_default(const Env& env, const std::string& sub, std::string_view data) {
  Key k;
  if (auto ec = env.registry->create_key(Hive::current_user, classes(sub), k)) return with_error(sub, ec);
  if (auto ec = k.set_string("", data)) return with_error(sub, ec);
  return std::nullopt;
}

std::optional<std::string> write_progid(const Env& env, std::string_view progid, std::string_view description,
                                        std::string_view icon, std::string_view command) {
  std::string id(progid);
  Key key;
  if (auto ec = env.registry->create_key(Hive::current_user, classes(id), key)) return with_error(id, ec);
  if (auto ec = key.set_string("", description)) return with_error(id, ec);
  if (auto e = set_class_default(env, id + "\\DefaultIcon", icon)) return e;
  if (auto e = set_class_default(env, id + "\\shell", "open")) return e;
  if (auto e = set_class_default(env, id + "\\shell\\open", "Open with " + std::string(kDisplayName))) return e;
  // The old command has to be read before the last step overwrites it. It is saved if it differs
  // from ours and nothing is saved yet, so registering twice does not replace the saved command
  // with our own.
  auto old = default_of(env, Hive::current_user, classes(id + "\\shell\\open\\command"));
  if (old && !hv::text::iequals(*old, command) && !key.has_value(kPreviousCommand))
    (void)key.set_string(kPreviousCommand, *old);
  return set_class_default(env, id + "\\shell\\open\\command", command);
}

// Makes `progid` the default class of the extension key, keeping the
// default it replaces once.
std::optional<std::string> take_over_default(Key& ext_key, std::string_view ext, const std::string& progid) {
  std::string prev;
  // A returned error code is true on failure, so an extension with no default counts as having had
  // an empty one.
  if (ext_key.get_string("", prev)) prev.clear();
  const std::string backup_name = progid + "_backup";
  // The backup is written once. Without the second test, a key that already names our class would
  // record that class as its own predecessor.
  if (!ext_key.has_value(backup_name) && prev != progid) {
    // "Video" is itself a replacement, and what it replaced sits in Video_backup. If that holds
    // Other.mkv, then Other.mkv is what gets saved, not "Video".
    if (prev == "Video" && ext_key.get_string("Video_backup", prev)) prev.clear();
    (void)ext_key.set_string(backup_name, is_own_or_installer_class(prev) ? std::string() : prev);
  }
  if (auto ec = ext_key.set_string("", progid)) return with_error("." + std::string(ext), ec);
  return std::nullopt;
}

// Gives up the "Video" class if its command names this executable. With a saved command the class
// is kept and the command put back; without one the whole class is deleted.
void release_installer_video_class(const Env& env, std::string_view exe) {
  if (!video_class_names_this_exe(env, exe)) return;
  Key video;
  std::string previous;
  // Error codes are false on success, so this branch needs both the key and a saved command.
  if (!env.registry->open_key(Hive::current_user, classes("Video"), Access::read, video) &&
      !video.get_string(kPreviousCommand, previous)) {
    Key cmd;
    if (!env.registry->create_key(Hive::current_user, classes("Video\\shell\\open\\command"), cmd))
      (void)cmd.set_string("", previous);
    // The first handle was opened for reading, so deleting the saved value takes a second one.
    Key rw;
    if (!env.registry->open_key(Hive::current_user, classes("Video"), Access::read_write, rw))
      (void)rw.delete_value(kPreviousCommand);
    return;
  }
  (void)env.registry->delete_tree(Hive::current_user, classes("Video"));
}

// Both `foreign` and `restored` mean that the class still exists and now serves another command;
// they differ in whether this call changed it. The caller uses this to decide if the shared
// entries can go.
enum class Removal { removed_or_absent, foreign, restored };

Removal remove_own_progid(const Env& env, std::string_view progid, std::string_view command) {
  const std::string id(progid);
  auto current = default_of(env, Hive::current_user, classes(id + "\\shell\\open\\command"));
  // A class without a command counts as gone, so the caller still cleans up the extension's other
  // values.
  if (!current) return Removal::removed_or_absent;
  if (!hv::text::iequals(*current, command)) return Removal::foreign;
  Key key;
  std::string previous;
  // Another program's command was saved at registration, so the class is handed back to it instead
  // of being deleted.
  if (!env.registry->open_key(Hive::current_user, classes(id), Access::read_write, key) &&
      !key.get_string(kPreviousCommand, previous)) {
    Key cmd;
    if (!env.registry->open_key(Hive::current_user, classes(id + "\\shell\\open\\command"), Access::read_write, cmd))
      (void)cmd.set_string("", previous);
    (void)key.delete_value(kPreviousCommand);
    return Removal::restored;
  }
  (void)env.registry->delete_tree(Hive::current_user, classes(id));
  return Removal::removed_or_absent;
}

}  // namespace

// The quotes keep a path with spaces in one argument, and %1 stands for the file or link. Removal
// and the state checks compare against this exact text, so a change in its form makes existing
// registrations look like someone else's.
std::string open_command(std::string_view exe) { return "\"" + std::string(exe) + "\" \"%1\""; }

hv::Result<std::string> current_exe_string() {
  std::string buf(4096, '\0');
  while (true) {
    // readlink adds no terminator and cuts a long path without an error. A result that fills the
    // buffer may therefore be incomplete, and the call is repeated with twice the room: 4096, then
    // 8192.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return hv::Failure{std::strerror(errno)};
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Searches for the path inside the command, so quoting and extra arguments do not matter. `exe`
// must not be empty, as an empty string is found in any command.
bool video_class_names_this_exe(const Env& env, std::string_view exe) {
  auto cmd = default_of(env, Hive::current_user, classes("Video\\shell\\open\\command"));
  return cmd && hv::text::ascii_lower(*cmd).find(hv::text::ascii_lower(exe)) != std::string::npos;
}

namespace {

// Stops at the first write that fails and returns its text. The steps run from the capabilities
// through the extensions and the magnet link to the marker.
std::optional<std::string> register_in_batch(const Env& env, std::string_view exe) {
  const std::string command = open_command(exe);
  const std::string icon = icon_for(exe);
  auto caps_error = [](const std::error_code& ec) { return with_error(kCapabilities, ec); };

  Key caps, file_assoc;
  if (auto ec = env.registry->create_key(Hive::current_user, kCapabilities, caps)) return caps_error(ec);
  if (auto ec = caps.set_string("ApplicationName", kDisplayName)) return caps_error(ec);
  if (auto ec = caps.set_string("ApplicationDescription", kDisplayName)) return caps_error(ec);
  if (auto ec = caps.create_subkey("FileAssociations", file_assoc)) return caps_error(ec);

  for (const auto& group : env.groups) {
    const bool alternate = group.rank && *group.rank == "Alternate";
    // The description becomes the tail of the class name shown to users: "mkv" with "Video File"
    // gives "MKV video file", and without a description "MKV file".
    const std::string type_name = group.description ? hv::text::ascii_lower(*group.description) : "file";
    for (const auto& ext : group.ext) {
      const std::string progid = progid_for(ext);
      if (auto e = write_progid(env, progid, hv::text::ascii_upper(ext) + " " + type_name, icon, command)) return e;
      const std::string ext_name = "." + ext;
      Key ext_key, open_with;
      if (auto ec = env.registry->create_key(Hive::current_user, classes(ext_name), ext_key))
        return with_error(ext_name, ec);
      if (auto ec = ext_key.create_subkey("OpenWithProgids", open_with)) return with_error(ext_name, ec);
      // The class is listed by the value's name; the data stays empty. This is done for alternate
      // groups too, which appear in the open-with list but do not take over the default.
      if (auto ec = open_with.set_string(progid, "")) return with_error(ext_name, ec);
      if (!alternate)
        if (auto e = take_over_default(ext_key, ext, progid)) return e;
      if (auto ec = file_assoc.set_string(ext_name, progid)) return caps_error(ec);
    }
  }

  // The magnet class goes through the same writer as the extensions, so a command it replaces is
  // saved in the same way.
  if (auto e = write_progid(env, kMagnetProgId, "Magnet link", icon, command)) return e;
  Key url_assoc;
  if (auto ec = caps.create_subkey("URLAssociations", url_assoc)) return caps_error(ec);
  if (auto ec = url_assoc.set_string("magnet", kMagnetProgId)) return caps_error(ec);

  Key apps;
  if (auto ec = env.registry->create_key(Hive::current_user, kRegisteredApplications, apps))
    return with_error(kRegisteredApplications, ec);
  // The data is the path of the capabilities key, which has been filled in by this point.
  if (auto ec = apps.set_string(kDisplayName, kCapabilities)) return with_error(kRegisteredApplications, ec);

  release_installer_video_class(env, exe);

  // Written last, so a run that stops early does not record the current version, and a later
  // refresh can try again.
  Key marker;
  if (auto ec = env.registry->create_key(Hive::current_user, kAssociations, marker))
    return with_error(kAssociations, ec);
  // The value is named after the executable's path, so copies in different places have separate
  // markers.
  if (auto ec = marker.set_string(exe, kSchemeVersion)) return with_error(kAssociations, ec);
  return std::nullopt;
}

void unregister_in_batch(const Env& env, std::string_view exe) {
  const std::string command = open_command(exe);
  bool all_removed = true;
  for (const auto& group : env.groups) {
    for (const auto& ext : group.ext) {
      const std::string progid = progid_for(ext);
      const Removal outcome = remove_own_progid(env, progid, command);
      // Another program has taken over the class, so the extension's default, backup and open-with
      // entry are left as they are.
      if (outcome == Removal::foreign) {
        all_removed = false;
        continue;
      }
      // The class lives on with its earlier command, so the capabilities must stay, but the
      // extension's own values are still cleaned up below.
      if (outcome == Removal::restored) all_removed = false;
      Key ext_key;
      if (env.registry->open_key(Hive::current_user, classes("." + ext), Access::read_write, ext_key)) continue;
      const std::string backup_name = progid + "_backup";
      std::string current, backup;
      // The default is touched only if it still names our class; a choice made since registration
      // is kept.
      if (!ext_key.get_string("", current) && current == progid && !ext_key.get_string(backup_name, backup)) {
        // An empty backup means there was nothing worth restoring, so the default is deleted
        // instead of being set to an empty string. A backup of Other.mkv is written back.
        if (backup.empty() || is_own_or_installer_class(backup))
          (void)ext_key.delete_value("");
        else
          (void)ext_key.set_string("", backup);
      }
      (void)ext_key.delete_value(backup_name);
      Key open_with;
      if (!ext_key.open_subkey("OpenWithProgids", Access::read_write, open_with))
        (void)open_with.delete_value(progid);
    }
  }
  // The order of the operands matters: the magnet class must be handled even when some extension
  // class remains, and testing all_removed first would skip the call. The shared entries go when
  // no class was foreign or restored.
  if (remove_own_progid(env, kMagnetProgId, command) == Removal::removed_or_absent && all_removed) {
    (void)env.registry->delete_tree(Hive::current_user, kCapabilities);
    Key apps;
    if (!env.registry->create_key(Hive::current_user, kRegisteredApplications, apps))
      (void)apps.delete_value(kDisplayName);
  }
  // The marker goes whatever happened above, so the refresh no longer takes this executable for a
  // registered one.
  Key marker;
  if (!env.registry->open_key(Hive::current_user, kAssociations, Access::read_write, marker))
    (void)marker.delete_value(exe);
}

}  // namespace

// Each runs as one registry batch, written once: the registration touches
// hundreds of values.
std::optional<std::string> register_shell_associations(const Env& env, std::string_view exe) {
  std::optional<std::string> result;
  auto ec = env.registry->batch([&] { result = register_in_batch(env, exe); });
  // A failure inside the batch comes first, since it names the key concerned; the batch's own
  // error is reported under the capabilities path.
  if (result) return result;
  if (ec) return with_error(kCapabilities, ec);
  return std::nullopt;
}

void unregister_shell_associations(const Env& env, std::string_view exe) {
  (void)env.registry->batch([&] { unregister_in_batch(env, exe); });
}

// Does nothing if the path of the running program cannot be read.
void refresh_shell_registration(const Env& env, const std::function<bool()>& installed) {
  auto exe = current_exe_string();
  if (!exe) return;
  refresh_shell_registration(env, *exe, installed);
}

// Registers again when the marker is out of date. Without a marker it acts if `installed` says so
// or the "Video" class names this executable, so a copy with neither sign is not registered
// unasked.
void refresh_shell_registration(const Env& env, std::string_view exe, const std::function<bool()>& installed) {
  Key marker;
  hv::registry::Value value;
  bool present = !env.registry->open_key(Hive::current_user, kAssociations, Access::read, marker) &&
                 !marker.get(exe, value);
  // A marker of another type or version counts as present but outdated, and leads straight to a
  // new registration.
  if (present && value.type == hv::registry::Type::sz && value.sz == kSchemeVersion) return;
  // `installed` is called only when there is no marker, and may be an empty function, which counts
  // as no.
  if (!present && !(installed && installed()) && !video_class_names_this_exe(env, exe)) return;
  if (auto e = register_shell_associations(env, exe))
    hv::log::line("shell", "registration refresh failed: " + *e);
  else
    hv::log::line("shell", "registration brought up to scheme " + std::string(kSchemeVersion));
  notify_associations_changed(env);
}

// Returns the bare error message without a key name; shell_handler_set adds the context.
std::optional<std::string> scheme_register(const Env& env, std::string_view exe) {
  const std::string base = classes(kScheme);
  auto set = [&](const std::string& path, std::string_view name, std::string_view data) -> std::optional<std::string> {
    Key k;
    if (auto ec = env.registry->create_key(Hive::current_user, path, k)) return ec.message();
    if (auto ec = k.set_string(name, data)) return ec.message();
    return std::nullopt;
  };
  if (auto e = set(base, "", "URL:" + std::string(kAppIdentifier) + " protocol")) return e;
  // The presence of this value, even empty, is what marks a class as a URL protocol.
  if (auto e = set(base, "URL Protocol", "")) return e;
  if (auto e = set(base + "\\DefaultIcon", "", icon_for(exe))) return e;
  return set(base + "\\shell\\open\\command", "", open_command(exe));
}

// Removes the machine-wide copy first, if there is one. A failure there returns before the user's
// copy is touched.
std::optional<std::string> scheme_unregister(const Env& env) {
  const std::string base = classes(kScheme);
  Key machine;
  if (!env.registry->open_key(Hive::local_machine, base, Access::read, machine))
    if (auto ec = env.registry->delete_tree(Hive::local_machine, base)) return ec.message();
  // A key that is already gone counts as success, so this can be called repeatedly.
  if (auto ec = env.registry->delete_tree(Hive::current_user, base); ec && ec != hv::registry::Errc::not_found)
    return ec.message();
  return std::nullopt;
}

// Reads through the classes root, the merged view of the user's and the machine's classes, and
// wants the exact command, case included.
bool scheme_is_registered(const Env& env, std::string_view exe) {
  auto cmd = default_of(env, Hive::classes_root, std::string(kScheme) + "\\shell\\open\\command");
  return cmd && *cmd == open_command(exe);
}

std::optional<std::string> shell_handler_set(const Env& env, bool on) {
  auto exe = current_exe_string();
  if (!exe) return exe.error();
  return shell_handler_set(env, *exe, on);
}

// Turning on writes the scheme first, and a failure there leaves the associations untouched.
// Turning off ignores errors and reports success; it deletes the user's scheme key directly as
// well, because scheme_unregister may return early over the machine-wide copy.
std::optional<std::string> shell_handler_set(const Env& env, std::string_view exe, bool on) {
  if (on) {
    if (auto e = scheme_register(env, exe)) return "the protocol: " + *e;
    if (auto e = register_shell_associations(env, exe)) return e;
    notify_associations_changed(env);
    return std::nullopt;
  }
  (void)scheme_unregister(env);
  (void)env.registry->delete_tree(Hive::current_user, classes(kScheme));
  unregister_shell_associations(env, exe);
  notify_associations_changed(env);
  return std::nullopt;
}

bool shell_handler_state(const Env& env) {
  auto exe = current_exe_string();
  return exe && shell_handler_state(env, *exe);
}

// Asks for the command both in the merged view and under the user's own classes, so a scheme
// registered for the machine alone does not count as on.
bool shell_handler_state(const Env& env, std::string_view exe) {
  if (!scheme_is_registered(env, exe)) return false;
  auto cmd = default_of(env, Hive::current_user, classes(std::string(kScheme) + "\\shell\\open\\command"));
  return cmd && hv::text::iequals(*cmd, open_command(exe));
}

// Does nothing when the variable is unset or not valid UTF-8. Exactly "on" turns the handler on;
// other values, the empty one included, turn it off.
void shell_handler_from_environment(const Env& env) {
  const char* raw = std::getenv("HV_SHELL_HANDLER");
  if (!raw || !hv::utf8::valid(raw)) return;
  const std::string value = raw;
  if (auto e = shell_handler_set(env, value == "on"))
    hv::log::line("shell", "HV_SHELL_HANDLER failed: " + *e);
  else
    hv::log::line("shell", "handler set to " + value + " by HV_SHELL_HANDLER");
}

}  // namespace hv::shell
