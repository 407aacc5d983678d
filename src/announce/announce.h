#pragma once
// Announcements: a feed (feed.json) with a detached Ed25519 signature
// (feed.json.sig) from the maker's update host. Only feeds signed with a
// trusted key and not older than one accepted before are used; a verified
// copy is kept in the announce folder and verified again whenever it is used.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/result.h"
#include "src/records/update.h"

namespace hv::announce {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxFeedBytes = 262144;
inline constexpr std::size_t kMaxMediaBytes = 16u << 20;

using Key = std::array<std::uint8_t, 32>;

struct Settings {
  std::string feed_url = "https://halvane.app/announce/feed.json";
  std::string media_domain = "halvane.app";
  // The trusted keys as a key-file text ({"live":[...],"test":"..."}). With
  // no live key there is no announcement channel: nothing is fetched.
  std::string key_file = R"({"live":[],"test":""})";
  std::string version;  // the program's own; from_environment fills it
  bool other_product_installed = false;
  // The build's keys (the HV_ANNOUNCE_KEY option); HV_ANNOUNCE_FEED,
  // HV_ANNOUNCE_MEDIA_DOMAIN, HV_ANNOUNCE_KEYS when set.
  static Settings from_environment();
};

std::vector<Key> trusted_keys(std::string_view key_file);
// The key-file text trusting the keys of a comma-separated list.
std::string key_file_of(std::string_view keys);

struct Verdict {
  enum class Kind { Accepted, OlderSerial, Refused } kind = Kind::Refused;
  std::string reason;  // Refused: "too large", "signature", "not json", "format", "serial", "entries"
  std::uint64_t serial = 0;
  std::uint64_t prior = 0;
  std::string document;  // Accepted: the feed text
};
Verdict verify_feed(std::string_view feed, std::string_view signature, const std::vector<Key>& keys,
                    std::optional<std::uint64_t> prior);

// state.json in the folder; the empty state on any failure.
hv::records::State state_read(const fs::path& folder);
void state_write(const fs::path& folder, const hv::records::State& state);
// The rollout draw in [0, 100), taken once and written at once.
double take_draw(const fs::path& folder, hv::records::State& state);

hv::records::AnnounceView select_entries(const std::string& document, std::uint64_t serial, const std::string& feed_url,
                                         double draw, const Settings& settings);

// What a download of the pair gave.
struct Download {
  enum class Kind { Fetched, NoFeed, Unreachable } kind = Kind::Unreachable;
  std::string feed, signature, reason;
};
Download fetch_pair(const Settings& settings);

// The fetch job over a download; the view of the kept copy; announce_cached.
hv::records::AnnounceView fetch_job(const std::optional<fs::path>& folder, const Settings& settings,
                                    const Download& download);
hv::records::AnnounceView load_verified(const fs::path& folder, hv::records::State& state, const Settings& settings);
hv::records::AnnounceView announce_fetch(const std::optional<fs::path>& folder, const Settings& settings);
hv::records::AnnounceView announce_cached(const std::optional<fs::path>& folder, const Settings& settings);

bool media_host_allowed(std::string_view url, std::string_view domain);
// The bytes, checked against `sha256` when given; `allow` decides the host.
hv::json::Result<std::string> announce_media(const std::string& url, const std::optional<std::string>& sha256,
                                             const Settings& settings);
// The download part without the host check (for tests on loopback).
hv::json::Result<std::string> fetch_media(const std::string& url, const std::optional<std::string>& sha256);

// "<data>/announce", created; nothing when it cannot be.
std::optional<fs::path> announce_dir(const std::optional<fs::path>& data_dir);

}  // namespace hv::announce
