#include "src/platform/opener/opener.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>

#include "base/text/text.h"

namespace hv::opener {
namespace {

std::string take_error(GError* e, const char* fallback) {
  std::string t = e != nullptr && e->message != nullptr ? e->message : fallback;
  if (e != nullptr) g_error_free(e);
  return t;
}

std::optional<std::string> launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
  return take_error(error, "no application opens it");
}

std::string file_uri(const std::string& path) {
  gchar* u = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = u != nullptr ? u : "";
  g_free(u);
  return out;
}

bool show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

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

bool is_outside_link(std::string_view uri) {
  const std::string l = hv::text::ascii_lower(std::string(uri.substr(0, 8)));
  return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0 || l.rfind("mailto:", 0) == 0 ||
         l.rfind("tel:", 0) == 0;
}

std::optional<std::string> open_url(const std::string& url) {
  if (!is_outside_link(url)) return std::string("not a web link");
  return launch_uri(url);
}

std::string folder_uri(const std::string& path) {
  if (path.empty() || path.front() != '/') return {};
  std::string folder = path.substr(0, path.find_last_of('/'));
  return file_uri(folder.empty() ? "/" : folder);
}

std::optional<std::string> reveal(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::string("not an absolute path");
  if (::access(path.c_str(), F_OK) != 0) return std::string("the file is not there");
  if (show_items(file_uri(path))) return std::nullopt;
  return launch_uri(folder_uri(path));
}

std::vector<std::string> default_apps_command(std::string_view desktop, const std::string& path_env) {
  struct Choice {
    const char* desktop;
    const char* program;
    std::vector<std::string> args;
  };
  static const Choice choices[] = {
      {"gnome", "gnome-control-center", {"default-apps"}},
      {"kde", "systemsettings", {"kcm_componentchooser"}},
      {"kde", "kcmshell5", {"componentchooser"}},
      {"xfce", "xfce4-mime-settings", {}},
      {"lxqt", "lxqt-config-file-associations", {}},
  };
  const std::string d = hv::text::ascii_lower(std::string(desktop));
  for (const Choice& c : choices) {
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
  std::vector<gchar*> argv;
  for (std::string& a : cmd) argv.push_back(a.data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  if (g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error))
    return std::nullopt;
  return take_error(error, "could not start the settings");
}

}  // namespace hv::opener
