// Update and announcement records, and the rule check that decides which
// announcement entries a user sees.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"

namespace hv::records {

// Result of update_check when a newer release is offered.
struct UpdateOffer {
  std::string version;
  std::optional<std::string> body;
  bool in_place = false;
};

struct StagedUpdate {
  std::string mode;  // "inplace", "installer" or "download"
  std::optional<std::string> version;
  std::uint64_t files = 0;
  std::optional<std::string> reason;
};

// One file of an update payload.
struct Entry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

// update-manifest.json inside an update archive.
struct Manifest {
  std::string version;
  std::string root;
  std::vector<Entry> files;
};

// The announcement state file state.json; every member defaults.
struct State {
  std::map<std::string, std::uint64_t> serials;
  std::optional<double> draw;
  std::optional<std::string> cached_from;
};

// The announcement signing keys carried in the program's data.
struct KeyFile {
  std::vector<std::string> live;
  std::string test;
};

struct AnnounceView {
  std::uint64_t serial = 0;
  std::string base;
  std::vector<json::Raw> entries;  // as they stand in the feed, keys sorted
  std::optional<std::string> dev_origin;
  bool refused = false;
};

// What the rule check is given besides the entry.
struct AnnounceContext {
  std::string version;   // the program's own version
  std::string player;    // the player id
  std::string platform;  // the platform name that "platform" lists must hold
  std::int64_t now = 0;  // seconds since the Unix epoch
  double draw = 0;       // the rollout draw, in [0, 100)
  bool halvane2_installed = false;
};

// True when the entry is to be shown. Never fails: a malformed entry or
// member is not shown.
bool announce_entry_matches(const nlohmann::json& entry, const AnnounceContext& ctx);

struct AnnounceVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
};
// "1.52.0", "1.52.0-beta.2", "1.52.0+build5"; nothing for anything else.
std::optional<AnnounceVersion> announce_version_parse(std::string_view text);
// Semantic-versioning precedence: <0, 0, >0.
int announce_version_cmp(const AnnounceVersion& a, const AnnounceVersion& b);
// An RFC 3339 date-time, as seconds since the Unix epoch.
std::optional<std::int64_t> announce_rule_time(std::string_view text);

json::Result<Manifest> read_manifest(std::string_view bytes);
json::Result<State> read_state(std::string_view bytes);
std::string write_state(const State& s);
json::Result<KeyFile> read_key_file(std::string_view text);

}  // namespace hv::records

HV_JSON_WRITE_CODEC(hv::records::UpdateOffer);
HV_JSON_WRITE_CODEC(hv::records::StagedUpdate);
HV_JSON_READ_CODEC(hv::records::Entry);
HV_JSON_READ_CODEC(hv::records::Manifest);
HV_JSON_CODEC(hv::records::State);
HV_JSON_READ_CODEC(hv::records::KeyFile);
HV_JSON_WRITE_CODEC(hv::records::AnnounceView);
