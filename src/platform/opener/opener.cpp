/*
 * Hands links, files and the default-applications settings over to the desktop through GIO, D-Bus
 * and child processes. Links pass a scheme check before they are launched; files are first offered
 * to a file manager over the session bus, with launching the folder as the fallback. The settings
 * program is picked from a table by desktop name and by what PATH holds. Functions that start
 * something return an empty optional on success and an error text otherwise.
 */
#include "src/platform/opener/opener.h"

#include <gio/gio.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/text/text.h"

namespace hv::opener {
namespace {

std::optional<std::string> launch(const std::string& uri) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return std::nullopt;
  // The message belongs to err, so it is copied before the error is cleared.
  std::string text = err ? err->message : "no application opens " + uri;
  g_clear_error(&err);
  return text;
}

// Gives an empty string when GLib cannot convert the path, for example because it is relative.
std::string file_uri(const std::filesystem::path& p) {
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

bool is_web_link(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://", "mailto:", "tel:"}) {
    // The size test demands something after the scheme, so a bare "tel:" is refused.
    if (url.size() > scheme.size() && hv::text::iequals(url.substr(0, scheme.size()), scheme)) return true;
  }
  return false;
}

std::optional<std::string> open_url(std::string_view url) {
  if (!is_web_link(url)) return "only web links can be opened";
  return launch(std::string(url));
}

std::optional<std::string> reveal(std::string_view path) {
  std::error_code ec;
  // The path is made absolute because file_uri needs that; a relative one is taken from the
  // working directory.
  const std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  if (ec || !std::filesystem::exists(p, ec)) return std::string(path) + ": not found";
  const std::string uri = file_uri(p);
  if (uri.empty()) return std::string(path) + ": not a local path";
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    const gchar* items[] = {uri.c_str(), nullptr};
    // Blocks the caller for up to 3000 milliseconds. No error is collected, since a failed call
    // just leads to the folder fallback. In the signature, ^as takes the null-terminated items
    // array and the last s the empty string.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                              "org.freedesktop.FileManager1", "ShowItems",
                                              g_variant_new("(^ass)", items, ""), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    g_object_unref(bus);
    if (r) {
      g_variant_unref(r);
      return std::nullopt;
    }
  }
  g_clear_error(&err);
  // No file manager answers on the bus: open the folder that holds it.
  const std::filesystem::path folder = std::filesystem::is_directory(p, ec) ? p : p.parent_path();
  // A directory is opened itself, while "/home/a/b.txt" opens "/home/a".
  return launch(file_uri(folder));
}

namespace {

// Tries the entries in PATH order. Empty and relative ones, which a shell would resolve against
// the working directory, are skipped, so a result is an absolute path.
std::optional<std::string> on_path(const std::string& name, const std::string& path_env) {
  std::size_t start = 0;
  while (start <= path_env.size()) {
    std::size_t colon = path_env.find(':', start);
    std::string dir = path_env.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string full = dir + "/" + name;
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> default_apps_command(std::string_view desktop, const std::string& path_env) {
  struct Choice {
    const char* desktop;
    const char* program;
    std::vector<std::string> args;
  };
  // Row order is preference: on KDE systemsettings is tried first and kcmshell5 only if that is
  // not on PATH.
  static const Choice choices[] = {
      {"gnome", "gnome-control-center", {"default-apps"}},
      {"kde", "systemsettings", {"kcm_componentchooser"}},
      {"kde", "kcmshell5", {"componentchooser"}},
      {"xfce", "xfce4-mime-settings", {}},
      {"lxqt", "lxqt-config-file-associations", {}},
  };
  const std::string d = hv::text::ascii_lower(std::string(desktop));
  for (const Choice& c : choices) {
    // A substring test, because XDG_CURRENT_DESKTOP can be a list: "ubuntu:GNOME" still matches
    // "gnome".
    if (d.find(c.desktop) == std::string::npos) continue;
    if (auto full = on_path(c.program, path_env)) {
      std::vector<std::string> cmd{*full};
      cmd.insert(cmd.end(), c.args.begin(), c.args.end());
      return cmd;
    }
  }
  return {};
}

std::vector<std::string> default_apps_command() {
  const char* d = std::getenv("XDG_CURRENT_DESKTOP");
  const char* p = std::getenv("PATH");
  return default_apps_command(d != nullptr ? d : "", p != nullptr ? p : "");
}

std::optional<std::string> open_default_apps() {
  std::vector<std::string> cmd = default_apps_command();
  if (cmd.empty()) return std::string("this desktop has no settings for default applications");
  // These pointers borrow from the strings in cmd, which must stay alive and unchanged until the
  // spawn; the null ends the list.
  std::vector<gchar*> argv;
  for (std::string& a : cmd) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* err = nullptr;
  // Returns without waiting, so success means that the program started, not that it showed
  // anything. The first argument is already a full path, so no PATH search flag is needed.
  if (g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &err)) return std::nullopt;
  std::string text = err ? err->message : "could not start the settings";
  g_clear_error(&err);
  return text;
}

}  // namespace hv::opener
