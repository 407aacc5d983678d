#pragma once
// Process entry and the start-up sequence.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

enum class ShellFlag { none, register_shell, unregister_shell };
// "--register-shell" wins over "--unregister-shell"; exact matches only.
ShellFlag shell_flag(const std::vector<std::string>& args_after_program);

// The environment switches the setup hook reads (absent when unset).
struct SetupSwitches {
  bool dlna_probe = false;
  std::optional<std::string> dlna_play;
  std::optional<std::string> dlna_target;  // read only with dlna_play
  std::optional<std::string> shell_handler;
};
SetupSwitches read_setup_switches(const char* (*getenv_fn)(const char*));
// HV_SHELL_HANDLER's value "on" exactly turns the handler on; anything else off.
bool shell_handler_on(std::string_view value);

// Runs the program; the process's exit status.
int run(int argc, char** argv);

}  // namespace hv::app
