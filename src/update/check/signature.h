#pragma once
// Signatures in the two-part form of the signing tool the release process
// uses: a public key file ("untrusted comment: ..." then the Base64 of
// "Ed" + 8-byte key id + 32-byte Ed25519 key) and a signature file (comment,
// Base64 of "Ed" or "ED" + key id + 64-byte signature, "trusted comment: ...",
// Base64 of a 64-byte signature over the signature and the trusted comment).
// "ED" signs the BLAKE2b-512 digest of the file, "Ed" the file itself.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/result.h"

namespace hv::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key file's text, itself given as Base64 (how the setting holds it).
hv::json::Result<PublicKey> parse_public_key(std::string_view base64_of_file);

// Checks `data` against the signature file's text, given as Base64. An
// error text, or empty on success.
std::string verify_signature(const PublicKey& key, std::string_view data, std::string_view base64_of_sig_file);

}  // namespace hv::updater
