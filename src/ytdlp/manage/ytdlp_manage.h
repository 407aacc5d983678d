#pragma once
// The program's own copy of yt-dlp: installed from the project's latest
// release (checked against the release's published SHA-256 sums before
// anything is written) and updated through the tool's own self-update.
// Blocking; run on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json/result.h"

namespace hv::ytdlp_manage {

struct Source {
  // The release-download address up to ".../releases/latest/download/".
  std::string base = "https://github.com/yt-dlp/yt-dlp/releases/latest/download/";
  std::string asset = "yt-dlp";            // the build that runs on this system
  std::string checksums = "SHA2-256SUMS";  // the release's list of sums
  // HV_YTDLP_DOWNLOAD (the base) when set and not empty.
  static Source from_environment();
};

inline constexpr std::size_t kMaxToolBytes = 256u << 20;

// Percent downloaded, each value once, never 0; nothing without a length.
using Progress = std::function<void(std::uint64_t percent)>;

// The installed tool's version text.
hv::json::Result<std::string> ytdlp_install(const std::optional<std::filesystem::path>& managed, const Source& source,
                                            const Progress& progress);

// The managed copy's version text after "-U".
hv::json::Result<std::string> ytdlp_update(const std::optional<std::filesystem::path>& managed);

// The progress rule on its own: percent of `total` after `received`, when it
// differs from `last` (updated).
std::optional<std::uint64_t> next_percent(std::uint64_t received, std::optional<std::uint64_t> total,
                                          std::uint64_t& last);

}  // namespace hv::ytdlp_manage
