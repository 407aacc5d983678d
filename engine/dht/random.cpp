#include "engine/dht/random.h"

#include <openssl/rand.h>

#include <random>
#include <stdexcept>

namespace hv::dht {

// Ids, tokens and transaction ids guard against spoofing, so they come from
// the system's cryptographic generator rather than a predictable one.
void random_bytes(std::uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    std::random_device rd;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(rd());
  }
}

std::uint32_t random_u32() {
  std::uint8_t b[4];
  random_bytes(b, 4);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

double random_unit() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace hv::dht
