/*
 * Moves files to the trash through GIO and reports failure as text. trash_file() checks the path
 * and the caller's permission, then hands over to recycle_path(), which can also be called
 * directly without those checks.
 */
#include "src/platform/trash/trash.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace hv::trash {

std::optional<std::string> recycle_path(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const bool ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return std::nullopt;
  std::string text;
  // These two codes get fixed wording; other failures pass on GIO's own message.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED))
    text = "no recycle bin on this drive";
  else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    text = "cancelled";
  else
    text = error != nullptr && error->message != nullptr ? error->message : "cannot move the file to the trash";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::optional<std::string> trash_file(const std::string& path, const std::function<void()>& release,
                                      const std::function<std::optional<std::string>()>& refused) {
  if (path.empty() || path.front() != '/') return std::string("not an absolute path");
  struct stat st {};
  // lstat does not follow links, so a link to a regular file is refused as well.
  if (::lstat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::string("not a file");
  // Asked before release(), so a refusal leaves the file's users undisturbed.
  if (refused)
    if (auto why = refused()) return why;
  if (release) release();
  return recycle_path(path);
}

}  // namespace hv::trash
