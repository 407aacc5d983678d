#pragma once
// Log lines of the DHT node: "[dht] LEVEL module: message".
#include <string_view>

#include "base/log/log.h"

namespace hv::dht {

using hv::log::Level;

inline bool log_enabled(Level level) { return hv::log::enabled(level); }
inline void log_at(Level level, std::string_view module, std::string_view message) {
  hv::log::event("dht", level, module, message);
}

inline void log_trace(std::string_view m, std::string_view msg) {
  if (log_enabled(Level::Trace)) log_at(Level::Trace, m, msg);
}
inline void log_debug(std::string_view m, std::string_view msg) {
  if (log_enabled(Level::Debug)) log_at(Level::Debug, m, msg);
}
inline void log_info(std::string_view m, std::string_view msg) { log_at(Level::Info, m, msg); }
inline void log_warn(std::string_view m, std::string_view msg) { log_at(Level::Warn, m, msg); }
inline void log_error(std::string_view m, std::string_view msg) { log_at(Level::Error, m, msg); }

}  // namespace hv::dht
