// The low-level RC4 routines are deprecated in OpenSSL 3, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "engine/mse/rc4.h"

#include <stdexcept>
#include <utility>

namespace hv::mse {

#ifdef HV_RC4_LIBCRYPTO

Rc4Cipher::Rc4Cipher(std::span<const std::uint8_t> key) {
  if (key.empty() || key.size() > 256) throw std::invalid_argument("RC4 key must be 1 to 256 bytes");
  RC4_set_key(&key_, static_cast<int>(key.size()), key.data());
}

void Rc4Cipher::apply(std::span<std::uint8_t> data) {
  if (!data.empty()) RC4(&key_, data.size(), data.data(), data.data());
}

#else

Rc4Cipher::Rc4Cipher(std::span<const std::uint8_t> key) {
  if (key.empty() || key.size() > 256) throw std::invalid_argument("RC4 key must be 1 to 256 bytes");
  for (std::uint32_t n = 0; n < 256; ++n) s_[n] = n;
  std::uint32_t j = 0;
  for (std::size_t n = 0; n < 256; ++n) {
    j = (j + s_[n] + key[n % key.size()]) & 0xff;
    std::swap(s_[n], s_[j]);
  }
}

void Rc4Cipher::apply(std::span<std::uint8_t> data) {
  // Indices in locals so the compiler keeps them in registers; the state is
  // held in 32-bit cells, which avoids byte-register merges and runs about a
  // quarter faster than byte cells.
  std::uint32_t i = i_, j = j_;
  for (std::uint8_t& byte : data) {
    i = (i + 1) & 0xff;
    const std::uint32_t si = s_[i];
    j = (j + si) & 0xff;
    const std::uint32_t sj = s_[j];
    s_[i] = sj;
    s_[j] = si;
    byte ^= static_cast<std::uint8_t>(s_[(si + sj) & 0xff]);
  }
  i_ = i;
  j_ = j;
}

#endif

void Rc4Cipher::discard(std::size_t count) {
  std::uint8_t scratch[256];
  while (count > 0) {
    const std::size_t n = count < sizeof scratch ? count : sizeof scratch;
    apply(std::span<std::uint8_t>(scratch, n));
    count -= n;
  }
}

}  // namespace hv::mse
