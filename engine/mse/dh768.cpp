/*
 * Does the Diffie-Hellman key exchange with OpenSSL big numbers. Both public functions work in one
 * shared group, built on first use, and raise a base to the private key through mod_exp_to: the
 * base is 2 for the public key and the other side's key for the shared secret. Numbers leave as
 * fixed-width big-endian bytes. A failure in the library throws, while an unacceptable remote key
 * gives an empty result.
 */
#include "engine/mse/dh768.h"

#include <openssl/bn.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace hv::mse {
namespace {

constexpr char kPrimeHex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B"
    "302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";

// One deleter serves all three OpenSSL types by overload. Numbers are wiped as they are freed,
// since some hold private keys or shared secrets.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnFree>;

[[noreturn]] void fail() { throw std::runtime_error("big number arithmetic failed"); }

Bn bn_new() {
  Bn b(BN_new());
  if (!b) fail();
  return b;
}

// Shared, read-only after construction: the prime, P - 2 and its Montgomery form.
struct Group {
  Bn p, p_minus_2, two;
  std::unique_ptr<BN_MONT_CTX, BnFree> mont;
  PublicKey p_bytes{};

  Group() {
    BIGNUM* raw = nullptr;
    // With a null pointer BN_hex2bn allocates the number itself; p then takes ownership.
    if (BN_hex2bn(&raw, kPrimeHex) == 0) fail();
    p.reset(raw);
    p_minus_2 = bn_new();
    two = bn_new();
    if (!BN_copy(p_minus_2.get(), p.get()) || !BN_sub_word(p_minus_2.get(), 2) || !BN_set_word(two.get(), 2)) fail();
    BnCtx ctx(BN_CTX_new());
    mont.reset(BN_MONT_CTX_new());
    if (!ctx || !mont || !BN_MONT_CTX_set(mont.get(), p.get(), ctx.get())) fail();
    if (BN_bn2binpad(p.get(), p_bytes.data(), static_cast<int>(p_bytes.size())) < 0) fail();
  }
};

// Initialization of the static is thread-safe, and if the constructor throws, the next call tries
// again.
const Group& group() {
  static const Group g;
  return g;
}

void mod_exp_to(const BIGNUM* base, std::span<const std::uint8_t, kPrivateKeyLength> exponent, PublicKey& out) {
  const Group& g = group();
  // Scratch space is made per call, so concurrent calls share only the read-only group.
  BnCtx ctx(BN_CTX_new());
  if (!ctx) fail();
  Bn e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  Bn r = bn_new();
  if (!e) fail();
  // Marks the exponent as secret, so that the time taken does not depend on its bits.
  BN_set_flags(e.get(), BN_FLG_CONSTTIME);
  if (!BN_mod_exp_mont_consttime(r.get(), base, e.get(), g.p.get(), ctx.get(), g.mont.get())) fail();
  // Pads with leading zeros: a result that happens to be short still fills all 96 bytes, as both
  // sides must have the same bytes.
  if (BN_bn2binpad(r.get(), out.data(), static_cast<int>(out.size())) < 0) fail();
}

}  // namespace

const PublicKey& dh_prime() { return group().p_bytes; }

MseKeyPair mse_generate_keypair(RandomSource& rng) {
  MseKeyPair pair;
  do {
    // An exponent of zero would give the public key 1, which mse_shared_secret on the other side
    // turns down.
    rng.fill(pair.private_key);
  } while (std::all_of(pair.private_key.begin(), pair.private_key.end(), [](std::uint8_t b) { return b == 0; }));
  mod_exp_to(group().two.get(), pair.private_key, pair.public_key);
  return pair;
}

std::optional<SharedSecret> mse_shared_secret(const MseKeyPair& own, std::span<const std::uint8_t, kPublicKeyLength> remote) {
  const Group& g = group();
  Bn y(BN_bin2bn(remote.data(), static_cast<int>(remote.size()), nullptr));
  if (!y) fail();
  // 0, 1 and P - 1 have powers that are known without the private key, and values from P up are
  // not reduced. Both 2 and P - 2 are accepted.
  if (BN_cmp(y.get(), g.two.get()) < 0 || BN_cmp(y.get(), g.p_minus_2.get()) > 0) return std::nullopt;
  SharedSecret s;
  mod_exp_to(y.get(), own.private_key, s);
  return s;
}

}  // namespace hv::mse
