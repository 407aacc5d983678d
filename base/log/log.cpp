/*
 * Builds log lines and writes them to standard error. Both event overloads end in line: the one
 * with a span puts the span's path before the target, the other joins level, target, message and
 * fields into one string, and line redacts that string and writes it. One process-wide atomic flag
 * decides whether span paths are shown and what enabled answers for levels below Info.
 */
#include "base/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/log/redact.h"
#include "base/log/span.h"

namespace hv::log {
namespace {

std::atomic<bool>& debug_flag() {
  // The environment is read once, on the first call; later only set_debug_enabled changes the
  // flag. Any non-empty value counts, so HV_CAST_DEBUG=0 turns it on too.
  static std::atomic<bool> flag{[] {
    const char* v = std::getenv("HV_CAST_DEBUG");
    return v != nullptr && *v != '\0';
  }()};
  return flag;
}

}  // namespace

void line(std::string_view tag, std::string_view raw) {
  // Passkeys in tracker, torrent and feed links never reach the log.
  const std::string message = redact_urls(raw);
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
    // A write may take only part of the text, so p and left move past what was taken and the rest
    // goes out in the next round.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to log to
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool debug_enabled() { return debug_flag().load(std::memory_order_relaxed); }

void set_debug_enabled(bool on) { debug_flag().store(on, std::memory_order_relaxed); }

bool enabled(Level level) { return level >= Level::Info || debug_enabled(); }

void event(std::string_view tag, Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  // Indexed by the level's number, so the order must stay that of enum Level.
  static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::string text;
  text.reserve(64 + message.size());
  text += names[static_cast<int>(level)];
  text += ' ';
  text += target;
  text += ": ";
  text += message;
  for (const auto& [k, v] : fields) {
    text += ' ';
    text += k;
    text += '=';
    text += v;
  }
  line(tag, text);
}

// Extends a copy, so several children can share one parent: child("v4") of a span with path "dht"
// has the path "dht:v4".
Span Span::child(std::string_view name, std::initializer_list<Field> fields) const {
  Span s = *this;
  if (!s.path_.empty()) s.path_ += ':';
  s.path_ += name;
  if (fields.size()) {
    s.path_ += '{';
    bool first = true;
    for (const auto& [k, v] : fields) {
      if (!first) s.path_ += ' ';
      first = false;
      s.path_ += k;
      s.path_ += '=';
      s.path_ += v;
    }
    s.path_ += '}';
  }
  return s;
}

void event(std::string_view tag, Level level, const Span& span, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  // The spans are debug-level: shown only while debug lines are written.
  if (span.path().empty() || !debug_enabled()) return event(tag, level, target, message, fields);
  std::string in_span = span.path();
  in_span += ": ";
  in_span += target;
  event(tag, level, in_span, message, fields);
}

}  // namespace hv::log
