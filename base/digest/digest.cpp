/*
 * Computes SHA-256 through OpenSSL's EVP interface, with the context kept behind Ctx so that the
 * header needs no OpenSSL types.
 */
#include "base/digest/digest.h"

#include <openssl/evp.h>

namespace hv::digest {

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::add(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_->md, data, n); }

// Finalising ends the context's run, so neither add nor a second hex may follow.
std::string Sha256::hex() {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, d, &n);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first: byte 0xAF gives "a", then "f".
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 s;
  s.add(data.data(), data.size());
  return s.hex();
}

}  // namespace hv::digest
