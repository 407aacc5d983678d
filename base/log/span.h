#pragma once
// A debug-level span: the named pieces of work a line belongs to, outermost
// first, each with its fields ("dht:bootstrap{hostname=\"a:1\"}:v4"). Lines
// inside one show it in front of their target while verbose logging is on.
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/log/log.h"

namespace hv::log {

class Span {
 public:
  Span() = default;
  Span child(std::string_view name, std::initializer_list<Field> fields = {}) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void event(std::string_view tag, Level level, const Span& span, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

}  // namespace hv::log
