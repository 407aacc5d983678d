#include "src/platform/opener/opener.h"

#include <gio/gio.h>

#include <filesystem>
#include <system_error>

namespace hv::opener {

std::optional<std::string> reveal_item_in_dir(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p(path);
  if (!p.is_absolute()) return "not an absolute path";
  const auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return "no such file or folder";
  const fs::path folder = fs::is_directory(st) ? p : p.parent_path();
  GFile* file = g_file_new_for_path(folder.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  std::optional<std::string> out;
  if (!ok) out = error != nullptr ? std::string(error->message) : std::string("no file manager");
  if (error != nullptr) g_error_free(error);
  return out;
}

}  // namespace hv::opener
