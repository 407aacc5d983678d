#pragma once
// The process's own arguments, program path first, as given at start.
#include "src/app/pending_open.h"

namespace hv::app {

void set_process_args(int argc, char** argv);
// The arguments and the current folder as it is now.
PendingOpen::ProcessArgs process_args();

}  // namespace hv::app
