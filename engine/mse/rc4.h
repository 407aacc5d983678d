#pragma once
// RC4 keystream. libcrypto's own RC4 routines are used where it has them:
// they sit outside OpenSSL 3's providers (which keep RC4 only in the legacy
// one, not loaded on a stock install) and run about half again as fast as
// a loop in C. Without them, our own loop.
#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/opensslconf.h>
#if !defined(OPENSSL_NO_RC4) && !defined(OPENSSL_NO_DEPRECATED_3_0)
#define HV_RC4_LIBCRYPTO 1
#include <openssl/rc4.h>
#endif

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
#ifdef HV_RC4_LIBCRYPTO
  RC4_KEY key_;
#else
  std::uint32_t s_[256];  // each cell holds a byte
  std::uint32_t i_ = 0;
  std::uint32_t j_ = 0;
#endif
};

}  // namespace hv::mse
