/*
 * Counts, fills and searches bits in [begin, end), with the end cut to the vector's length; whole
 * bytes are handled at once where the range covers them, single bits at its ragged edges.
 */
#include "engine/bitv/bitvec.h"

#include <algorithm>

namespace hv::engine {

std::size_t BitVec::count_ones(std::size_t begin, std::size_t end) const {
  end = std::min(end, len_);
  if (begin >= end) return 0;
  std::size_t n = 0;
  std::size_t i = begin;
  while (i < end && (i & 7)) n += get(i++);
  while (i + 8 <= end) {
    n += static_cast<std::size_t>(__builtin_popcount(bytes_[i >> 3]));
    i += 8;
  }
  while (i < end) n += get(i++);
  return n;
}

void BitVec::set_range(std::size_t begin, std::size_t end, bool on) {
  end = std::min(end, len_);
  std::size_t i = begin;
  while (i < end && (i & 7)) set(i++, on);
  while (i + 8 <= end) {
    bytes_[i >> 3] = on ? 0xFF : 0;
    i += 8;
  }
  while (i < end) set(i++, on);
}

std::size_t BitVec::first_set(std::size_t begin, std::size_t end) const {
  end = std::min(end, len_);
  for (std::size_t i = begin; i < end; ++i) {
    if (!(i & 7) && i + 8 <= end && bytes_[i >> 3] == 0) {
      // Adds 7 since the loop adds one more: with byte 1 empty, i goes from 8 to 15, then 16.
      i += 7;
      continue;
    }
    if (get(i)) return i;
  }
  return end;
}

}  // namespace hv::engine
