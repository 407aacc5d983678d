#pragma once
// Helpers of the local HTTP servers that serve media: stream URLs, Range
// headers, URL path pieces, content types and the names of derived files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace hv::media {

struct ByteRangeRequest {
  enum class Kind { Range, Unsatisfiable, Ignored };
  Kind kind = Kind::Ignored;
  std::uint64_t first = 0;  // inclusive; only for Range
  std::uint64_t last = 0;   // inclusive; only for Range

  static ByteRangeRequest range(std::uint64_t f, std::uint64_t l) { return {Kind::Range, f, l}; }
  static ByteRangeRequest unsatisfiable() { return {Kind::Unsatisfiable, 0, 0}; }
  static ByteRangeRequest ignored() { return {Kind::Ignored, 0, 0}; }
  bool operator==(const ByteRangeRequest&) const = default;
};

// One "bytes=" range of a Range header against a file of `total` bytes.
// Lists of ranges and malformed values are Ignored (the whole file is served).
ByteRangeRequest parse_range_header(std::string_view value, std::uint64_t total);

// Every byte other than ASCII letters, digits and "-._~" becomes %XX.
std::string percent_encode_component(std::string_view text);

// Content type by the extension after the last "." (ASCII case-insensitive).
std::string_view mime_for_extension(std::string_view file_name);

// "http://127.0.0.1:{port}/t/{info_hash}/{index}/{encoded name}", the name
// being the part of `path_in_torrent` after its last "/".
std::string torrent_stream_url(std::uint16_t port, std::string_view info_hash, std::size_t index,
                               std::string_view path_in_torrent);

// 16 lower-case hex digits naming what is derived from a file: a keyless
// 64-bit hash over the path, its size and its modification second, so a
// changed file gets new derived files. Never fails; a missing file hashes
// its path alone.
std::string file_fingerprint(const std::filesystem::path& file);

}  // namespace hv::media
