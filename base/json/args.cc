/*
 * Looks up command arguments in a payload and words the failures that the arg templates return.
 */
#include "base/json/args.h"

namespace hv::json {

Payload::Payload(const nlohmann::json& args) : doc_(Doc::from_value(args)) {}

Payload Payload::bytes() {
  Payload p;
  // doc_ stays the default null document, so only this flag tells a bytes payload from a JSON
  // null.
  p.bytes_ = true;
  return p;
}

bool Payload::member(std::string_view key, View& out) const {
  if (bytes_) return false;
  return doc_.root().find(key, out);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += command;
  s += "`: ";
  s += reason;
  return s;
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  std::string s = "command ";
  s += command;
  s += " expected a value for key ";
  s += key;
  s += " but the IPC call used a bytes payload";
  return s;
}

// Forms the reason part of invalid_args, as in "invalid args `paths` for command `paths_exist`:
// command paths_exist missing required key paths".
std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string s = "command ";
  s += command;
  s += " missing required key ";
  s += key;
  return s;
}

}  // namespace hv::json
