#pragma once
// Byte-packed bit vectors, most significant bit first: bit k lives in byte
// k / 8 under mask 0x80 >> (k % 8), the order of the peer wire's bitfield.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hv::engine {

class BitVec {
 public:
  BitVec() = default;
  // n bits, all clear.
  explicit BitVec(std::size_t n) : bytes_((n + 7) / 8, 0), len_(n) {}
  // 8 bits per byte.
  static BitVec from_bytes(std::span<const std::uint8_t> b) {
    BitVec v;
    v.bytes_.assign(b.begin(), b.end());
    v.len_ = b.size() * 8;
    return v;
  }

  std::size_t len() const { return len_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t>& bytes_mut() { return bytes_; }

  bool get(std::size_t i) const { return i < len_ && (bytes_[i >> 3] & (0x80u >> (i & 7))); }
  void set(std::size_t i, bool on = true) {
    if (i >= len_) return;
    if (on)
      bytes_[i >> 3] |= static_cast<std::uint8_t>(0x80u >> (i & 7));
    else
      bytes_[i >> 3] &= static_cast<std::uint8_t>(~(0x80u >> (i & 7)));
  }
  // Ones in [begin, end), counted a byte at a time.
  std::size_t count_ones(std::size_t begin, std::size_t end) const;
  std::size_t count_ones() const { return count_ones(0, len_); }
  bool all_set(std::size_t begin, std::size_t end) const { return count_ones(begin, end) == end - begin; }
  void set_range(std::size_t begin, std::size_t end, bool on);
  // First set bit in [begin, end), or end.
  std::size_t first_set(std::size_t begin, std::size_t end) const;
  bool operator==(const BitVec&) const = default;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t len_ = 0;
};

}  // namespace hv::engine
