#pragma once
// Peers that play one side of the exchange by hand, with knobs to break it
// in the ways the boundary tests need.
#include <optional>

#include "engine/mse/stream.h"
#include "tests/engine/mse/test_util.h"

namespace hv::mse::test {

inline PublicKey small_key(std::uint8_t v) {
  PublicKey k{};
  k.back() = v;
  return k;
}

inline PublicKey prime_minus(int d) {
  PublicKey k = dh_prime();
  k.back() = static_cast<std::uint8_t>(k.back() - d);  // the prime ends in 0x63
  return k;
}

// P - x for a key x < P.
inline PublicKey negate(const PublicKey& x) {
  PublicKey out{};
  const PublicKey& p = dh_prime();
  int borrow = 0;
  for (std::size_t n = p.size(); n-- > 0;) {
    int v = p[n] - x[n] - borrow;
    borrow = v < 0;
    out[n] = static_cast<std::uint8_t>(v + (borrow ? 256 : 0));
  }
  return out;
}

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed = 99) {
  std::vector<std::uint8_t> v(n);
  SeededRandom(seed).fill(v);
  return v;
}

struct ResponderScript {
  std::optional<PublicKey> yb;  // forged public key: 2 or P - 2 (secret known), or degenerate
  std::size_t pad_b = 10;
  std::uint32_t select = kCryptoRc4;
  std::size_t pad_d = 5;
  Handshake reply{};
  std::vector<std::uint8_t> after;  // sent encrypted right after the reply handshake
};

struct ResponderSaw {
  std::uint32_t provide = 0;
  std::vector<std::uint8_t> ia;
};

// Answers an initiator on `s`; returns what it received.
inline asio::awaitable<ResponderSaw> scripted_responder(Socket& s, ResponderScript sc, InfoHash skey) {
  detail::HandshakeReader<Socket> in(s);
  if (auto ec = co_await in.ensure(kPublicKeyLength)) throw io_error(ec);
  PublicKey ya;
  std::copy_n(in.view().begin(), kPublicKeyLength, ya.begin());
  in.consume(kPublicKeyLength);
  std::vector<SharedSecret> candidates;
  PublicKey yb;
  if (sc.yb) {
    yb = *sc.yb;
    if (yb == small_key(2)) candidates = {ya};  // 2^a = Ya
    else candidates = {ya, negate(ya)};         // (P-2)^a = ±Ya
  } else {
    SeededRandom rng(5);
    const MseKeyPair keys = mse_generate_keypair(rng);
    yb = keys.public_key;
    candidates = {*mse_shared_secret(keys, ya)};
  }
  std::vector<std::uint8_t> out(yb.begin(), yb.end());
  const auto pad_b = random_bytes(sc.pad_b);
  out.insert(out.end(), pad_b.begin(), pad_b.end());
  co_await write_bytes(s, out);

  std::optional<SharedSecret> secret;
  while (!secret) {
    for (const auto& c : candidates) {
      const Digest h = req1_hash(c);
      if (auto at = find_within(in.view(), h, kReq1SearchWindow)) {
        in.consume(*at + 20);
        secret = c;
        break;
      }
    }
    if (!secret) {
      if (auto ec = co_await in.fill()) throw io_error(ec);
    }
  }
  Digest req2;
  co_await in.read_exact(req2);
  MseCiphers c = mse_derive_ciphers(*secret, skey, false);
  std::array<std::uint8_t, 14> head;
  co_await in.read_exact_decrypt(c.decryptor, head);
  ResponderSaw saw;
  saw.provide = read_be32(head.data() + 8);
  co_await in.skip_decrypt(c.decryptor, read_be16(head.data() + 12));
  std::array<std::uint8_t, 2> len;
  co_await in.read_exact_decrypt(c.decryptor, len);
  saw.ia.resize(read_be16(len.data()));
  co_await in.read_exact_decrypt(c.decryptor, saw.ia);

  std::vector<std::uint8_t> reply(kVcLength, 0);
  for (int shift : {24, 16, 8, 0}) reply.push_back(static_cast<std::uint8_t>(sc.select >> shift));
  reply.push_back(static_cast<std::uint8_t>(sc.pad_d >> 8));
  reply.push_back(static_cast<std::uint8_t>(sc.pad_d));
  reply.resize(reply.size() + sc.pad_d, 0xee);
  reply.insert(reply.end(), sc.reply.begin(), sc.reply.end());
  reply.insert(reply.end(), sc.after.begin(), sc.after.end());
  c.encryptor.apply(reply);
  co_await write_bytes(s, reply);
  co_return saw;
}

