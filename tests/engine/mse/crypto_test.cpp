// Cipher, key agreement and key derivation.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>
#include <vector>

#include "engine/mse/dh768.h"
#include "engine/mse/mse.h"
#include "engine/mse/rc4.h"

namespace hv::mse {
namespace {

// Takes two digits at a time, so "0102" gives the bytes 1 and 2. An odd last digit is dropped, and
// a pair that doesn't start with a hex digit makes std::stoi throw.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t n = 0; n + 1 < hex.size(); n += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(n, 2)), nullptr, 16)));
  return out;
}

TEST(Rc4, PublishedVectors) {
  struct Case {
    std::vector<std::uint8_t> key;
    // Keystream bytes thrown away before the plaintext is processed.
    std::size_t offset;
    std::vector<std::uint8_t> plain;
    std::string cipher_hex;
  };
  const auto b = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // RC4 XORs its keystream into the data, so sixteen zero bytes of plaintext come out as the
  // keystream itself.
  const std::vector<Case> cases = {
      {b("Key"), 0, b("Plaintext"), "bbf316e8d940af0ad3"},
      {b("Wiki"), 0, b("pedia"), "1021bf0420"},
      {b("Secret"), 0, b("Attack at dawn"), "4543cb48deea40ac797757fb1333"},
      // Keystream of a 40-bit key at offsets 0, 16 and 1024.
      {unhex("0102030405"), 0, std::vector<std::uint8_t>(16), "b2396305f03dc027ccc3524a0a1118a8"},
      {unhex("0102030405"), 16, std::vector<std::uint8_t>(16), "6982944f18fc82d589c403a47a0d0919"},
      {unhex("0102030405"), 1024, std::vector<std::uint8_t>(16), "30abbcc7c20b01609f23ee2d5f6bb7df"},
  };
  for (const Case& c : cases) {
    Rc4Cipher rc4(c.key);
    rc4.discard(c.offset);
    std::vector<std::uint8_t> data = c.plain;
    rc4.apply(data);
    EXPECT_EQ(data, unhex(c.cipher_hex)) << c.cipher_hex;
  }
}

// Against OpenSSL's own RC4 (legacy provider) over a long stream in uneven
// pieces, with the 20-byte keys the handshake uses.
TEST(Rc4, MatchesOpenSslLegacyProvider) {
  // A library context of its own, so the process default stays untouched.
  OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(libctx, "legacy");
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(libctx, "default");
  if (!legacy) GTEST_SKIP() << "legacy provider not available";
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(libctx, "RC4", nullptr);
  ASSERT_NE(cipher, nullptr);
  std::vector<std::uint8_t> key(20);
  // Wraps modulo 256: the key starts 11, 48, 85, and byte 7 is 270 - 256 = 14.
  for (std::size_t n = 0; n < key.size(); ++n) key[n] = static_cast<std::uint8_t>(n * 37 + 11);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr), 1);
  // RC4 takes 16-byte keys by default, so the length has to be set after the cipher is chosen and
  // before the key is given. That is why there are two init calls, the first without a key.
  ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, 20), 1);
  ASSERT_EQ(EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr), 1);
  std::vector<std::uint8_t> plain(100000);
  // Mixing in the higher bits keeps the pattern from repeating every 256 bytes: byte 0 is 0, but
  // byte 256 is 1.
  for (std::size_t n = 0; n < plain.size(); ++n) plain[n] = static_cast<std::uint8_t>(n ^ (n >> 8));
  std::vector<std::uint8_t> theirs(plain.size());
  int len = 0;
  ASSERT_EQ(EVP_EncryptUpdate(ctx, theirs.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  OSSL_PROVIDER_unload(legacy);
  if (deflt) OSSL_PROVIDER_unload(deflt);
  OSSL_LIB_CTX_free(libctx);

  Rc4Cipher ours(key);
  std::vector<std::uint8_t> data = plain;
  // Piece sizes run 1, 4, 13, 40, 121, 364, 93 and so on, never above 1000, which checks that the
  // cipher keeps its position between calls. The last piece is cut to what remains.
  for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 1000 + 1)
    ours.apply(std::span<std::uint8_t>(data).subspan(at, std::min(step, data.size() - at)));
  EXPECT_EQ(data, theirs);
}

