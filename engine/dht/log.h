/*
 * Routes the node's log calls into the shared logger with "dht" as the component. The short
 * helpers fix the level and end in log_at, which passes everything on to hv::log::event, with or
 * without a span. Trace and debug helpers ask log_enabled first; the info, warn and error helpers
 * call log_at without asking.
 */
#pragma once
// Log lines of the DHT node: "[dht] LEVEL module: message", and inside a
// span "[dht] LEVEL span: module: message" while verbose logging is on.
#include <string_view>

#include "base/log/span.h"

namespace hv::dht {

using hv::log::Level;
using hv::log::Span;

inline bool log_enabled(Level level) { return hv::log::enabled(level); }
inline void log_at(Level level, std::string_view module, std::string_view message) {
  hv::log::event("dht", level, module, message);
}
inline void log_at(Level level, const Span& span, std::string_view module, std::string_view message) {
  hv::log::event("dht", level, span, module, message);
}

// The check skips the logging call, not the building of msg: arguments are evaluated before the
// helper runs. A caller with a costly message can test log_enabled itself first.
inline void log_trace(std::string_view m, std::string_view msg) {
  if (log_enabled(Level::Trace)) log_at(Level::Trace, m, msg);
}
inline void log_debug(std::string_view m, std::string_view msg) {
  if (log_enabled(Level::Debug)) log_at(Level::Debug, m, msg);
}
inline void log_info(std::string_view m, std::string_view msg) { log_at(Level::Info, m, msg); }
inline void log_warn(std::string_view m, std::string_view msg) { log_at(Level::Warn, m, msg); }
inline void log_error(std::string_view m, std::string_view msg) { log_at(Level::Error, m, msg); }

inline void log_trace(const Span& s, std::string_view m, std::string_view msg) {
  if (log_enabled(Level::Trace)) log_at(Level::Trace, s, m, msg);
}
inline void log_debug(const Span& s, std::string_view m, std::string_view msg) {
  if (log_enabled(Level::Debug)) log_at(Level::Debug, s, m, msg);
}
inline void log_warn(const Span& s, std::string_view m, std::string_view msg) { log_at(Level::Warn, s, m, msg); }
inline void log_error(const Span& s, std::string_view m, std::string_view msg) { log_at(Level::Error, s, m, msg); }

}  // namespace hv::dht
