// Reading command arguments from an invoke payload: a JSON object keyed by
// camelCase argument names. A command reads its arguments one at a time, in
// the order of its parameters, and stops at the first failure:
//
//   hv::json::Payload p(args);
//   auto paths = hv::json::arg<std::vector<std::string>>(p, "paths_exist", "paths");
//   if (!paths) return paths.error();  // "invalid args `paths` for command ..."
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json/codec.h"

namespace hv::json {

class Payload {
 public:
  // A payload that is not an object has no members.
  explicit Payload(const nlohmann::json& args);
  explicit Payload(Doc doc) : doc_(std::move(doc)) {}
  // The call carried raw bytes instead of JSON.
  static Payload bytes();

  bool is_bytes() const { return bytes_; }
  // The member named key, if the payload has it.
  bool member(std::string_view key, View& out) const;

 private:
  Payload() = default;
  Doc doc_;
  bool bytes_ = false;
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// Reasons given before the value is read.
std::string bytes_payload_reason(std::string_view command, std::string_view key);
std::string missing_key_reason(std::string_view command, std::string_view key);

// A required argument.
template <class T>
Result<T> arg(const Payload& p, std::string_view command, std::string_view key) {
  if (p.is_bytes()) return Failure{invalid_args(key, command, bytes_payload_reason(command, key))};
  View v;
  if (!p.member(key, v)) return Failure{invalid_args(key, command, missing_key_reason(command, key))};
  T out{};
  std::string err;
  if (!Codec<T>::read(v, out, err)) return Failure{invalid_args(key, command, err)};
  return out;
}

// An optional argument: absent and null both mean not given.
template <class T>
Result<std::optional<T>> arg_optional(const Payload& p, std::string_view command,
                                      std::string_view key) {
  if (p.is_bytes()) return Failure{invalid_args(key, command, bytes_payload_reason(command, key))};
  View v;
  if (!p.member(key, v) || v.is_null()) return std::optional<T>();
  T out{};
  std::string err;
  if (!Codec<T>::read(v, out, err)) return Failure{invalid_args(key, command, err)};
  return std::optional<T>(std::move(out));
}

// What a command answers: its result as JSON text, or, when the result
// cannot be written, the failure text "JSON error: {reason}".
template <class T>
Result<std::string> command_result(const T& value) {
  Result<std::string> r = to_json(value);
  if (!r) return Failure{json_error_text(r.error())};
  return r;
}

// A failure text as the JSON string the interface receives.
inline std::string command_error(std::string_view text) { return to_json_text(text); }

}  // namespace hv::json