// Replays fixed bytes, then zeros.
class ScriptedRandom final : public RandomSource {
 public:
  // The read position carries over from one fill to the next, so successive key draws consume
  // successive parts of the script.
  explicit ScriptedRandom(std::vector<std::uint8_t> script) : script_(std::move(script)) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = at_ < script_.size() ? script_[at_++] : 0;
  }

 private:
  std::vector<std::uint8_t> script_;
  std::size_t at_ = 0;
};

// Right-aligns the bytes in a zeroed key, the low byte last: {0x04, 0x00} becomes 1024. The tail
// must not be longer than the key.
PublicKey key_from(const std::vector<std::uint8_t>& big_endian_tail) {
  PublicKey k{};
  std::copy(big_endian_tail.begin(), big_endian_tail.end(), k.end() - static_cast<std::ptrdiff_t>(big_endian_tail.size()));
  return k;
}

// Adds a small signed number to the big-endian prime, from the last byte upwards until no carry is
// left. A byte of 0xff plus 1 is stored as 0 and carries 1; a byte of 0 minus 1 is stored as 0xff
// and borrows 1. The carry is at most one either way, so delta must stay within -256 to 256.
PublicKey prime_plus(int delta) {
  PublicKey k = dh_prime();
  int carry = delta;
  for (std::size_t n = k.size(); n-- > 0 && carry != 0;) {
    int v = k[n] + carry;
    carry = v < 0 ? -1 : v > 255 ? 1 : 0;
    k[n] = static_cast<std::uint8_t>(v & 0xff);
  }
  return k;
}

TEST(Dh768, KeysAreExactPowersAndAllZeroPrivateKeysAreRedrawn) {
  // First draw all zero (refused), then 0...01 and 0...0a.
  std::vector<std::uint8_t> script(20, 0);
  script.resize(40, 0);
  // Each private key takes 20 bytes, big-endian, so index 39 is the lowest byte of the second draw
  // and index 59 that of the third.
  script[39] = 1;
  script.resize(60, 0);
  script[59] = 10;
  ScriptedRandom rng(script);
  const MseKeyPair one = mse_generate_keypair(rng);
  EXPECT_EQ(one.private_key.back(), 1);
  // The generator is 2, so private key 1 gives 2^1 = 2 and private key 10 gives 1024.
  EXPECT_EQ(one.public_key, key_from({2}));
  const MseKeyPair ten = mse_generate_keypair(rng);
  EXPECT_EQ(ten.public_key, key_from({0x04, 0x00}));  // 2^10
  // (2^10)^1 = 2^10
  EXPECT_EQ(mse_shared_secret(one, ten.public_key), ten.public_key);
}

