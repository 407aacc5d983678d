#pragma once
// Received pieces gathered in memory: each block is copied into its piece's
// buffer as it arrives, and a complete piece is hashed from there and
// written in one go, instead of writing every block and reading the piece
// back to hash it. Buffers are reused (fresh pages fault in one by one) and
// their total is capped; past the cap a piece takes the disk path.
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <set>
#include <memory>
#include <mutex>
#include <vector>

namespace hv::engine {

class PieceBuffers {
 public:
  PieceBuffers(std::size_t piece_length, std::uint64_t cap) : size_(piece_length), cap_(cap) {}

  // A piece-length buffer of unspecified contents; null when the cap is reached.
  std::unique_ptr<std::uint8_t[]> take() {
    std::lock_guard lk(mu_);
    if (out_ + size_ > cap_) return nullptr;
    out_ += size_;
    if (!spare_.empty()) {
      auto b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
    return std::make_unique_for_overwrite<std::uint8_t[]>(size_);
  }
  void give(std::unique_ptr<std::uint8_t[]> b) {
    if (!b) return;
    std::lock_guard lk(mu_);
    out_ -= size_;
    if (spare_.size() < kSpares) spare_.push_back(std::move(b));
  }
  std::uint64_t bytes_out() const {
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  static constexpr std::size_t kSpares = 16;
  const std::size_t size_;
  const std::uint64_t cap_;
  mutable std::mutex mu_;
  std::uint64_t out_ = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
};

// One reserved piece's blocks. `bytes` is null for a piece whose blocks go
// to disk; the buffer goes back to its pool once the last holder lets go,
// so a block still being copied never lands in another piece's buffer.
struct PieceAssembly {
  std::shared_ptr<PieceBuffers> pool;
  std::unique_ptr<std::uint8_t[]> bytes;
  // Who sent the blocks marked so far (under the live torrent's lock): the
  // peers to blame when the piece fails its hash.
  std::set<boost::asio::ip::tcp::endpoint> senders;

  PieceAssembly() = default;
  PieceAssembly(const PieceAssembly&) = delete;
  PieceAssembly& operator=(const PieceAssembly&) = delete;
  ~PieceAssembly() {
    if (pool) pool->give(std::move(bytes));
  }
};

}  // namespace hv::engine
