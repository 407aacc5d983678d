// Arbitrary bytes read as a torrent file and as a bare info dictionary.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/errors/error.h"
#include "engine/meta/metainfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    auto t = hv::engine::torrent_file_decode(in);
    // Whatever is accepted must be self-consistent.
    const auto& m = t.meta;
    std::uint64_t total = 0;
    for (const auto& f : m.files) {
      // Files must lie end to end without gaps: lengths 5 and 7 need offsets 0 and 5, and a total
      // of 12.
      if (f.offset != total) __builtin_trap();
      total += f.length;
      for (const auto& c : f.components)
        if (!hv::engine::is_safe_path_component(c)) __builtin_trap();
    }
    if (total != m.lengths.total_length()) __builtin_trap();
    // Each piece has one 20-byte SHA-1 digest, so 3 pieces need 60 bytes; the product is computed
    // in 64 bits.
    if (m.piece_hashes.size() != std::uint64_t{m.lengths.total_pieces()} * 20) __builtin_trap();
    (void)hv::engine::torrent_file_build(m.info_bytes, t.trackers());
  } catch (const hv::engine::Error&) {
  }
  // A separate try block, so the input also reaches this parser when the decoder above has thrown.
  try {
    (void)hv::engine::parse_info_dict(in);
  } catch (const hv::engine::Error&) {
  }
  return 0;
}
