/*
 * Turns raw generator bytes into unbiased integers and supplies two byte sources: OpenSSL's
 * RAND_bytes, shared through one static object, and a splitmix64 sequence fixed by its seed. The
 * integer draw goes through the virtual fill, so it works over either source.
 */
#include "engine/mse/random.h"

#include <openssl/rand.h>

#include <limits>
#include <stdexcept>

namespace hv::mse {

std::uint32_t RandomSource::uniform(std::uint32_t bound) {
  if (bound == std::numeric_limits<std::uint32_t>::max()) {
    std::uint8_t b[4];
    fill(b);
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
  }
  // Rejection sampling keeps the draw unbiased.
  const std::uint64_t range = std::uint64_t(bound) + 1;
  // Largest multiple of range that fits in 2^32. For bound 2, range is 3 and limit 4294967295, so
  // just the draw 4294967295 is thrown back.
  const std::uint64_t limit = (std::uint64_t(1) << 32) / range * range;
  for (;;) {
    std::uint8_t b[4];
    fill(b);
    const std::uint64_t v = std::uint64_t(b[0]) << 24 | std::uint64_t(b[1]) << 16 | std::uint64_t(b[2]) << 8 | b[3];
    if (v < limit) return static_cast<std::uint32_t>(v % range);
  }
}

namespace {

class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
      throw std::runtime_error("system random generator failed");
  }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom instance;
  return instance;
}

void SeededRandom::fill(std::span<std::uint8_t> out) {
  // splitmix64
  for (std::size_t n = 0; n < out.size(); n += 8) {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Low byte first. A short last block drops the rest of z, so two 4-byte fills give different
    // bytes from one 8-byte fill.
    for (std::size_t k = 0; k < 8 && n + k < out.size(); ++k) out[n + k] = static_cast<std::uint8_t>(z >> (8 * k));
  }
}

}  // namespace hv::mse
