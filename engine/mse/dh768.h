#pragma once
// Diffie-Hellman over the 768-bit prime of the stream-encryption protocol,
// generator 2, 160-bit private exponents.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/mse/random.h"

namespace hv::mse {

inline constexpr std::size_t kPublicKeyLength = 96;
inline constexpr std::size_t kPrivateKeyLength = 20;

using PublicKey = std::array<std::uint8_t, kPublicKeyLength>;
using SharedSecret = std::array<std::uint8_t, kPublicKeyLength>;

// The prime, big-endian.
const PublicKey& dh_prime();

struct MseKeyPair {
  PublicKey public_key{};
  std::array<std::uint8_t, kPrivateKeyLength> private_key{};
};

// A fresh key pair; a private key of all zero bytes is drawn again.
MseKeyPair mse_generate_keypair(RandomSource& rng);

// Nothing when the remote key is degenerate: below 2 or above P - 2.
std::optional<SharedSecret> mse_shared_secret(const MseKeyPair& own, std::span<const std::uint8_t, kPublicKeyLength> remote);

}  // namespace hv::mse
