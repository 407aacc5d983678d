/*
 * Turns the drags of files over a window into JSON payloads for `emit`. attach hangs one drop
 * target on the window, and its three handlers share a single callback. On a drop, paths_of
 * extracts the local paths, each is granted as a file or folder, and only then does the page hear
 * of them.
 */
#include "src/platform/drop/drop.h"

#include <gtk/gtk.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "src/path_grants/path_grants.h"

namespace hv::drop {
namespace {

using Emit = std::function<void(std::string)>;

}  // namespace

std::string drop_payload(const std::vector<std::string>& paths) {
  // For one path "/a" this gives {"paths":["/a"],"type":"drop"}, as the JSON library sorts the
  // keys.
  return nlohmann::json{{"type", "drop"}, {"paths", paths}}.dump();
}

std::vector<std::string> paths_of(const void* gvalue) {
  std::vector<std::string> out;
  const auto* value = static_cast<const GValue*>(gvalue);
  // A null value or one of another type gives an empty list, as does a list without local paths.
  if (value == nullptr || !G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return out;
  auto* list = static_cast<GdkFileList*>(g_value_get_boxed(value));
  if (list == nullptr) return out;
  GSList* files = gdk_file_list_get_files(list);
  for (GSList* l = files; l != nullptr; l = l->next)
    if (char* path = g_file_get_path(G_FILE(l->data))) {
      out.emplace_back(path);
      g_free(path);
    }
  // Frees the list cells only; the files still belong to the value.
  g_slist_free(files);
  return out;
}

void attach(void* gtk_window, std::function<void(std::string)> emit) {
  if (gtk_window == nullptr) return;
  GtkDropTarget* target = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
  // The capture phase runs from the window inwards, which puts this target ahead of those inside.
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(target), GTK_PHASE_CAPTURE);
  auto* owned = new Emit(std::move(emit));
  // The target owns the callback, so the pointer given to the handlers is valid as long as they
  // are connected.
  g_object_set_data_full(G_OBJECT(target), "hv-emit", owned, [](gpointer p) { delete static_cast<Emit*>(p); });
  g_signal_connect(target, "enter", G_CALLBACK(+[](GtkDropTarget*, double, double, gpointer data) -> GdkDragAction {
                     (*static_cast<Emit*>(data))(R"({"type":"enter"})");
                     return GDK_ACTION_COPY;
                   }),
                   owned);
  g_signal_connect(target, "leave", G_CALLBACK(+[](GtkDropTarget*, gpointer data) {
                     (*static_cast<Emit*>(data))(R"({"type":"leave"})");
                   }),
                   owned);
  g_signal_connect(target, "drop", G_CALLBACK(+[](GtkDropTarget*, const GValue* value, double, double, gpointer data) -> gboolean {
                     std::vector<std::string> paths = paths_of(value);
                     // FALSE tells GTK that the drop was not taken; the page gets no drop event
                     // and nothing is granted.
                     if (paths.empty()) return FALSE;
                     for (const std::string& p : paths) {
                       std::error_code ec;
                       if (std::filesystem::is_directory(p, ec)) hv::path_grants::grant_folder(p);
                       else hv::path_grants::grant_file(p);
                     }
                     (*static_cast<Emit*>(data))(drop_payload(paths));
                     return TRUE;
                   }),
                   owned);
  // The window takes over the target's reference, so it is not released here.
  gtk_widget_add_controller(GTK_WIDGET(gtk_window), GTK_EVENT_CONTROLLER(target));
}

}  // namespace hv::drop
