// Arbitrary bytes read as a magnet link; what parses writes back and parses again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/errors/error.h"
#include "engine/meta/magnet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  try {
    auto m = hv::engine::Magnet::parse(in);
    auto again = hv::engine::Magnet::parse(m.to_string());
    if (again.info_hash != m.info_hash || again.trackers != m.trackers) __builtin_trap();
  } catch (const hv::engine::Error&) {
  }
  return 0;
}
