#pragma once
// Connects the dispatcher to the page transport.
#include "src/platform/transport/transport.h"

namespace hv::host {
class ServiceRegistry;
}

namespace hv::commands {

// Hands `call` to the dispatcher, which answers it through the transport;
// false for a name that is not a command of the table (left unanswered).
bool dispatch(const hv::host::ServiceRegistry& services, const hv::transport::Call& call);

}  // namespace hv::commands