TEST(Dh768, BothSidesAgreeAndDegenerateKeysAreRefused) {
  SeededRandom rng(7);
  const MseKeyPair a = mse_generate_keypair(rng), b = mse_generate_keypair(rng);
  const auto sab = mse_shared_secret(a, b.public_key), sba = mse_shared_secret(b, a.public_key);
  ASSERT_TRUE(sab && sba);
  EXPECT_EQ(*sab, *sba);

  PublicKey all_ones;
  all_ones.fill(0xff);
  // Accepted keys run from 2 to P-2. The values 0, 1 and P-1 would give a secret that is known in
  // advance: powers of 1 stay 1, and powers of P-1 are only ever 1 or P-1. P and above are not
  // reduced first, so P+1 is refused as out of range.
  const struct {
    const char* name;
    PublicKey key;
    bool accepted;
  } cases[] = {
      {"0", key_from({0}), false},          {"1", key_from({1}), false},
      {"2", key_from({2}), true},           {"P-2", prime_plus(-2), true},
      {"P-1", prime_plus(-1), false},       {"P", dh_prime(), false},
      {"P+1", prime_plus(1), false},        {"2^768-1", all_ones, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mse_shared_secret(a, c.key).has_value(), c.accepted) << c.name;
}

TEST(KeyDerivation, EachSideDecryptsWhatTheOtherEncrypts) {
  SharedSecret s;
  for (std::size_t n = 0; n < s.size(); ++n) s[n] = static_cast<std::uint8_t>(n);
  InfoHash skey;
  skey.fill(0xab);
  // The flag tells the two ends apart: one side's encryptor must share its key with the other
  // side's decryptor. Both also have to process the same number of bytes to stay in step.
  MseCiphers a = mse_derive_ciphers(s, skey, true), b = mse_derive_ciphers(s, skey, false);
  std::vector<std::uint8_t> msg(300, 0x5a), copy = msg;
  a.encryptor.apply(copy);
  EXPECT_NE(copy, msg);
  b.decryptor.apply(copy);
  EXPECT_EQ(copy, msg);
  // The reverse direction has its own key and stream position, so the 300 bytes already sent the
  // other way don't affect it.
  b.encryptor.apply(copy);
  a.decryptor.apply(copy);
  EXPECT_EQ(copy, msg);

  // keyA = SHA1("keyA" S SKEY), 1024 bytes dropped; the responder's VC as
  // the initiator predicts it.
  const Digest key_a = sha1({as_bytes("keyA"), s, skey});
  Rc4Cipher manual(key_a);
  manual.discard(1024);
  std::vector<std::uint8_t> x(8, 0), y(8, 0);
  manual.apply(x);
  // Derived afresh because the encryptor of `a` has already moved 300 bytes along its keystream.
  mse_derive_ciphers(s, skey, true).encryptor.apply(y);
  EXPECT_EQ(x, y);
  const auto vc = expected_encrypted_vc(a.decryption_key);
  std::array<std::uint8_t, 8> zeros{};
  // The VC is eight zero bytes, so its encrypted form is the first eight keystream bytes after the
  // drop. This too needs an unused cipher.
  mse_derive_ciphers(s, skey, false).encryptor.apply(zeros);
  EXPECT_EQ(vc, zeros);
}

TEST(KeyDerivation, Sha1KnownAnswerAndPads) {
  // Hashing the parts "ab" and "c" must equal hashing "abc", whose digest is expected below.
  const Digest d = sha1({as_bytes("ab"), as_bytes("c")});
  EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.end()), unhex("a9993e364706816aba3e25717850c26c9cd0d89d"));
  SeededRandom rng(1);
  bool saw_short = false, saw_long = false;
  for (int n = 0; n < 2000; ++n) {
    // The limit is inclusive: lengths 0 and 3 must both turn up within the 2000 draws.
    const auto pad = mse_random_pad(rng, 3);
    ASSERT_LE(pad.size(), 3u);
    saw_short |= pad.empty();
    saw_long |= pad.size() == 3;
  }
  EXPECT_TRUE(saw_short && saw_long);
}

TEST(FindWithin, PatternMustEndInsideTheWindow) {
  const std::vector<std::uint8_t> pat = {7, 7};
  const struct {
    std::vector<std::uint8_t> data;
    std::size_t window;
    std::optional<std::size_t> at;
  } cases[] = {
      {{7, 7}, 2, 0},       {{1, 7, 7}, 3, 1},       {{1, 7, 7}, 2, std::nullopt},
      {{7}, 5, std::nullopt}, {{1, 7, 1, 7, 7}, 5, 3}, {{7, 7, 7}, 3, 0},
  };
  // A match at 1 of a two-byte pattern ends at 3, so {1, 7, 7} is found with window 3 but not with
  // 2. The window may exceed the data, and the earliest match wins.
  for (const auto& c : cases) EXPECT_EQ(find_within(c.data, pat, c.window), c.at);
}

}  // namespace
}  // namespace hv::mse
