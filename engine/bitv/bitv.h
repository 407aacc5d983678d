#pragma once
// Have-bitfields: one bit per verified piece. The disk-backed kind mirrors
// its bits into a ".bitv" file (raw bytes, no header) through a flusher
// task, so that a restart can resume without hashing everything.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "engine/async/blocking.h"
#include "engine/async/channel.h"
#include "engine/bitv/bitvec.h"
#include "engine/meta/id20.h"

namespace hv::engine {

class BitV {
 public:
  virtual ~BitV() = default;
  virtual const BitVec& view() const = 0;
  virtual BitVec& view_mut() = 0;
  std::span<const std::uint8_t> bytes() const { return view().bytes(); }
  // Queues the bits for writing; throws Error "flusher task is dead".
  virtual void flush() = 0;
  // A blocking job that makes the torrent's data durable; the flusher runs
  // it before every write, and skips a write when it fails.
  virtual void set_data_sync(std::function<void()>) {}
};

class MemoryBitV final : public BitV {
 public:
  explicit MemoryBitV(BitVec bits) : bits_(std::move(bits)) {}
  const BitVec& view() const override { return bits_; }
  BitVec& view_mut() override { return bits_; }
  void flush() override {}

 private:
  BitVec bits_;
};

namespace detail {
struct BitvFlusherShared {
  std::mutex mu;  // guards data_sync only
  std::function<void()> data_sync;
  std::atomic<std::uint64_t> writes{0};
};
}  // namespace detail

class DiskBackedBitV final : public BitV {
 public:
  DiskBackedBitV(BitVec bits, UnboundedSender<std::vector<std::uint8_t>> tx,
                 std::shared_ptr<detail::BitvFlusherShared> shared)
      : bits_(std::move(bits)), tx_(std::move(tx)), shared_(std::move(shared)) {}
  ~DiskBackedBitV() override;

  const BitVec& view() const override { return bits_; }
  BitVec& view_mut() override { return bits_; }
  void flush() override;
  void set_data_sync(std::function<void()> f) override;
  // Snapshots written to the file so far.
  std::uint64_t writes_done() const { return shared_->writes.load(); }

 private:
  BitVec bits_;
  UnboundedSender<std::vector<std::uint8_t>> tx_;
  std::shared_ptr<detail::BitvFlusherShared> shared_;
};

// Reads the file into bits (8 per byte), opens it for writing and starts its
// flusher task on the current executor. Throws Error ("error reading {}",
// "error opening {}").
boost::asio::awaitable<std::unique_ptr<DiskBackedBitV>> disk_backed_bitv_open(std::filesystem::path path,
                                                                               std::shared_ptr<BlockingRunner> runner);

// Waits until every queued snapshot of every flusher is written or given
// up; false when `limit` passed first.
boost::asio::awaitable<bool> bitv_flushes_settled(std::chrono::steady_clock::duration limit);

class BitVFactory {
 public:
  virtual ~BitVFactory() = default;
  // None when nothing is stored.
  virtual boost::asio::awaitable<std::unique_ptr<BitV>> load(Id20 info_hash) = 0;
  virtual boost::asio::awaitable<void> clear(Id20 info_hash) = 0;
  virtual boost::asio::awaitable<std::unique_ptr<BitV>> store_initial_check(Id20 info_hash, BitVec bits) = 0;
};

class MemoryBitVFactory final : public BitVFactory {
 public:
  boost::asio::awaitable<std::unique_ptr<BitV>> load(Id20) override { co_return nullptr; }
  boost::asio::awaitable<void> clear(Id20) override { co_return; }
  boost::asio::awaitable<std::unique_ptr<BitV>> store_initial_check(Id20, BitVec bits) override {
    co_return std::make_unique<MemoryBitV>(std::move(bits));
  }
};

// ".bitv" files named by info hash in one folder (the session store's).
class FolderBitVFactory final : public BitVFactory {
 public:
  FolderBitVFactory(std::filesystem::path folder, std::shared_ptr<BlockingRunner> runner)
      : folder_(std::move(folder)), runner_(std::move(runner)) {}
  std::filesystem::path path_for(const Id20& info_hash) const;

  boost::asio::awaitable<std::unique_ptr<BitV>> load(Id20 info_hash) override;
  boost::asio::awaitable<void> clear(Id20 info_hash) override;
  boost::asio::awaitable<std::unique_ptr<BitV>> store_initial_check(Id20 info_hash, BitVec bits) override;

 private:
  std::filesystem::path folder_;
  std::shared_ptr<BlockingRunner> runner_;
};

}  // namespace hv::engine
