#pragma once
// The movie hash that identifies a release to the subtitle service: the file
// length plus its first and last 64 KiB as little-endian 64-bit words, every
// addition wrapping.
#include <cstdint>
#include <string>

#include "base/json/result.h"
#include "src/records/subtitles.h"

namespace hv::movie_hash {

inline constexpr std::uint64_t kBlock = 65536;

// Blocking: reads at most 128 KiB.
hv::json::Result<std::uint64_t> movie_hash_of_file(const std::string& path);

// The release_hash command: not for links or private paths.
hv::json::Result<hv::records::ReleaseHash> release_hash(const std::string& path);

}  // namespace hv::movie_hash
