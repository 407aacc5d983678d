// The 16-lane SHA-1 against OpenSSL's, one message at a time.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/meta/sha1.h"

using namespace hv::engine;

namespace {
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}
}  // namespace

TEST(Sha1x16, EachLaneMatchesOneMessageAtATime) {
  if (!Sha1x16::available()) GTEST_SKIP() << "no AVX-512 here";
  constexpr std::size_t kLanes = Sha1x16::kLanes;
  Sha1x16 h;
  // Every way the padding falls: none, one block, two blocks.
  for (std::size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 64 * 300 + 17}) {
    SCOPED_TRACE(len);
    std::string msg[kLanes];
    const std::uint8_t* at[kLanes];
    for (std::size_t i = 0; i < kLanes; ++i) {
      msg[i] = random_bytes(len, static_cast<unsigned>(len * kLanes + i));
      at[i] = reinterpret_cast<const std::uint8_t*>(msg[i].data());
    }
    // Whole blocks in steps, then the rest; finish() readies the next round.
    const std::size_t whole = len / 128 * 64;
    h.update(at, whole);
    for (auto& p : at) p += whole;
    h.update(at, len - whole);
    const auto got = h.finish();
    for (std::size_t i = 0; i < kLanes; ++i) EXPECT_EQ(got[i], sha1(msg[i])) << "lane " << i;
  }
}

TEST(Sha1x16, AnUpdateAfterAPartBlockIsRefused) {
  if (!Sha1x16::available()) GTEST_SKIP() << "no AVX-512 here";
  const std::string s(100, 'x');
  const std::uint8_t* at[Sha1x16::kLanes];
  for (auto& p : at) p = reinterpret_cast<const std::uint8_t*>(s.data());
  Sha1x16 h;
  h.update(at, 70);
  EXPECT_THROW(h.update(at, 64), std::logic_error);
}
