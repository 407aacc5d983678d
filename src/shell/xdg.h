#pragma once
// Pieces of the desktop projection of shell registration, open for tests.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/shell/shell.h"

namespace hv::shell {

// What the registry's registration amounts to on the desktop.
struct Projection {
  std::optional<std::string> exe;       // the executable the entry launches
  std::string command;                  // its open command in the registry
  std::vector<std::string> mime_types;  // types it opens, in registration order
  std::vector<std::string> defaults;    // types it is the default for
};
Projection project_registration(const Env& env);

// The executable of an open command of the form `"<exe>" "%1"`.
std::optional<std::string> exe_from_command(std::string_view command);

// One Exec argument, quoted and escaped as desktop entries require.
std::string desktop_exec_argument(std::string_view arg);
std::string desktop_entry_text(std::string_view exe, const std::vector<std::string>& mime_types);

}  // namespace hv::shell
