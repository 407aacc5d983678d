/*
 * Joins start-up to the shell code: groups from the embedded configuration pass through
 * load_file_associations into one shared Env, with which the flag handler registers or unregisters
 * this executable.
 */
#include "src/shell/entry.h"

#include "base/log/log.h"
#include "src/records/conf.h"

namespace hv::shell {

AssociationReading read_embedded_associations() {
  auto conf = hv::records::read_conf_file(hv::records::embedded_app_config());
  if (!conf) return {{}, conf.error()};
  AssociationReading r;
  for (auto& a : conf->bundle.file_associations)
    r.groups.push_back({std::move(a.ext), std::move(a.description), std::move(a.rank)});
  return r;
}

const Env& program_env() {
  // Allocated and not freed, so references to it stay good during static destruction.
  static const Env* env = new Env(Env::for_user(load_file_associations(read_embedded_associations)));
  return *env;
}

void run_shell_flag(bool register_shell) {
  auto exe = current_exe_string();
  if (!exe) {
    hv::log::line("shell", "cannot name this executable: " + exe.error());
    return;
  }
  const Env& env = program_env();
  if (register_shell) {
    if (auto e = register_shell_associations(env, *exe)) hv::log::line("shell", "--register-shell: " + *e);
  } else {
    unregister_shell_associations(env, *exe);
  }
  // Reached after a failed registration too.
  notify_associations_changed(env);
}

}  // namespace hv::shell
