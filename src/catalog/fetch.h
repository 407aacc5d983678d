#pragma once
// One GET whose body is capped while it streams in, with the status kept
// even when the transfer was cut short on purpose.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/client.h"

namespace hv::catalog {

struct Fetched {
  enum class Outcome { ok, send_failed, read_failed, too_large, bad_status };
  Outcome outcome = Outcome::ok;
  long status = 0;
  std::vector<hv::http::Header> headers;
  std::string body;
  std::string message;  // the client's text when the transfer failed
  bool ok() const { return outcome == Outcome::ok; }
};

struct FetchOptions {
  std::size_t cap = 0;
  std::optional<std::chrono::milliseconds> timeout;
  // Stop as soon as the head shows a status outside 2xx (its body unread).
  bool stop_on_bad_status = false;
  // Only the head is wanted.
  bool head_only = false;
};

Fetched fetch(const hv::http::Client& client, const std::string& url, const FetchOptions& options);

// application/x-www-form-urlencoded pairs: blanks as "+", reserved bytes
// percent-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace hv::catalog
