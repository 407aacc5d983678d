#include "src/platform/clipboard/clipboard.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/text/text.h"

namespace hv::clipboard {
namespace {

std::string error_text(GError* e, const char* fallback) {
  std::string t = e != nullptr && e->message != nullptr ? e->message : fallback;
  if (e != nullptr) g_error_free(e);
  return t;
}

// The loader type whose file extensions include `ext`, lower-cased.
std::optional<std::string> loader_for_extension(std::string ext) {
  ext = hv::text::ascii_lower(ext);
  std::optional<std::string> found;
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* f = formats; f != nullptr && !found; f = f->next) {
    auto* format = static_cast<GdkPixbufFormat*>(f->data);
    gchar** exts = gdk_pixbuf_format_get_extensions(format);
    for (gchar** e = exts; e != nullptr && *e != nullptr; ++e)
      if (ext == *e) {
        gchar* name = gdk_pixbuf_format_get_name(format);
        found = name;
        g_free(name);
        break;
      }
    g_strfreev(exts);
  }
  g_slist_free(formats);
  return found;
}

}  // namespace

std::optional<std::string> copy_image_file(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size())
    return std::string("the image format could not be determined");
  std::optional<std::string> type = loader_for_extension(path.substr(dot + 1));
  if (!type) return std::string("the image format is not supported");

  gchar* data = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(path.c_str(), &data, &size, &error)) return error_text(error, "cannot read the file");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type->c_str(), &error);
  if (loader == nullptr) {
    g_free(data);
    return error_text(error, "the image format is not supported");
  }
  const bool wrote = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data), size, &error);
  g_free(data);
  if (!wrote) {
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return error_text(error, "the image cannot be decoded");
  }
  if (!gdk_pixbuf_loader_close(loader, &error)) {
    g_object_unref(loader);
    return error_text(error, "the image cannot be decoded");
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf == nullptr) {
    g_object_unref(loader);
    return std::string("the image cannot be decoded");
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    g_object_unref(loader);
    return std::string("the clipboard is not accessible: no display");
  }
  GdkTexture* texture = gdk_texture_new_for_pixbuf(pixbuf);
  gdk_clipboard_set_texture(gdk_display_get_clipboard(display), texture);
  g_object_unref(texture);
  g_object_unref(loader);
  return std::nullopt;
}

}  // namespace hv::clipboard
