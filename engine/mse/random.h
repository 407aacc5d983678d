#pragma once
// Where the handshake draws its private keys and pads. Production code uses
// the system's cryptographically secure generator; the fuzz target and the
// scripted-peer tests pass a seeded one so that runs repeat exactly.
#include <cstdint>
#include <span>

namespace hv::mse {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;

  // Uniform in [0, bound], inclusive.
  std::uint32_t uniform(std::uint32_t bound);
};

// OpenSSL's DRBG (per-thread instances inside OpenSSL).
RandomSource& system_random();

// Deterministic, NOT secure: for tests and fuzzing only.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t state_;
};

}  // namespace hv::mse
