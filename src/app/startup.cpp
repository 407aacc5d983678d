/*
 * Turns arguments and environment variables into start-up choices, without acting on them. The
 * environment is read through the function passed in.
 */
#include "src/app/startup.h"

#include "base/utf8/utf8.h"

namespace hv::app {

ShellFlag shell_flag(const std::vector<std::string>& args) {
  bool reg = false, unreg = false;
  for (const std::string& a : args) {
    reg = reg || a == "--register-shell";
    unreg = unreg || a == "--unregister-shell";
  }
  // Decided after the whole list is read, so order does not matter: unregister followed by
  // register still gives `register_shell`.
  return reg ? ShellFlag::register_shell : unreg ? ShellFlag::unregister_shell : ShellFlag::none;
}

bool shell_handler_on(std::string_view value) { return value == "on"; }

SetupSwitches read_setup_switches(const char* (*getenv_fn)(const char*)) {
  // A value that is not UTF-8 counts as unset.
  auto text = [&](const char* name) -> const char* {
    const char* v = getenv_fn(name);
    return v && hv::utf8::valid(v) ? v : nullptr;
  };
  SetupSwitches s;
  s.dlna_probe = text("HV_DLNA_PROBE") != nullptr;
  if (const char* v = text("HV_DLNA_PLAY")) {
    s.dlna_play = v;
    // A target without HV_DLNA_PLAY is ignored.
    if (const char* t = text("HV_DLNA_TARGET")) s.dlna_target = t;
  }
  if (const char* v = getenv_fn("HV_SHELL_HANDLER")) s.shell_handler = v;
  return s;
}

}  // namespace hv::app
