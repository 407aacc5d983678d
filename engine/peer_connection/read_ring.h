#pragma once
// The read ring of a peer connection: unread bytes between a start index and
// a filled length, handed to the codec as up to two slices. It grows to hold
// one whole message when a message is larger than the ring, and shrinks back
// once it is empty again.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace hv::engine {

class ReadRing {
 public:
  explicit ReadRing(std::size_t capacity) : buf_(capacity), base_capacity_(capacity) {}

  std::size_t capacity() const { return buf_.size(); }
  std::size_t size() const { return len_; }
  std::size_t start() const { return start_; }
  bool full() const { return len_ == buf_.size(); }
  bool wraps() const { return start_ + len_ > buf_.size(); }

  // The unread bytes: up to the end of the ring, then the wrapped part.
  std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> data() const {
    const std::size_t cap = buf_.size();
    const std::size_t first = std::min(len_, cap - start_);
    return {{buf_.data() + start_, first}, {buf_.data(), len_ - first}};
  }
  // The free space: after the data to the end of the ring, then before it.
  std::pair<std::span<std::uint8_t>, std::span<std::uint8_t>> free_space() {
    const std::size_t cap = buf_.size();
    if (len_ == cap) return {};
    const std::size_t end = (start_ + len_) % cap;
    if (end >= start_) return {{buf_.data() + end, cap - end}, {buf_.data(), start_}};
    return {{buf_.data() + end, start_ - end}, {}};
  }
  void produced(std::size_t n) { len_ += n; }
  void consume(std::size_t n) {
    start_ = (start_ + n) % buf_.size();
    len_ -= n;
    if (len_ == 0) {
      start_ = 0;
      if (buf_.size() > base_capacity_) std::vector<std::uint8_t>(base_capacity_).swap(buf_);
    }
  }
  // Moves the unread bytes to the start of the ring.
  void make_contiguous() {
    std::vector<std::uint8_t> next(buf_.size());
    copy_out(next.data());
    buf_.swap(next);
    start_ = 0;
  }
  // A larger ring holding the same unread bytes from its start.
  void grow(std::size_t capacity) {
    if (capacity <= buf_.size()) return;
    std::vector<std::uint8_t> next(capacity);
    copy_out(next.data());
    buf_.swap(next);
    start_ = 0;
  }
  // Appends bytes that were read elsewhere (grows when needed).
  void append(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > buf_.size() - len_) grow(len_ + bytes.size());
    auto [a, b] = free_space();
    const std::size_t in_a = std::min(a.size(), bytes.size());
    std::memcpy(a.data(), bytes.data(), in_a);
    if (bytes.size() > in_a) std::memcpy(b.data(), bytes.data() + in_a, bytes.size() - in_a);
    len_ += bytes.size();
  }
  void copy_out(std::uint8_t* out) const {
    auto [a, b] = data();
    if (!a.empty()) std::memcpy(out, a.data(), a.size());
    if (!b.empty()) std::memcpy(out + a.size(), b.data(), b.size());
  }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t base_capacity_;
  std::size_t start_ = 0;
  std::size_t len_ = 0;
};

}  // namespace hv::engine
