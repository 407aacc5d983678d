#pragma once
// Native log lines: "[tag] message\n" on standard error, one write per line so
// lines from different threads never interleave. Standard error is the pipe
// the log pump reads, so these lines also reach the diagnostics ring.
#include <string_view>

namespace hv::log {

void line(std::string_view tag, std::string_view message);

// Verbose logging (cast debug switch): off unless HV_CAST_DEBUG is set in the
// environment at start or the switch is turned on.
bool debug_enabled();
void set_debug_enabled(bool on);

}  // namespace hv::log
