#pragma once
// SHA-1 through OpenSSL's libcrypto, and of 16 messages at once with AVX-512.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hv::engine {

using Sha1Digest = std::array<std::uint8_t, 20>;

class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  // Starts a new digest, reusing the context.
  void reset();
  void update(const void* data, std::size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }
  Sha1Digest finish();

 private:
  void* ctx_;
};

Sha1Digest sha1(std::string_view data);

// SHA-1 of 16 messages of one length side by side, one in each 32-bit lane
// of AVX-512 registers. A core's SHA instructions hash one message a block
// at a time at a fixed rate; the lanes reach several times that. Only where
// available() says so.
class Sha1x16 {
 public:
  static constexpr std::size_t kLanes = 16;
  static bool available();

  Sha1x16();  // throws std::logic_error when not available()
  void reset();
  // Adds len bytes to every message, message i's from data[i]. Every update
  // but the last of a message takes a multiple of 64 bytes.
  void update(const std::uint8_t* const (&data)[kLanes], std::size_t len);
  std::array<Sha1Digest, kLanes> finish();

 private:
  alignas(64) std::uint32_t state_[5][kLanes];
  std::uint64_t length_ = 0;
  std::size_t tail_len_ = 0;  // bytes after the last whole block, once the last update came
  std::uint8_t tail_[kLanes][64];
};

}  // namespace hv::engine
