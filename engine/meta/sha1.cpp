/*
 * Computes SHA-1 in two ways: one message at a time through an OpenSSL context, and sixteen
 * messages of equal length together in AVX-512 lanes. Both classes follow the same course of
 * update calls and then finish, but Sha1x16 starts itself anew after finish while Sha1 needs a
 * reset. Sha1x16 runs whole blocks straight from the caller's memory and keeps only the last part
 * block, which finish pads and hashes. The vector code is built for x86-64 only, so callers ask
 * available() first.
 */
#include "engine/meta/sha1.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace hv::engine {

namespace {
// The fetched object is shared by all digests and kept for the life of the process. A failed fetch
// is remembered too, so each later call throws again.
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
  // An empty view may carry a null pointer, so nothing is passed on for it.
  if (len) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len);
}

// The context is spent afterwards: call reset before the next update.
Sha1Digest Sha1::finish() {
  Sha1Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &n);
  return d;
}

// Allocates a context for every call. Code that hashes many messages can keep one Sha1 and reset
// it instead.
Sha1Digest sha1(std::string_view data) {
  Sha1 h;
  h.update(data);
  return h.finish();
}

namespace {

// The starting state SHA-1 defines, needed here because the lanes do not go through OpenSSL.
constexpr std::uint32_t kInit[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

#if defined(__x86_64__)
// GCC 12 warns inside its own AVX-512 intrinsics, which start from
// deliberately undefined registers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Hashes `blocks` 64-byte blocks of each of 16 messages into state[word][lane].
__attribute__((target("avx512f,avx512bw"))) void sha1_x16_blocks(std::uint32_t (&state)[5][16],
                                                                 const std::uint8_t* const (&in)[16],
                                                                 std::size_t blocks) {
  // Each register holds one state word for all 16 messages, so one instruction advances every
  // message by the same step.
  __m512i a = _mm512_loadu_si512(state[0]), b = _mm512_loadu_si512(state[1]), c = _mm512_loadu_si512(state[2]),
          d = _mm512_loadu_si512(state[3]), e = _mm512_loadu_si512(state[4]);
  // Big-endian words.
  const __m512i bswap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    // A 16 x 16 transpose: w[j] gets word j of every lane's block.
    __m512i r[16], t[16], u[16], w[16];
    // The loads are unaligned, so the callers' buffers need no alignment. The shuffle reverses the
    // bytes in each 32-bit word, as SHA-1 reads words big-endian and the processor is
    // little-endian.
    for (int l = 0; l < 16; ++l) r[l] = _mm512_shuffle_epi8(_mm512_loadu_si512(in[l] + blk * 64), bswap);
    for (int i = 0; i < 16; i += 2) {
      t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
      t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
      u[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
      u[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
      u[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
      u[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    // u[4g + k] holds lanes 4g..4g+3 of words k, k + 4, k + 8, k + 12, one
    // in each 128-bit quarter.
    for (int k = 0; k < 4; ++k) {
      // 0x88 takes quarters 0 and 2 of both inputs, 0xDD quarters 1 and 3. So v0 has words k and k
      // + 8 of lanes 0 to 7, v1 has words k + 4 and k + 12, and v2 and v3 have the same for lanes
      // 8 to 15.
      const __m512i v0 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x88), v1 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xDD);
      const __m512i v2 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0x88),
                    v3 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0xDD);
      // The second pass separates the two words: w[k] takes word k from v0 and v2, with the lanes
      // in order 0 to 15.
      w[k] = _mm512_shuffle_i32x4(v0, v2, 0x88);
      w[k + 8] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
      w[k + 4] = _mm512_shuffle_i32x4(v1, v3, 0x88);
      w[k + 12] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
    }
    __m512i aa = a, bb = b, cc = c, dd = d, ee = e;
    // Unrolled whole, so the schedule stays in registers.
#pragma GCC unroll 80
    for (int i = 0; i < 80; ++i) {
      if (i >= 16) {
        // w[i & 15] holds the word of round i - 16.
        const __m512i x = _mm512_ternarylogic_epi32(w[(i - 3) & 15], w[(i - 8) & 15], w[(i - 14) & 15], 0x96);
        // Sixteen words serve as a ring for all 80 rounds. Round 16 mixes words 13, 8, 2 and 0 and
        // overwrites word 0, which no later round needs.
        w[i & 15] = _mm512_rol_epi32(_mm512_xor_si512(x, w[i & 15]), 1);
      }
      __m512i f, k;
      if (i < 20) {
        f = _mm512_ternarylogic_epi32(bb, cc, dd, 0xCA);  // b ? c : d
        k = _mm512_set1_epi32(0x5A827999);
      } else if (i < 40) {
        f = _mm512_ternarylogic_epi32(bb, cc, dd, 0x96);  // b ^ c ^ d
        k = _mm512_set1_epi32(0x6ED9EBA1);
      } else if (i < 60) {
        f = _mm512_ternarylogic_epi32(bb, cc, dd, 0xE8);  // majority
        k = _mm512_set1_epi32(static_cast<int>(0x8F1BBCDC));
      } else {
        f = _mm512_ternarylogic_epi32(bb, cc, dd, 0x96);
        k = _mm512_set1_epi32(static_cast<int>(0xCA62C1D6));
      }
      const __m512i next = _mm512_add_epi32(_mm512_add_epi32(_mm512_rol_epi32(aa, 5), f),
                                            _mm512_add_epi32(_mm512_add_epi32(ee, k), w[i & 15]));
      // Shifted from the last variable back, so that each is read before it is overwritten.
      ee = dd;
      dd = cc;
      cc = _mm512_rol_epi32(bb, 30);
      bb = aa;
      aa = next;
    }
    // The block's result is added to the state it started from, and the sum is the start of the
    // next block.
    a = _mm512_add_epi32(a, aa);
    b = _mm512_add_epi32(b, bb);
    c = _mm512_add_epi32(c, cc);
    d = _mm512_add_epi32(d, dd);
    e = _mm512_add_epi32(e, ee);
  }
  _mm512_storeu_si512(state[0], a);
  _mm512_storeu_si512(state[1], b);
  _mm512_storeu_si512(state[2], c);
  _mm512_storeu_si512(state[3], d);
  _mm512_storeu_si512(state[4], e);
}
#pragma GCC diagnostic pop
#else
// Lets the class link on other processors. The constructor throws there first, so no object gets
// this far.
void sha1_x16_blocks(std::uint32_t (&)[5][16], const std::uint8_t* const (&)[16], std::size_t) {
  throw std::logic_error("Sha1x16 needs AVX-512");
}
#endif

}  // namespace

bool Sha1x16::available() {
#if defined(__x86_64__)
  // Both features are needed, matching the target attribute of sha1_x16_blocks; without them its
  // instructions would fault.
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return yes;
#else
  return false;
#endif
}

Sha1x16::Sha1x16() {
  if (!available()) throw std::logic_error("Sha1x16 needs AVX-512");
  reset();
}

void Sha1x16::reset() {
  for (int i = 0; i < 5; ++i)
    for (std::size_t l = 0; l < kLanes; ++l) state_[i][l] = kInit[i];
  length_ = 0;
  tail_len_ = 0;
}

void Sha1x16::update(const std::uint8_t* const (&data)[kLanes], std::size_t len) {
  // A part block must be the last one: tail_ has room for one tail and is not joined with later
  // data.
  if (tail_len_ != 0) throw std::logic_error("Sha1x16::update after a part block");
  sha1_x16_blocks(state_, data, len / 64);
  length_ += len;
  tail_len_ = len % 64;
  // With 150 bytes, two blocks are hashed and the 22 bytes from offset 128 are kept. They are
  // copied, so the caller's buffers may go once update returns.
  for (std::size_t l = 0; l < kLanes; ++l) std::memcpy(tail_[l], data[l] + len - tail_len_, tail_len_);
}

// The padding needs 9 bytes beyond the tail: a tail of 55 bytes still fits one block, one of 56
// takes two.
std::array<Sha1Digest, Sha1x16::kLanes> Sha1x16::finish() {
  // The tail, 0x80, zeros, and the length in bits, big-endian: one block or two.
  const std::size_t blocks = tail_len_ + 9 > 64 ? 2 : 1;
  std::uint8_t last[kLanes][128] = {};
  const std::uint8_t* in[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) {
    std::memcpy(last[l], tail_[l], tail_len_);
    last[l][tail_len_] = 0x80;
    // Fills the last 8 bytes of the final block from the end backwards. A message of 150 bytes has
    // 1200 bits (0x4B0), so the block ends in 04 B0.
    for (int i = 0; i < 8; ++i) last[l][blocks * 64 - 1 - i] = static_cast<std::uint8_t>((length_ * 8) >> (8 * i));
    in[l] = last[l];
  }
  sha1_x16_blocks(state_, in, blocks);
  // The state is kept by word and then lane; this gathers the five words of each lane and writes
  // them high byte first.
  std::array<Sha1Digest, kLanes> out;
  for (std::size_t l = 0; l < kLanes; ++l)
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j < 4; ++j) out[l][4 * i + j] = static_cast<std::uint8_t>(state_[i][l] >> (24 - 8 * j));
  // Leaves the object ready for the next 16 messages.
  reset();
  return out;
}

}  // namespace hv::engine
