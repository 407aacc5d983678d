#pragma once
// Engine log events: a level, a target named after the engine module, a
// message and fields, written as one "[engine] " line. Trace and debug
// events are written only while verbose logging is on.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace hv::engine::log {

enum class Level { Trace, Debug, Info, Warn, Error };

using Field = std::pair<std::string_view, std::string>;

bool enabled(Level level);
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Trace)) event(Level::Trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Debug)) event(Level::Debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Error, t, m, f);
}

}  // namespace hv::engine::log
