#pragma once
// Signing keys and signatures made with OpenSSL for tests of the updater and
// the announcements: raw Ed25519, and the two-part key and signature files
// the updater reads.
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace hv::test {

inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  out.resize(std::size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                         reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()))));
  return out;
}

class SigningKey {
 public:
  explicit SigningKey(char id_byte = 'k') : id_(8, id_byte) {
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &k);
    EVP_PKEY_CTX_free(ctx);
    key_.reset(k);
  }
  // The key of a known 32-byte private seed.
  SigningKey(const std::string& seed, char id_byte) : id_(8, id_byte) {
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  }
  // 64 raw signature bytes over `msg`.
  std::string sign(const std::string& msg) const {
    std::string sig(64, '\0');
    std::size_t len = 64;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  std::string public_raw() const {
    std::string pk(32, '\0');
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(pk.data()), &len);
    return pk;
  }
  // The updater's key setting: Base64 of the two-line key file.
  std::string key_setting() const {
    return base64("untrusted comment: release key\n" + base64("Ed" + id_ + public_raw()) + "\n");
  }
  // The updater's signature: Base64 of the four-line signature file. "ED"
  // signs the BLAKE2b-512 digest of the data, "Ed" the data itself.
  std::string signature_setting(const std::string& data, bool prehashed = true,
                                const std::string& trusted = "timestamp:1700000000\tfile:payload.zip") const {
    std::string msg = data;
    if (prehashed) {
      std::string d(64, '\0');
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(d.data()), &n, EVP_blake2b512(), nullptr);
      msg = d;
    }
    std::string sig = sign(msg);
    return base64("untrusted comment: signature\n" + base64(std::string(prehashed ? "ED" : "Ed") + id_ + sig) +
                  "\ntrusted comment: " + trusted + "\n" + base64(sign(sig + trusted)) + "\n");
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::string id_;
};

}  // namespace hv::test
