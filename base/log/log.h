#pragma once
// Native log lines: "[tag] message\n" on standard error, one write per line so
// lines from different threads never interleave. Standard error is the pipe
// the log pump reads, so these lines also reach the diagnostics ring.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace hv::log {

void line(std::string_view tag, std::string_view message);

// Verbose logging (cast debug switch): off unless HV_CAST_DEBUG is set in the
// environment at start or the switch is turned on.
bool debug_enabled();
void set_debug_enabled(bool on);

// Leveled events of the engine's modules: "[tag] LEVEL target: message
// key=value ...". Trace and debug events are written only while verbose
// logging is on.
enum class Level { Trace, Debug, Info, Warn, Error };

using Field = std::pair<std::string_view, std::string>;

bool enabled(Level level);
void event(std::string_view tag, Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

}  // namespace hv::log
