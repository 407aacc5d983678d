#pragma once
// Bounds the file handles the torrent storage keeps open across every torrent
// of the process. Storages own their slots; the registry only holds weak
// references and closes the least recently opened idle handles once more
// than the limit are open.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace hv::media {

// An owned file descriptor, closed when dropped.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.release()) {}
  FileHandle& operator=(FileHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// One file of a torrent in a storage's open-file table: a read/write lock
// around an optional open handle. Readers and writers of the file hold the
// lock (shared or exclusive) while they use the handle.
struct OpenFileSlot {
  std::shared_mutex lock;
  std::optional<FileHandle> handle;
};

class OpenFileRegistry {
 public:
  static constexpr std::uint64_t kDefaultLimit = 64;

  explicit OpenFileRegistry(std::uint64_t limit = kDefaultLimit) : limit_(limit) {}

  // Called right after a storage opened a handle into an empty slot and
  // released the slot's lock. Never waits on a slot's lock.
  void register_slot(const std::shared_ptr<OpenFileSlot>& slot);

  std::uint64_t limit() const { return limit_; }
  // References queued now, dropped slots included.
  std::size_t queued() const;

 private:
  const std::uint64_t limit_;
  mutable std::mutex mu_;
  std::deque<std::weak_ptr<OpenFileSlot>> queue_;
};

// The process-wide registry, created on the first call and never destroyed.
const std::shared_ptr<OpenFileRegistry>& open_file_registry();

inline void register_open_file(OpenFileRegistry& registry, const std::shared_ptr<OpenFileSlot>& slot) {
  registry.register_slot(slot);
}

}  // namespace hv::media
