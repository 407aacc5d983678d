#pragma once
// Secrets (sessions, passwords, API keys) in the desktop's Secret Service.
// There is no fallback: without a Secret Service every call fails and the
// caller keeps the secret in memory only.
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace hv::secret_store {

// The secret kept for `account` of `service`; nullopt when none is kept.
// Blocks on D-Bus: call from a blocking job, never the main loop.
Result<std::optional<std::string>> read(std::string_view service, std::string_view account);

// Keeps `secret` in the default collection, replacing any earlier one.
Result<bool> write(std::string_view service, std::string_view account, std::string_view secret);

// Forgets the secret; true when one was kept.
Result<bool> remove(std::string_view service, std::string_view account);

}  // namespace hv::secret_store
