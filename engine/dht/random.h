#pragma once
// Random values for ids, tokens, transaction ids and jitter: a per-thread
// generator seeded from the system's entropy.
#include <cstddef>
#include <cstdint>

namespace hv::dht {

void random_bytes(std::uint8_t* out, std::size_t n);
std::uint32_t random_u32();
// Uniform in [0, 1).
double random_unit();

}  // namespace hv::dht
