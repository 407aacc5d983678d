/*
 * Serves a page's calls for file dialogs. The function call reads the options, show puts up the
 * chooser and returns at once, and the response signal later brings the paths back to the callback
 * made in call. That callback records what was picked before it replies: save choices in a set
 * shared by the whole process under a mutex, opened files and folders in path_grants.
 */
#include "src/platform/dialogs/dialogs.h"

#include "src/path_grants/path_grants.h"

#include <mutex>
#include <set>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

namespace hv::dialogs {
namespace {

using nlohmann::json;

// A missing member and one of another type both read as empty, so callers cannot tell them from
// "".
std::string text_member(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; a 1 or "true" reads as false.
bool flag_member(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The caller owns the returned filter and must drop its reference after adding it.
GtkFileFilter* make_filter(const Filter& f) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, f.name.c_str());
  for (const std::string& ext : f.extensions) {
    if (ext == "*") gtk_file_filter_add_pattern(filter, "*");
    else gtk_file_filter_add_suffix(filter, ext.c_str());  // any case
  }
  return filter;
}

// What one dialog needs between show and its response; the response handler deletes it.
struct Running {
  // The reference made in show. GTK does not keep a native dialog alive itself, so this one must
  // last until the response.
  GtkFileChooserNative* native;
  std::function<void(std::vector<std::string>)> done;
};

// Files without a local path are skipped, so an accepted dialog can still give an empty list,
// which answer_json treats as a cancel.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GListModel* files = gtk_file_chooser_get_files(chooser);
  for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
    auto* file = G_FILE(g_list_model_get_item(files, i));
    if (char* path = g_file_get_path(file)) {
      out.emplace_back(path);
      g_free(path);
    }
    g_object_unref(file);
  }
  g_object_unref(files);
  return out;
}

}  // namespace

Options parse_options(std::string_view args_json) {
  Options out;
  // With exceptions turned off, malformed text gives a discarded value, which is no object and so
  // ends in the defaults.
  json args = json::parse(args_json, nullptr, false);
  if (!args.is_object()) return out;
  auto it = args.find("options");
  if (it == args.end() || !it->is_object()) return out;
  const json& o = *it;
  out.title = text_member(o, "title");
  out.multiple = flag_member(o, "multiple");
  out.directory = flag_member(o, "directory");
  if (std::string p = text_member(o, "defaultPath"); !p.empty()) out.default_path = p;
  if (auto f = o.find("filters"); f != o.end() && f->is_array())
    for (const json& entry : *f) {
      if (!entry.is_object()) continue;
      Filter filter{text_member(entry, "name"), {}};
      if (auto e = entry.find("extensions"); e != entry.end() && e->is_array())
        for (const json& ext : *e)
          if (ext.is_string() && !ext.get<std::string>().empty()) filter.extensions.push_back(ext.get<std::string>());
      // A filter without a usable extension would match nothing, so it is dropped.
      if (!filter.extensions.empty()) out.filters.push_back(std::move(filter));
    }
  return out;
}

std::string answer_json(Kind kind, const Options& options, const std::vector<std::string>& chosen) {
  if (chosen.empty()) return "null";
  // The shape follows the options, not the count: one file picked with `multiple` gives ["/a"],
  // without it "/a". A save always gives a single path.
  if (kind == Kind::open && options.multiple) return json(chosen).dump();
  return json(chosen.front()).dump();
}

void show(Kind kind, const Options& options, void* parent, std::function<void(std::vector<std::string>)> done) {
  GtkFileChooserAction action = kind == Kind::save      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : options.directory     ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = !options.title.empty() ? options.title.c_str()
                      : kind == Kind::save   ? "Save"
                      : options.directory    ? "Choose a folder"
                                             : "Open";
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      title, parent ? GTK_WINDOW(parent) : nullptr, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  if (kind == Kind::open) gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  if (!options.directory)
    for (const Filter& f : options.filters) {
      GtkFileFilter* filter = make_filter(f);
      gtk_file_chooser_add_filter(chooser, filter);  // the first added is the one shown
      g_object_unref(filter);
    }
  if (options.default_path) {
    std::error_code ec;
    std::filesystem::path p = *options.default_path;
    // The error_code form answers false for a path that does not exist instead of throwing. For a
    // new "/home/u/a.txt" the dialog starts in "/home/u", and when saving it proposes "a.txt".
    bool is_dir = std::filesystem::is_directory(p, ec);
    std::filesystem::path folder = is_dir ? p : p.parent_path();
    if (!folder.empty() && std::filesystem::is_directory(folder, ec)) {
      GFile* f = g_file_new_for_path(folder.c_str());
      gtk_file_chooser_set_current_folder(chooser, f, nullptr);
      g_object_unref(f);
    }
    if (kind == Kind::save && !is_dir && !p.filename().empty())
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  }
  auto* running = new Running{native, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     // Frees the state when the handler ends. Any response but accept leaves
                     // `paths` empty, and `done` still runs.
                     std::unique_ptr<Running> r(static_cast<Running*>(data));
                     std::vector<std::string> paths;
                     if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
                     // Moved out so that the dialog can be released before the callback runs.
                     auto done = std::move(r->done);
                     g_object_unref(r->native);
                     done(std::move(paths));
                   }),
                   running);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

namespace {
struct SaveChoices {
  std::mutex m;
  std::set<std::string> paths;
};
// The object is never deleted, so it remains usable even while other statics are destroyed at
// exit.
SaveChoices& save_choices() {
  static SaveChoices* s = new SaveChoices;
  return *s;
}
}  // namespace

void remember_save_choice(const std::string& path) {
  std::lock_guard lock(save_choices().m);
  save_choices().paths.insert(path);
}

// Paths are compared as plain strings: "/a/./b" does not match a remembered "/a/b".
bool chosen_for_save(const std::string& path) {
  std::lock_guard lock(save_choices().m);
  return save_choices().paths.count(path) != 0;
}

bool call(std::string_view op, std::string_view args_json, void* parent, std::function<void(std::string)> reply) {
  Kind kind;
  if (op == "open") kind = Kind::open;
  else if (op == "save") kind = Kind::save;
  else return false;
  // An unknown `op` has returned by now without touching `reply`; from here on the answer comes
  // through it.
  Options options = parse_options(args_json);
  // Runs after this function has returned, so it holds copies of the kind and options. The grants
  // precede the reply, since the page may use a path as soon as it has it.
  show(kind, options, parent, [kind, options, reply = std::move(reply)](std::vector<std::string> chosen) {
    if (kind == Kind::save && !chosen.empty()) remember_save_choice(chosen.front());
    if (kind == Kind::open)
      for (const std::string& p : chosen) {
        if (options.directory) hv::path_grants::grant_folder(p);
        else hv::path_grants::grant_file(p);
      }
    reply(answer_json(kind, options, chosen));
  });
  return true;
}

}  // namespace hv::dialogs
