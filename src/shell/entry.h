#pragma once
// What start-up calls: the user's shell environment with the file-association
// groups of the embedded configuration, and the work of the shell flags.
#include "src/shell/shell.h"

namespace hv::shell {

// Reads the embedded configuration's association groups.
AssociationReading read_embedded_associations();

// Env::for_user with load_file_associations(read_embedded_associations),
// built on first use.
const Env& program_env();

// --register-shell (true) or --unregister-shell (false) for this executable,
// then the desktop is told. Failures are logged.
void run_shell_flag(bool register_shell);

}  // namespace hv::shell
