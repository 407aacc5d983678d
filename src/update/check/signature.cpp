/*
 * Decides whether a downloaded payload was signed by the holder of the configured key. The key and
 * the signature each arrive as Base64 of a whole text file, so each is decoded once to get its
 * lines and again on the line that holds the binary record. parse_public_key produces the key id
 * and key that verify_signature takes. verify_signature then makes two checks with that key, one
 * over the payload and one over the signature joined to its trusted comment, and both must pass.
 * No state is kept between calls.
 */
#include "src/update/check/signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "src/collections/lists.h"

namespace hv::updater {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The views point into `text`, so the decoded buffer must outlive them. Blank lines in between are
// kept, but a final line feed adds no empty last line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

bool base64(std::string_view text, Bytes& out) { return hv::collections::decode_base64(text, out); }

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig, const std::uint8_t* msg,
                    std::size_t len) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest in OpenSSL, so the digest type is null and the message goes
  // through the one-shot EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

bool blake2b512(std::string_view data, std::array<std::uint8_t, 64>& out) {
  unsigned int n = 0;
  return EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_blake2b512(), nullptr) == 1 && n == 64;
}

}  // namespace

hv::json::Result<PublicKey> parse_public_key(std::string_view setting) {
  Bytes file;
  if (!base64(setting, file)) return hv::json::Failure{"the public key is not Base64"};
  std::vector<std::string_view> lines = lines_of(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0)
    return hv::json::Failure{"the public key is not a key file"};
  Bytes raw;
  // 42 is 2 bytes of tag, 8 of key id and 32 of key. The exact size is what keeps the fixed
  // offsets of the two copies below within the buffer.
  if (!base64(lines[1], raw) || raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd')
    return hv::json::Failure{"the public key is not an Ed25519 key"};
  PublicKey k;
  std::copy(raw.begin() + 2, raw.begin() + 10, k.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), k.key.begin());
  return k;
}

std::string verify_signature(const PublicKey& key, std::string_view data, std::string_view setting) {
  Bytes file;
  if (!base64(setting, file)) return "the signature is not Base64";
  std::vector<std::string_view> lines = lines_of(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  constexpr std::string_view trusted = "trusted comment: ";
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(trusted, 0) != 0)
    return "the signature is not a signature file";
  Bytes sig, global;
  if (!base64(lines[1], sig) || sig.size() != 74 || sig[0] != 'E' || (sig[1] != 'd' && sig[1] != 'D'))
    return "the signature is not an Ed25519 signature";
  if (!base64(lines[3], global) || global.size() != 64) return "the signature's trusted comment is not signed";
  // A differing key id gets its own message before any signature is computed. A matching id proves
  // nothing by itself, so the checks below still decide.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig.begin() + 2))
    return "the signature was made with another key";
  bool ok;
  if (sig[1] == 'D') {
    std::array<std::uint8_t, 64> digest{};
    if (!blake2b512(data, digest)) return "the payload cannot be hashed";
    ok = ed25519_verify(key.key, sig.data() + 10, digest.data(), digest.size());
  } else {
    ok = ed25519_verify(key.key, sig.data() + 10, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  if (!ok) return "the signature does not match the payload";
  // The trusted comment is signed together with the signature.
  std::string_view comment = lines[2].substr(trusted.size());
  // The second message is the 64 raw signature bytes followed by the comment without its prefix or
  // line end, so a comment of 20 bytes makes 84 bytes to verify.
  Bytes signed_part(sig.begin() + 10, sig.end());
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (!ed25519_verify(key.key, global.data(), signed_part.data(), signed_part.size()))
    return "the signature's trusted comment does not verify";
  return {};
}

}  // namespace hv::updater
