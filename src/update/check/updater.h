#pragma once
// The self-update's updater: reads the release record at the update
// endpoint, reports a release newer than the running version with the entry
// of its target key, and downloads that entry's payload, returning it only
// when its signature verifies against the configured key.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "base/json/result.h"
#include "src/update/check/signature.h"

namespace hv::updater {

inline constexpr std::string_view kDefaultEndpoint = "https://halvane.app/update/latest.json";

struct Settings {
  std::string endpoint = std::string(kDefaultEndpoint);
  std::string public_key;  // Base64 of the key file; empty: no update channel
  std::string current_version;
  std::string default_target;  // the entry used when no target key is given
  // The build's key (the HV_UPDATE_KEY option), HV_UPDATE_ENDPOINT and
  // HV_UPDATE_PUBKEY when set and not empty; this build's version and
  // platform entry.
  static Settings from_environment();
};

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string target;
  std::string url;
  std::string signature;
};

struct CheckResult {
  std::optional<Release> release;  // nothing and no error: no newer release
  std::optional<std::string> error;
};

// (chunk length, Content-Length when it is a plain decimal number)
using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

inline constexpr std::size_t kMaxRecordBytes = 1u << 20;
inline constexpr std::size_t kMaxPayloadBytes = std::size_t(1) << 30;

class Updater {
 public:
  CheckResult check() const;
  // The verified payload, or the error text.
  hv::json::Result<std::string> download(const Release& release, const ChunkCallback& on_chunk = {}) const;
  const std::string& target() const { return target_; }

 private:
  friend hv::json::Result<Updater> make_updater(const Settings&, std::optional<std::string_view>);
  Updater(Settings s, std::string target, PublicKey key);
  Settings settings_;
  std::string target_;
  PublicKey key_;
  hv::http::Client client_;
};

// The updater for `target`, or for the settings' default entry. A build
// error (no or malformed key, an endpoint that is not https, except on
// loopback, an empty target) is returned as its text.
hv::json::Result<Updater> make_updater(const Settings& settings, std::optional<std::string_view> target);

// Semantic-version precedence of two release texts (a leading "v" allowed);
// nothing when either does not read.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace hv::updater