struct InitiatorScript {
  std::optional<PublicKey> ya;  // forged: 2 (secret = Yb) or degenerate
  std::size_t pad_a = 7;
  std::uint32_t provide = kCryptoRc4;
  std::size_t pad_c = 3;
  std::size_t ia_len = 68;  // up to 69; the rest of the handshake follows the block
  InfoHash skey{};
  Handshake handshake{};
  bool bad_vc = false;
  std::vector<std::uint8_t> after;  // sent encrypted after the handshake
  std::uint64_t seed = 3;
};

// Opens the exchange as initiator on `s`, sending everything in one go, then
// reads the responder's reply and the handshake behind it.
inline asio::awaitable<Handshake> scripted_initiator(Socket& s, InitiatorScript sc) {
  SeededRandom rng(sc.seed);
  const MseKeyPair keys = mse_generate_keypair(rng);
  const PublicKey ya = sc.ya ? *sc.ya : keys.public_key;
  std::vector<std::uint8_t> out(ya.begin(), ya.end());
  const auto pad_a = random_bytes(sc.pad_a);
  out.insert(out.end(), pad_a.begin(), pad_a.end());
  co_await write_bytes(s, out);

  detail::HandshakeReader<Socket> in(s);
  if (auto ec = co_await in.ensure(kPublicKeyLength)) throw io_error(ec);
  PublicKey yb;
  std::copy_n(in.view().begin(), kPublicKeyLength, yb.begin());
  in.consume(kPublicKeyLength);
  const SharedSecret secret = sc.ya ? yb : *mse_shared_secret(keys, yb);
  MseCiphers c = mse_derive_ciphers(secret, sc.skey, true);

  const Digest req1 = req1_hash(secret), req23 = skey_obfuscated(sc.skey, secret);
  std::vector<std::uint8_t> block(kVcLength, 0);
  if (sc.bad_vc) block[3] = 1;
  for (int shift : {24, 16, 8, 0}) block.push_back(static_cast<std::uint8_t>(sc.provide >> shift));
  block.push_back(static_cast<std::uint8_t>(sc.pad_c >> 8));
  block.push_back(static_cast<std::uint8_t>(sc.pad_c));
  block.resize(block.size() + sc.pad_c, 0x11);
  block.push_back(static_cast<std::uint8_t>(sc.ia_len >> 8));
  block.push_back(static_cast<std::uint8_t>(sc.ia_len));
  std::vector<std::uint8_t> hs(sc.handshake.begin(), sc.handshake.end());
  hs.resize(std::max<std::size_t>(hs.size(), sc.ia_len), 0);
  block.insert(block.end(), hs.begin(), hs.end());
  block.insert(block.end(), sc.after.begin(), sc.after.end());
  c.encryptor.apply(block);
  out.assign(req1.begin(), req1.end());
  out.insert(out.end(), req23.begin(), req23.end());
  out.insert(out.end(), block.begin(), block.end());
  co_await write_bytes(s, out);

  const auto vc = expected_encrypted_vc(c.decryption_key);
  for (;;) {
    if (auto at = find_within(in.view(), vc, kVcSearchWindow)) {
      in.consume(*at);
      break;
    }
    if (auto ec = co_await in.fill()) throw io_error(ec);
  }
  std::array<std::uint8_t, 14> head;
  co_await in.read_exact_decrypt(c.decryptor, head);
  co_await in.skip_decrypt(c.decryptor, read_be16(head.data() + 12));
  Handshake reply;
  co_await in.read_exact_decrypt(c.decryptor, reply);
  co_return reply;
}

}  // namespace hv::mse::test
