/*
 * Formats a DHT log line from the level's name, the module and the message, and hands it to the
 * base logger under the "dht" tag.
 */
#include "engine/dht/log.h"

#include <string>

#include "base/log/log.h"

namespace hv::dht {

bool log_enabled(Level level) { return level >= Level::Info || hv::log::debug_enabled(); }

void log_at(Level level, std::string_view module, std::string_view message) {
  static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::string text = names[static_cast<int>(level)];
  text += ' ';
  text += module;
  text += ": ";
  text += message;
  hv::log::line("dht", text);
}

}  // namespace hv::dht
