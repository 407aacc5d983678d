#include "engine/meta/sha1.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace hv::engine {

namespace {
const EVP_MD* sha1_md() {
  // Fetched once: an implicit fetch on every init is measurable in the check.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (!md) throw std::runtime_error("SHA-1 is not available");
  return md;
}
}  // namespace

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  reset();
}

Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha1::reset() {
  if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha1_md(), nullptr) != 1)
    throw std::runtime_error("SHA-1 init failed");
}

void Sha1::update(const void* data, std::size_t len) {
  if (len) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len);
}

Sha1Digest Sha1::finish() {
  Sha1Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &n);
  return d;
}

Sha1Digest sha1(std::string_view data) {
  Sha1 h;
  h.update(data);
  return h.finish();
}

}  // namespace hv::engine
