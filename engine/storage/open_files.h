#pragma once
// Bounds the file handles storages keep open across every torrent of the
// process. Storages own their slots; the registry only holds weak references
// and closes the least recently opened idle handles once more than the limit
// are open. A closed slot is opened again on its next use.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "engine/storage/file_io.h"

namespace hv::engine {

// One file in a storage's open-file table: a read/write lock around an
// optional open handle. Users of the handle hold the lock while they use it.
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

// Runs `io(fd)` on the slot's handle, first opening it with `open()` (which
// returns the descriptor or throws) when the slot has none. A handle opened
// here is registered after the slot's lock is released, so the two locks
// never deadlock, and also when `io` fails: an unregistered handle would
// never be closed. `opened(fd)` runs once for each new handle.
template <class Open, class Opened, class Io>
void with_open_file(OpenFileRegistry& registry, const std::shared_ptr<OpenFileSlot>& slot, Open&& open,
                    Opened&& opened, Io&& io) {
  {
    std::shared_lock lk(slot->lock);
    if (slot->handle) {
      io(slot->handle->fd());
      return;
    }
  }
  bool fresh = false;
  std::exception_ptr failed;
  {
    std::unique_lock lk(slot->lock);
    if (!slot->handle) {
      slot->handle.emplace(open());
      fresh = true;
      opened(slot->handle->fd());
    }
    try {
      io(slot->handle->fd());
    } catch (...) {
      failed = std::current_exception();
    }
  }
  if (fresh) registry.register_slot(slot);
  if (failed) std::rethrow_exception(failed);
}

}  // namespace hv::engine
