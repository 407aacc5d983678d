/*
 * Puts text or a picture on the default display's clipboard. Text is offered through a content
 * provider of its own: copy_text only fills it with bytes, and GDK calls its methods later, when
 * something pastes. One GTask travels through each such write, from text_content_write_async over
 * text_content_written to text_content_closed. A picture is decoded completely first and handed
 * over as a texture.
 */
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

// Takes over `e` and frees it, so the message is copied first; `fallback` serves when there is no
// error or it has no message.
std::string error_text(GError* e, const char* fallback) {
  std::string t = e != nullptr && e->message != nullptr ? e->message : fallback;
  if (e != nullptr) g_error_free(e);
  return t;
}

// The loader type whose file extensions include `ext`, lower-cased.
std::optional<std::string> loader_for_extension(std::string ext) {
  // The comparison below is exact, so "PNG" has to become "png" to match.
  ext = hv::text::ascii_lower(ext);
  std::optional<std::string> found;
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* f = formats; f != nullptr && !found; f = f->next) {
    auto* format = static_cast<GdkPixbufFormat*>(f->data);
    gchar** exts = gdk_pixbuf_format_get_extensions(format);
    for (gchar** e = exts; e != nullptr && *e != nullptr; ++e)
      if (ext == *e) {
        // The name is a fresh allocation, copied into `found` and freed; a set `found` also ends
        // the outer loop.
        gchar* name = gdk_pixbuf_format_get_name(format);
        found = name;
        g_free(name);
        break;
      }
    g_strfreev(exts);
  }
  // Only the list is ours to free; the formats in it belong to gdk-pixbuf.
  g_slist_free(formats);
  return found;
}

// A clipboard content of plain UTF-8 text. GTK's own providers leave the
// stream for its last reference to close, and that close is a blocking one
// on the main thread: over X11 it waits for the reader to take the previous
// increment of a large text, which only the main loop could deliver, and
// which a reader that never reads never asks for.
struct TextContent {
  // Must stay the first member: GObject and the casts below treat a pointer to the instance as a
  // pointer to its parent.
  GdkContentProvider parent;
  // One owned reference, null between text_content_init and copy_text.
  GBytes* bytes;
};
struct TextContentClass {
  GdkContentProviderClass parent;
};

// Defines text_content_get_type and text_content_parent_class, and expects text_content_init and
// text_content_class_init under exactly these names.
G_DEFINE_TYPE(TextContent, text_content, GDK_TYPE_CONTENT_PROVIDER)

constexpr const char* kUtf8Text = "text/plain;charset=utf-8";

// Releases the bytes, then chains up so that the parent classes free their own part.
void text_content_finalize(GObject* object) {
  g_bytes_unref(reinterpret_cast<TextContent*>(object)->bytes);
  G_OBJECT_CLASS(text_content_parent_class)->finalize(object);
}

// The MIME type is what text_content_write_async can serve; the string type is what
// text_content_get_value can serve. A format added here needs support in one of them.
GdkContentFormats* text_content_formats(GdkContentProvider*) {
  GdkContentFormatsBuilder* b = gdk_content_formats_builder_new();
  gdk_content_formats_builder_add_mime_type(b, kUtf8Text);
  gdk_content_formats_builder_add_gtype(b, G_TYPE_STRING);
  return gdk_content_formats_builder_free_to_formats(b);
}

// Last step of a write: the task gets its result, success or the error of the close, and the
// reference carried since text_content_write_async is dropped.
void text_content_closed(GObject* stream, GAsyncResult* result, gpointer data) {
  GTask* task = static_cast<GTask*>(data);
  GError* error = nullptr;
  if (g_output_stream_close_finish(G_OUTPUT_STREAM(stream), result, &error)) g_task_return_boolean(task, TRUE);
  else g_task_return_error(task, error);
  g_object_unref(task);
}

