#pragma once
// Engine log events: a level, a target named after the engine module, a
// message and fields, written as one "[engine] " line.
#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/log/log.h"

namespace hv::engine::log {

using hv::log::enabled;
using hv::log::Field;
using hv::log::Level;

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  hv::log::event("engine", level, target, message, fields);
}

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Trace)) event(Level::Trace, t, m, f);
}
// Lazy forms for busy paths: the text is built only when the level is on.
template <std::invocable F>
inline void trace(std::string_view t, F&& make, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Trace)) event(Level::Trace, t, std::string(make()), f);
}
template <std::invocable F>
inline void debug(std::string_view t, F&& make, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Debug)) event(Level::Debug, t, std::string(make()), f);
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
