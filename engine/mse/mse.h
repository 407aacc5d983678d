#pragma once
// Message Stream Encryption: constants, errors, key derivation and the pieces
// of the exchange that need no I/O. The handshakes over a stream are in
// handshake.h, the encrypted stream wrappers in stream.h.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <boost/system/error_code.hpp>
#include <vector>

#include "engine/errors/error.h"
#include "engine/mse/dh768.h"
#include "engine/mse/random.h"
#include "engine/mse/rc4.h"

namespace hv::mse {

enum class MsePolicy { Disabled, Preferred, Forced };

inline constexpr std::size_t kMaxPad = 512;
inline constexpr std::size_t kVcLength = 8;
inline constexpr std::uint32_t kCryptoPlaintext = 0x01;
inline constexpr std::uint32_t kCryptoRc4 = 0x02;
inline constexpr std::size_t kHandshakeLength = 68;  // one BitTorrent handshake, the IA limit
inline constexpr std::size_t kDroppedKeystream = 1024;
inline constexpr std::size_t kPlaintextPrefixLength = 20;
inline constexpr std::size_t kVcSearchWindow = kMaxPad + kVcLength;  // 520
inline constexpr std::size_t kReq1SearchWindow = kMaxPad + 20;       // 532

using Digest = std::array<std::uint8_t, 20>;
using InfoHash = std::array<std::uint8_t, 20>;
using Handshake = std::array<std::uint8_t, kHandshakeLength>;

// 0x13 "BitTorrent protocol"
std::span<const std::uint8_t, kPlaintextPrefixLength> plaintext_prefix();

// Handshake failures are engine errors: a message and, for I/O failures, the
// I/O error as its cause.
using Error = hv::engine::Error;

// The text of an I/O error as the handshake reports it: "early eof" for an
// end of stream, "write zero" for a write that accepts nothing.
std::string io_error_text(boost::system::error_code ec);
hv::engine::IoError io_error(boost::system::error_code ec);
// `message` with the I/O error as its cause.
Error io_error(const std::string& message, boost::system::error_code ec);
// The write-zero condition as an error code.
boost::system::error_code write_zero_error();

// SHA-1 over the concatenation of the parts.
Digest sha1(std::initializer_list<std::span<const std::uint8_t>> parts);
std::span<const std::uint8_t> as_bytes(std::string_view text);

struct MseCiphers {
  Rc4Cipher encryptor;
  Rc4Cipher decryptor;
  Digest decryption_key;
};

MseCiphers mse_derive_ciphers(const SharedSecret& s, const InfoHash& skey, bool initiator);
// An RC4 keyed with `key`, 1024 keystream bytes dropped.
Rc4Cipher mse_cipher(std::span<const std::uint8_t, 20> key);

// 0..longest random bytes, the length drawn uniformly.
std::vector<std::uint8_t> mse_random_pad(RandomSource& rng, std::size_t longest = kMaxPad);

Digest req1_hash(const SharedSecret& s);
Digest req2_hash(const InfoHash& skey);
Digest req3_hash(const SharedSecret& s);
// HASH("req2" ‖ SKEY) XOR HASH("req3" ‖ S)
Digest skey_obfuscated(const InfoHash& skey, const SharedSecret& s);

// The session's torrents as the responder looks them up: HASH("req2" ‖ info
// hash) beside each info hash, scanned front to back.
class SkeyTable {
 public:
  SkeyTable() = default;
  static SkeyTable build(std::span<const InfoHash> info_hashes);
  const InfoHash* find(const Digest& req2) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Digest req2;
    InfoHash info_hash;
  };
  std::vector<Entry> entries_;
};

// Position of the first `pattern` that ends within the first `window` bytes of
// `data`; nothing when none does (yet).
std::optional<std::size_t> find_within(std::span<const std::uint8_t> data, std::span<const std::uint8_t> pattern,
                                       std::size_t window);

std::uint16_t read_be16(const std::uint8_t* p);
std::uint32_t read_be32(const std::uint8_t* p);

// The initiator's encrypted block: VC, crypto_provide (RC4), len(PadC), PadC,
// len(IA), IA; encrypted with the initiator's encryptor.
std::vector<std::uint8_t> initiator_encrypted_block(Rc4Cipher& encryptor, std::span<const std::uint8_t> pad_c,
                                                    std::span<const std::uint8_t> ia);
// The responder's reply: VC, crypto_select (RC4), len(PadD), PadD; encrypted.
std::vector<std::uint8_t> responder_encrypted_block(Rc4Cipher& encryptor, std::span<const std::uint8_t> pad_d);

// What the initiator expects the responder's encrypted VC to look like.
std::array<std::uint8_t, kVcLength> expected_encrypted_vc(const Digest& decryption_key);

}  // namespace hv::mse
