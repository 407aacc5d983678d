#pragma once
// The two sides of the encryption handshake over any Asio async stream
// (tcp::socket, a local socket, a proxy stream). Both read through a buffer;
// whatever arrives past the handshake is returned, decrypted, for the
// connection's reader (EncryptedReader or PrefixedReader, stream.h).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/async/spawn.h"
#include "engine/errors/engine_error.h"
#include "engine/errors/log.h"
#include "engine/mse/io.h"
#include "engine/mse/mse.h"

namespace hv::mse {

struct MseOutgoingResult {
  enum class Kind { Established, PlaintextAnswer };
  Kind kind = Kind::PlaintextAnswer;
  // Established: the ciphers in their current positions and the bytes read
  // past PadD, decrypted (the start of the peer's BitTorrent handshake).
  std::optional<MseCiphers> ciphers;
  std::vector<std::uint8_t> read_ahead;
};

inline constexpr std::chrono::seconds kSniffWindow{2};

// The initiator. `handshake` is our 68-byte BitTorrent handshake; it travels
// inside the exchange. The caller bounds the whole call with its own deadline.
template <class Stream>
boost::asio::awaitable<MseOutgoingResult> mse_handshake_outgoing(Stream& stream, InfoHash info_hash,
                                                                  Handshake handshake, RandomSource& rng) {
  namespace asio = boost::asio;
  const MseKeyPair keys = mse_generate_keypair(rng);
  {
    std::vector<std::uint8_t> opening(keys.public_key.begin(), keys.public_key.end());
    const auto pad_a = mse_random_pad(rng);
    opening.insert(opening.end(), pad_a.begin(), pad_a.end());
    co_await detail::write_all(stream, opening);
  }
  hv::engine::log::trace("mse", "sent MSE Ya + PadA, probing responder");

  detail::HandshakeReader<Stream> in(stream);
  const auto deadline = std::chrono::steady_clock::now() + kSniffWindow;
  while (in.size() < kPlaintextPrefixLength) {
    if (!co_await in.fill_until(deadline)) break;
  }
  if (in.size() >= kPlaintextPrefixLength && std::equal(plaintext_prefix().begin(), plaintext_prefix().end(), in.view().begin())) {
    hv::engine::log::debug("mse", "peer answered with plaintext BT handshake within sniff window, falling back to plaintext redial");
    co_return MseOutgoingResult{};
  }

  if (auto ec = co_await in.ensure(kPublicKeyLength)) throw io_error("disconnected waiting for MSE responder public key", ec);
  PublicKey yb;
  std::copy_n(in.view().begin(), kPublicKeyLength, yb.begin());
  in.consume(kPublicKeyLength);
  const auto secret = mse_shared_secret(keys, yb);
  if (!secret) throw Error("MSE degenerate remote DH key");
  MseCiphers ciphers = mse_derive_ciphers(*secret, info_hash, true);

  {
    const Digest req1 = req1_hash(*secret);
    const Digest req23 = skey_obfuscated(info_hash, *secret);
    const auto pad_c = mse_random_pad(rng);
    const auto block = initiator_encrypted_block(ciphers.encryptor, pad_c, handshake);
    std::vector<std::uint8_t> out(req1.begin(), req1.end());
    out.insert(out.end(), req23.begin(), req23.end());
    out.insert(out.end(), block.begin(), block.end());
    co_await detail::write_all(stream, out);
  }

  // PadB is skipped unread: the responder's encrypted VC marks its end.
  const auto vc = expected_encrypted_vc(ciphers.decryption_key);
  for (;;) {
    if (auto at = find_within(in.view(), vc, kVcSearchWindow)) {
      in.consume(*at);
      break;
    }
    if (in.size() >= kVcSearchWindow) {
      hv::engine::log::warn("mse", "MSE verification constant not found within PadB, aborting handshake");
      throw Error("MSE verification constant not found within PadB");
    }
    if (auto ec = co_await in.fill()) throw io_error(ec);
  }
  std::array<std::uint8_t, kVcLength> vc_plain;
  co_await in.read_exact_decrypt(ciphers.decryptor, vc_plain);
  if (std::any_of(vc_plain.begin(), vc_plain.end(), [](std::uint8_t b) { return b != 0; })) {
    hv::engine::log::warn("mse", "MSE invalid verification constant after PadB, aborting handshake");
    throw Error("MSE invalid verification constant");
  }
  std::array<std::uint8_t, 4> select;
  co_await in.read_exact_decrypt(ciphers.decryptor, select);
  if (read_be32(select.data()) != kCryptoRc4) {
    hv::engine::log::warn("mse", "MSE responder did not select RC4, aborting handshake");
    throw Error("MSE responder did not select RC4");
  }
  std::array<std::uint8_t, 2> len;
  co_await in.read_exact_decrypt(ciphers.decryptor, len);
  const std::size_t pad_d = read_be16(len.data());
  if (pad_d > kMaxPad) throw Error("MSE PadD exceeds " + std::to_string(kMaxPad) + " bytes");
  co_await in.skip_decrypt(ciphers.decryptor, pad_d);

  MseOutgoingResult result;
  result.kind = MseOutgoingResult::Kind::Established;
  result.read_ahead = in.take_rest();
  ciphers.decryptor.apply(result.read_ahead);
  result.ciphers.emplace(std::move(ciphers));
  hv::engine::log::trace("mse", "MSE outgoing handshake complete, RC4 established");
  co_return result;
}

// What the responder side made of an accepted connection.
struct IncomingHandshake {
  bool encrypted = false;
  // The peer's 68 handshake bytes, not yet decoded.
  Handshake handshake{};
  // Encrypted: the torrent SKEY named (the handshake's info hash matches it)
  // and the responder's ciphers in their current positions.
  std::optional<InfoHash> skey;
  std::optional<MseCiphers> ciphers;
  // Bytes read past the handshake, decrypted when encrypted.
  std::vector<std::uint8_t> read_ahead;
};

namespace detail {

// The responder's exchange once the first sniffed bytes showed no plaintext
// prefix; those bytes are the start of Ya and still in `in`.
template <class Stream>
boost::asio::awaitable<IncomingHandshake> mse_respond(Stream& stream, HandshakeReader<Stream>& in, const SkeyTable& table,
                                                      RandomSource& rng) {
  if (auto ec = co_await in.ensure(kPublicKeyLength)) throw io_error(ec);
  PublicKey ya;
  std::copy_n(in.view().begin(), kPublicKeyLength, ya.begin());
  in.consume(kPublicKeyLength);

  const MseKeyPair keys = mse_generate_keypair(rng);
  const auto secret = mse_shared_secret(keys, ya);
  if (!secret) throw Error("MSE degenerate remote DH key");
  {
    std::vector<std::uint8_t> out(keys.public_key.begin(), keys.public_key.end());
    const auto pad_b = mse_random_pad(rng);
    out.insert(out.end(), pad_b.begin(), pad_b.end());
    co_await write_all(stream, out);
  }

  const Digest req1 = req1_hash(*secret);
  for (;;) {
    if (auto at = find_within(in.view(), req1, kReq1SearchWindow)) {
      in.consume(*at + req1.size());
      break;
    }
    if (in.size() >= kReq1SearchWindow) throw Error("MSE pattern not found within " + std::to_string(kMaxPad) + " pad bytes");
    if (auto ec = co_await in.fill()) throw io_error("disconnected while scanning MSE handshake", ec);
  }

  Digest req2;
  co_await in.read_exact(req2);
  const Digest req3 = req3_hash(*secret);
  for (std::size_t n = 0; n < req2.size(); ++n) req2[n] ^= req3[n];
  const InfoHash* found = table.find(req2);
  if (!found) throw Error("MSE unknown info hash in SKEY");
  const InfoHash skey = *found;

  MseCiphers ciphers = mse_derive_ciphers(*secret, skey, false);
  std::array<std::uint8_t, kVcLength> vc;
  co_await in.read_exact_decrypt(ciphers.decryptor, vc);
  if (std::any_of(vc.begin(), vc.end(), [](std::uint8_t b) { return b != 0; })) {
    hv::engine::log::warn("mse", "MSE invalid verification constant, aborting handshake");
    throw Error("MSE invalid verification constant");
  }
  std::array<std::uint8_t, 4> provide;
  co_await in.read_exact_decrypt(ciphers.decryptor, provide);
  if (!(read_be32(provide.data()) & kCryptoRc4)) throw Error("MSE peer does not offer RC4");
  std::array<std::uint8_t, 2> len;
  co_await in.read_exact_decrypt(ciphers.decryptor, len);
  const std::size_t pad_c = read_be16(len.data());
  if (pad_c > kMaxPad) throw Error("MSE PadC exceeds " + std::to_string(kMaxPad) + " bytes");
  co_await in.skip_decrypt(ciphers.decryptor, pad_c);
  co_await in.read_exact_decrypt(ciphers.decryptor, len);
  const std::size_t ia_len = read_be16(len.data());
  if (ia_len > kHandshakeLength) throw Error("MSE IA length exceeds " + std::to_string(kHandshakeLength) + " bytes");

  IncomingHandshake result;
  co_await in.read_exact_decrypt(ciphers.decryptor, std::span<std::uint8_t>(result.handshake.data(), ia_len));
  {
    const auto pad_d = mse_random_pad(rng);
    co_await write_all(stream, responder_encrypted_block(ciphers.encryptor, pad_d));
  }
  co_await in.read_exact_decrypt(ciphers.decryptor,
                                 std::span<std::uint8_t>(result.handshake.data() + ia_len, kHandshakeLength - ia_len));
  hv::engine::log::trace("mse", "MSE incoming handshake complete, RC4 established");

  // The info hash sits after the length byte, the protocol name and the
  // reserved bytes.
  if (!std::equal(skey.begin(), skey.end(), result.handshake.begin() + 28))
    throw Error("MSE handshake info hash does not match SKEY");
  result.encrypted = true;
  result.skey = skey;
  result.read_ahead = in.take_rest();
  ciphers.decryptor.apply(result.read_ahead);
  result.ciphers.emplace(std::move(ciphers));
  co_return result;
}

template <class Stream>
boost::asio::awaitable<IncomingHandshake> sniff_and_respond(Stream& stream, MsePolicy policy, const SkeyTable& table,
                                                            RandomSource& rng, std::string peer) {
  HandshakeReader<Stream> in(stream);
  const auto prefix = plaintext_prefix();
  // Twenty bytes decide: the first nineteen are compared, the twentieth only
  // has to arrive.
  for (;;) {
    const auto held = in.view();
    const std::size_t compared = std::min<std::size_t>(held.size(), kPlaintextPrefixLength - 1);
    if (!std::equal(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(compared), prefix.begin())) {
      hv::engine::log::debug("mse", "peer did not send plaintext prefix, attempting MSE handshake");
      co_return co_await mse_respond(stream, in, table, rng);
    }
    if (held.size() >= kPlaintextPrefixLength) break;
    if (auto ec = co_await in.fill()) throw io_error(ec);
  }
  hv::engine::log::debug("mse", "peer sent plaintext BT handshake, using plaintext path");
  if (policy == MsePolicy::Forced) {
    hv::engine::log::warn("mse", "MSE forced, rejecting plaintext connection", {{"addr", peer}});
    throw Error("MSE is forced, rejecting plaintext connection from " + peer);
  }
  if (auto ec = co_await in.ensure(kHandshakeLength)) throw io_error("error reading fragmented plaintext handshake", ec);
  IncomingHandshake result;
  std::copy_n(in.view().begin(), kHandshakeLength, result.handshake.begin());
  in.consume(kHandshakeLength);
  result.read_ahead = in.take_rest();
  co_return result;
}

template <class Stream>
boost::asio::awaitable<IncomingHandshake> read_plain_handshake(Stream& stream) {
  HandshakeReader<Stream> in(stream);
  if (auto ec = co_await in.ensure(kHandshakeLength)) throw io_error("error reading handshake", ec);
  IncomingHandshake result;
  std::copy_n(in.view().begin(), kHandshakeLength, result.handshake.begin());
  in.consume(kHandshakeLength);
  result.read_ahead = in.take_rest();
  co_return result;
}

}  // namespace detail

// The handshake of an accepted connection under `policy`: plaintext only
// (Disabled), or sniffed and answered as responder when the peer encrypts.
// `io_timeout` bounds the whole exchange. `peer` names the address in
// messages. Decoding the 68 handshake bytes is left to the caller.
template <class Stream>
boost::asio::awaitable<IncomingHandshake> mse_handshake_incoming(Stream& stream, MsePolicy policy, const SkeyTable& table,
                                                                  std::chrono::steady_clock::duration io_timeout,
                                                                  RandomSource& rng, std::string peer) {
  if (policy == MsePolicy::Disabled) {
    auto r = co_await hv::engine::with_timeout(io_timeout, detail::read_plain_handshake(stream));
    if (!r) throw Error("error reading handshake", hv::engine::EngineError::timeout("reading").clone());
    co_return std::move(*r);
  }
  auto r = co_await hv::engine::with_timeout(io_timeout, detail::sniff_and_respond(stream, policy, table, rng, std::move(peer)));
  if (!r) throw Error("MSE incoming handshake timed out");
  co_return std::move(*r);
}

}  // namespace hv::mse
