/*
 * Builds and checks the byte strings of the encryption handshake without doing any I/O. The shared
 * secret and the torrent's info hash are hashed under different text labels, which yields one key
 * per direction, a marker to search for and a masked torrent identifier. The block builders lay
 * their fields out in the clear, then run them through the caller's cipher, which moves its
 * keystream on, so blocks must be built in the order they are sent.
 */
#include "engine/mse/mse.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <memory>


namespace hv::mse {
namespace {

constexpr std::uint8_t kPrefix[kPlaintextPrefixLength] = {0x13, 'B', 'i', 't', 'T', 'o', 'r', 'r', 'e', 'n',
                                                          't',  ' ', 'p', 'r', 'o', 't', 'o', 'c', 'o', 'l'};

class WriteZeroCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "hv.mse"; }
  std::string message(int) const override { return "write zero"; }
};

// High byte first: 300 becomes 0x01 0x2C. Only the low 16 bits of v are written.
void put_be16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::span<const std::uint8_t, kPlaintextPrefixLength> plaintext_prefix() { return std::span(kPrefix); }

boost::system::error_code write_zero_error() {
  // An error_code keeps a pointer to its category, so the category has to outlive every code made
  // from it.
  static const WriteZeroCategory category;
  return boost::system::error_code(1, category);
}

std::string io_error_text(boost::system::error_code ec) {
  if (ec == boost::asio::error::eof) return "early eof";
  return ec.message();
}

hv::engine::IoError io_error(boost::system::error_code ec) { return hv::engine::IoError(ec, io_error_text(ec)); }

Error io_error(const std::string& message, boost::system::error_code ec) {
  return Error(message, io_error(ec).clone());
}

Digest sha1(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Digest out{};
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1;
  // After a failed step, or with a null context, ok stays false and the remaining calls are
  // skipped.
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
  if (!ok) throw std::runtime_error("SHA-1 failed");
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Rc4Cipher mse_cipher(std::span<const std::uint8_t, 20> key) {
  Rc4Cipher c(key);
  c.discard(kDroppedKeystream);
  return c;
}

MseCiphers mse_derive_ciphers(const SharedSecret& s, const InfoHash& skey, bool initiator) {
  const Digest key_a = sha1({as_bytes("keyA"), s, skey});
  const Digest key_b = sha1({as_bytes("keyB"), s, skey});
  // The roles mirror each other: what the initiator encrypts with key_a, the responder decrypts
  // with key_a.
  const Digest& enc = initiator ? key_a : key_b;
  const Digest& dec = initiator ? key_b : key_a;
  // The raw key is kept as well because expected_encrypted_vc starts a second cipher from it.
  return MseCiphers{mse_cipher(enc), mse_cipher(dec), dec};
}

std::vector<std::uint8_t> mse_random_pad(RandomSource& rng, std::size_t longest) {
  std::vector<std::uint8_t> pad(rng.uniform(static_cast<std::uint32_t>(longest)));
  rng.fill(pad);
  return pad;
}

Digest req1_hash(const SharedSecret& s) { return sha1({as_bytes("req1"), s}); }
Digest req2_hash(const InfoHash& skey) { return sha1({as_bytes("req2"), skey}); }
Digest req3_hash(const SharedSecret& s) { return sha1({as_bytes("req3"), s}); }

Digest skey_obfuscated(const InfoHash& skey, const SharedSecret& s) {
  Digest a = req2_hash(skey);
  const Digest b = req3_hash(s);
  // The responder XORs the same req3 hash in again, which leaves the req2 hash it looks up in
  // SkeyTable.
  for (std::size_t n = 0; n < a.size(); ++n) a[n] ^= b[n];
  return a;
}

SkeyTable SkeyTable::build(std::span<const InfoHash> info_hashes) {
  SkeyTable t;
  t.entries_.reserve(info_hashes.size());
  // Hashing here once means a lookup only compares digests.
  for (const InfoHash& ih : info_hashes) t.entries_.push_back(Entry{req2_hash(ih), ih});
  return t;
}

// The result points into entries_, so it must not be used after the table is gone.
const InfoHash* SkeyTable::find(const Digest& req2) const {
  for (const Entry& e : entries_)
    if (e.req2 == req2) return &e.info_hash;
  return nullptr;
}

std::optional<std::size_t> find_within(std::span<const std::uint8_t> data, std::span<const std::uint8_t> pattern,
                                       std::size_t window) {
  // The whole pattern has to fit in the window: with 520 bytes and an 8-byte pattern, the last
  // accepted start is 512, the longest pad.
  const std::size_t limit = std::min(data.size(), window);
  if (pattern.empty() || limit < pattern.size()) return std::nullopt;
  auto end = data.begin() + static_cast<std::ptrdiff_t>(limit);
  auto it = std::search(data.begin(), end, pattern.begin(), pattern.end());
  if (it == end) return std::nullopt;
  return static_cast<std::size_t>(it - data.begin());
}

std::uint16_t read_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t read_be32(const std::uint8_t* p) {
  // Widening before the shift keeps a first byte of 0x80 or more out of the sign bit of an int.
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::vector<std::uint8_t> initiator_encrypted_block(Rc4Cipher& encryptor, std::span<const std::uint8_t> pad_c,
                                                    std::span<const std::uint8_t> ia) {
  std::vector<std::uint8_t> out(kVcLength, 0);
  out.reserve(kVcLength + 4 + 2 + pad_c.size() + 2 + ia.size());
  out.insert(out.end(), {0, 0, 0, static_cast<std::uint8_t>(kCryptoRc4)});
  put_be16(out, pad_c.size());
  out.insert(out.end(), pad_c.begin(), pad_c.end());
  put_be16(out, ia.size());
  out.insert(out.end(), ia.begin(), ia.end());
  // One pass over the whole block leaves the encryptor exactly where the next bytes to this peer
  // must continue.
  encryptor.apply(out);
  return out;
}

std::vector<std::uint8_t> responder_encrypted_block(Rc4Cipher& encryptor, std::span<const std::uint8_t> pad_d) {
  std::vector<std::uint8_t> out(kVcLength, 0);
  out.reserve(kVcLength + 4 + 2 + pad_d.size());
  out.insert(out.end(), {0, 0, 0, static_cast<std::uint8_t>(kCryptoRc4)});
  put_be16(out, pad_d.size());
  out.insert(out.end(), pad_d.begin(), pad_d.end());
  encryptor.apply(out);
  return out;
}

std::array<std::uint8_t, kVcLength> expected_encrypted_vc(const Digest& decryption_key) {
  std::array<std::uint8_t, kVcLength> vc{};
  // RC4 XORs, so encrypting zeros gives the bare keystream. A fresh cipher is used so that the
  // real decryptor stays at its start and can still decrypt the constant when it is read.
  mse_cipher(decryption_key).apply(vc);
  return vc;
}

}  // namespace hv::mse