// A failed write ends the task here; otherwise the task goes on to the close, and the paste counts
// as done only after that.
void text_content_written(GObject* stream, GAsyncResult* result, gpointer data) {
  GTask* task = static_cast<GTask*>(data);
  GError* error = nullptr;
  if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, &error)) {
    g_task_return_error(task, error);
    g_object_unref(task);
    return;
  }
  // Closed here, without waiting: the last reference then finds it closed.
  g_output_stream_close_async(G_OUTPUT_STREAM(stream), G_PRIORITY_DEFAULT, g_task_get_cancellable(task),
                              text_content_closed, task);
}

void text_content_write_async(GdkContentProvider* provider, const char* mime_type, GOutputStream* stream,
                              int io_priority, GCancellable* cancellable, GAsyncReadyCallback callback,
                              gpointer data) {
  // The task keeps a reference to the provider, so the bytes being written stay alive even if the
  // clipboard gets new content meanwhile.
  GTask* task = g_task_new(provider, cancellable, callback, data);
  g_task_set_priority(task, io_priority);
  // The refusal also goes through the task, so the callback still runs and
  // text_content_write_finish reports the error.
  if (g_strcmp0(mime_type, kUtf8Text) != 0) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "cannot offer the text as %s", mime_type);
    g_object_unref(task);
    return;
  }
  gsize size = 0;
  const void* bytes = g_bytes_get_data(reinterpret_cast<TextContent*>(provider)->bytes, &size);
  g_output_stream_write_all_async(stream, bytes, size, io_priority, cancellable, text_content_written, task);
}

gboolean text_content_write_finish(GdkContentProvider*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

// Pastes within the program read it as a string.
gboolean text_content_get_value(GdkContentProvider* provider, GValue* value, GError** error) {
  if (G_VALUE_HOLDS(value, G_TYPE_STRING)) {
    gsize size = 0;
    const char* bytes = static_cast<const char*>(g_bytes_get_data(reinterpret_cast<TextContent*>(provider)->bytes, &size));
    // The bytes carry no terminating zero, so the copy adds one; the value then owns the copy.
    g_value_take_string(value, g_strndup(bytes, size));
    return TRUE;
  }
  // For other types the parent's method fills in the error.
  return GDK_CONTENT_PROVIDER_CLASS(text_content_parent_class)->get_value(provider, value, error);
}

void text_content_class_init(TextContentClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = text_content_finalize;
  GdkContentProviderClass* p = GDK_CONTENT_PROVIDER_CLASS(klass);
  p->ref_formats = text_content_formats;
  p->write_mime_type_async = text_content_write_async;
  p->write_mime_type_finish = text_content_write_finish;
  p->get_value = text_content_get_value;
}

void text_content_init(TextContent* self) { self->bytes = nullptr; }

}  // namespace

std::optional<std::string> copy_text(const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::string("the clipboard is not accessible: no display");
  auto* content = static_cast<TextContent*>(g_object_new(text_content_get_type(), nullptr));
  // Copies the text, so the caller's string need not outlive this call.
  content->bytes = g_bytes_new(text.data(), text.size());
  const bool set = gdk_clipboard_set_content(gdk_display_get_clipboard(display), GDK_CONTENT_PROVIDER(content));
  // The clipboard holds its own reference once it has taken the content; ours goes in either case.
  g_object_unref(content);
  if (!set) return std::string("the clipboard did not take the text");
  return std::nullopt;
}

std::optional<std::string> copy_image_file(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "/a.b/c" the dot is at 2 and the slash at
  // 4, so there is no extension. "x." fails too, as nothing follows the dot.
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
    // A loader has to be closed before its last reference goes. The error of the write is the one
    // reported, so this one is ignored.
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return error_text(error, "the image cannot be decoded");
  }
  // Closing tells the decoder that no more data follows, so a truncated file may fail only here.
  if (!gdk_pixbuf_loader_close(loader, &error)) {
    g_object_unref(loader);
    return error_text(error, "the image cannot be decoded");
  }
  // Borrowed from the loader, which therefore must live until the texture is made.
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
