/*
 * Finds the user's folders through GLib and the environment. An empty or relative HOME is skipped,
 * so home_dir() never returns a relative path; neither function checks that the folder exists.
 */
#include "src/platform/user_dirs/user_dirs.h"

#include <glib.h>

#include <cstdlib>

namespace hv::user_dirs {

std::optional<std::filesystem::path> pictures_dir() {
  const char* p = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
  if (p == nullptr || *p == '\0') return std::nullopt;
  return std::filesystem::path(p);
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') return std::filesystem::path(h);
  const char* g = g_get_home_dir();
  if (g == nullptr || *g != '/') return std::nullopt;
  return std::filesystem::path(g);
}

}  // namespace hv::user_dirs
