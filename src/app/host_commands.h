#pragma once
// The commands whose bodies belong to start-up and intake, and the window
// operations the pages use, served until the command dispatcher takes over.
#include <memory>

#include "src/app/services.h"
#include "src/platform/transport/transport.h"

namespace hv::app {

// Handles `call` when it is one of ours; false leaves it unanswered.
bool handle_host_command(const ServiceRegistry& services, const hv::transport::Call& call);

}  // namespace hv::app
