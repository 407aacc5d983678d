/*
 * Joins an event's level, target, message and key=value fields into one line for the base logger,
 * with a separate test for whether a level is on.
 */
#include "engine/errors/log.h"

#include "base/log/log.h"

namespace hv::engine::log {

bool enabled(Level level) { return level >= Level::Info || hv::log::debug_enabled(); }

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // Indexed by the level's numeric value.
  static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::string line;
  line.reserve(64 + message.size());
  line += names[static_cast<int>(level)];
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& [k, v] : fields) {
    line += ' ';
    line += k;
    line += '=';
    line += v;
  }
  hv::log::line("engine", line);
}

}  // namespace hv::engine::log
