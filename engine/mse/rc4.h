#pragma once
// RC4 keystream, our own: OpenSSL 3 keeps RC4 only in its legacy provider,
// which a stock install may not load.
#include <cstddef>
#include <cstdint>
#include <span>

namespace hv::mse {

class Rc4Cipher {
 public:
  // Standard key schedule; the key may be 1 to 256 bytes long.
  explicit Rc4Cipher(std::span<const std::uint8_t> key);

  // XORs each byte with the next keystream byte, in place. Encryption and
  // decryption are the same operation.
  void apply(std::span<std::uint8_t> data);
  void discard(std::size_t count);

 private:
  std::uint32_t s_[256];  // each cell holds a byte
  std::uint32_t i_ = 0;
  std::uint32_t j_ = 0;
};

}  // namespace hv::mse
