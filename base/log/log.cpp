#include "base/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace hv::log {
namespace {

std::atomic<bool>& debug_flag() {
  static std::atomic<bool> flag{[] {
    const char* v = std::getenv("HV_CAST_DEBUG");
    return v != nullptr && *v != '\0';
  }()};
  return flag;
}

}  // namespace

void line(std::string_view tag, std::string_view message) {
  std::string text;
  text.reserve(tag.size() + message.size() + 4);
  text += '[';
  text += tag;
  text += "] ";
  text += message;
  text += '\n';
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to log to
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool debug_enabled() { return debug_flag().load(std::memory_order_relaxed); }

void set_debug_enabled(bool on) { debug_flag().store(on, std::memory_order_relaxed); }

}  // namespace hv::log
