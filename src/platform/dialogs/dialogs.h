#pragma once
// The native file dialogs of the pages ("plugin:dialog|open" and
// "plugin:dialog|save"), modal over the calling window. Main thread only.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::dialogs {

struct Filter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for every file
};

struct Options {
  std::string title;
  bool multiple = false;   // open only
  bool directory = false;  // open only: choose folders
  std::vector<Filter> filters;
  std::optional<std::string> default_path;  // a folder, or a file (its folder, and its name when saving)
};

enum class Kind { open, save };

// Reads the `options` member of a call's JSON arguments; bad members are
// left at their defaults.
Options parse_options(std::string_view args_json);

// The answer the page gets: null when cancelled, else one path, or a list
// when several may be chosen.
std::string answer_json(Kind kind, const Options& options, const std::vector<std::string>& chosen);

// Shows the dialog over `parent` (a GtkWindow*, or null); `done` runs once
// with the chosen paths (empty when cancelled).
void show(Kind kind, const Options& options, void* parent, std::function<void(std::vector<std::string>)> done);

// The save dialog remembers what the user picked: the program writes what a
// page asks only to a file the user chose (true for a path picked before).
void remember_save_choice(const std::string& path);
bool chosen_for_save(const std::string& path);

inline constexpr std::string_view plugin_prefix = "plugin:dialog|";

// Runs `op` ("open" or "save") for a page; false when it is not one of ours.
// `reply` gets the JSON answer.
bool call(std::string_view op, std::string_view args_json, void* parent, std::function<void(std::string)> reply);

}  // namespace hv::dialogs
