#include "engine/storage/open_files.h"

namespace hv::engine {

void OpenFileRegistry::register_slot(const std::shared_ptr<OpenFileSlot>& slot) {
  std::lock_guard lk(mu_);
  queue_.push_back(slot);
  // One pass at most: every element queued now is looked at no more than once.
  std::size_t budget = queue_.size();
  while (queue_.size() > limit_ && budget > 0) {
    --budget;
    std::weak_ptr<OpenFileSlot> front = std::move(queue_.front());
    queue_.pop_front();
    std::shared_ptr<OpenFileSlot> s = front.lock();
    if (!s) continue;
    if (s == slot) {
      queue_.push_back(std::move(front));
      continue;
    }
    std::unique_lock slot_lock(s->lock, std::try_to_lock);
    if (!slot_lock.owns_lock()) {
      queue_.push_back(std::move(front));  // in use right now
      continue;
    }
    s->handle.reset();
  }
}

std::size_t OpenFileRegistry::queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

const std::shared_ptr<OpenFileRegistry>& open_file_registry() {
  static const auto* registry = new std::shared_ptr<OpenFileRegistry>(std::make_shared<OpenFileRegistry>());
  return *registry;
}

}  // namespace hv::engine
