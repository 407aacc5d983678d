#pragma once
// Result of a media operation: a value, or the failure text that the
// command answers with.
#include <optional>
#include <string>
#include <utility>

namespace hv::media {

template <class T>
struct Outcome {
  std::optional<T> value;
  std::string error;

  bool ok() const { return value.has_value(); }
  static Outcome success(T v) { return Outcome{std::move(v), {}}; }
  static Outcome failure(std::string e) { return Outcome{std::nullopt, std::move(e)}; }
};

// "Nothing or a message": empty when the operation succeeded.
using Status = std::optional<std::string>;

}  // namespace hv::media
