/*
 * Tests the registry that limits how many file handles stay open at once. Slots are registered in
 * order, and a registration that takes the queue past 64 closes the oldest ones that no reader has
 * locked. Readers plays the part of ongoing reads by holding slot locks on other threads, and
 * open_indices then tells which handles survived. Checks on handles come after the readers or
 * registering threads have finished, so they need no lock.
 */
#include "engine/storage/open_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

using hv::engine::FileHandle;
using hv::engine::OpenFileRegistry;
using hv::engine::OpenFileSlot;

namespace {

std::shared_ptr<OpenFileSlot> open_slot() {
  auto s = std::make_shared<OpenFileSlot>();
  s->handle.emplace(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return s;
}

// Holds the read locks of some slots on other threads, as readers would,
// until it goes out of scope. At most 32 a thread: the thread sanitizer
// follows no more than 64 locks held by one thread.
class Readers {
 public:
  // Returns only once every lock is held, so a registration that follows is sure to find the slots
  // busy. 70 slots make three threads holding 32, 32 and 6; an empty list starts none and returns
  // at once.
  explicit Readers(std::vector<std::shared_ptr<OpenFileSlot>> slots) {
    constexpr std::size_t kPerThread = 32;
    for (std::size_t at = 0; at < slots.size(); at += kPerThread) {
      std::vector<std::shared_ptr<OpenFileSlot>> mine(
          slots.begin() + static_cast<std::ptrdiff_t>(at),
          slots.begin() + static_cast<std::ptrdiff_t>(std::min(slots.size(), at + kPerThread)));
      // The thread owns copies of the slot pointers, so the mutexes outlive the locks taken on
      // them.
      threads_.emplace_back([this, mine = std::move(mine)] {
        std::vector<std::shared_lock<std::shared_mutex>> held;
        for (auto& s : mine) held.emplace_back(s->lock);
        std::unique_lock lk(mu_);
        ++holding_;
        // The constructor and the finished workers wait on the same condition variable, so waking
        // just one could wake another worker and leave the constructor asleep.
        cv_.notify_all();
        cv_.wait(lk, [&] { return release_; });
      });
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return holding_ == threads_.size(); });
  }
  ~Readers() {
    {
      // Setting the flag under the mutex keeps a worker from missing it between its test and its
      // sleep. The mutex must be free again before the joins, as each worker needs it to leave its
      // wait.
      std::lock_guard lk(mu_);
      release_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Counts threads that have all their locks, not slots.
  std::size_t holding_ = 0;
  bool release_ = false;
};

// Every pointer must be non-null; a slot counts as open when it has a handle and that handle tests
// true.
std::vector<int> open_indices(const std::vector<std::shared_ptr<OpenFileSlot>>& slots) {
  std::vector<int> v;
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i]->handle && *slots[i]->handle) v.push_back(static_cast<int>(i));
  return v;
}

std::vector<int> all_but(int n, std::vector<int> skip) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i)
    if (std::find(skip.begin(), skip.end(), i) == skip.end()) v.push_back(i);
  return v;
}

}  // namespace

TEST(OpenFileRegistry, EvictionCases) {
  struct Case {
    const char* name;
    std::vector<int> in_use;    // slots held by a reader during the 65th registration
    std::vector<int> dropped;   // slots whose storage went away before it
    std::vector<int> closed;    // slots whose handle the registry closed
    // When all 64 older slots are busy, the newcomer is not closed in their place, so the queue
    // stays at 65. In the last row the dropped slot's departure already brings 65 down to 64, and
    // no live handle has to close.
    std::size_t queued_after;
  } cases[] = {
      {"none in use: the oldest closes", {}, {}, {0}, 64},
      {"oldest in use: the next idle one closes", {0}, {}, {1}, 64},
      {"two oldest in use", {0, 1}, {}, {2}, 64},
      {"every other slot in use: nothing closes", all_but(64, {}), {}, {}, 65},
      {"a dropped slot at the front just leaves", {}, {0}, {}, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenFileRegistry reg;
    std::vector<std::shared_ptr<OpenFileSlot>> slots;
    for (int i = 0; i < 64; ++i) {
      slots.push_back(open_slot());
      reg.register_slot(slots.back());
    }
    EXPECT_EQ(open_indices(slots).size(), 64u);
    for (int d : c.dropped) slots[d].reset();
    std::vector<std::shared_ptr<OpenFileSlot>> held;
    for (int u : c.in_use) held.push_back(slots[u]);
    slots.push_back(open_slot());
    {
      Readers readers(held);
      reg.register_slot(slots.back());
    }
    std::vector<int> expect_open;
    for (int i = 0; i < 65; ++i) {
      bool closed = std::find(c.closed.begin(), c.closed.end(), i) != c.closed.end();
      bool dropped = std::find(c.dropped.begin(), c.dropped.end(), i) != c.dropped.end();
      if (!closed && !dropped) expect_open.push_back(i);
    }
    std::vector<int> got;
    // Does not use open_indices, which would dereference the pointers reset for dropped slots.
    // Index 64 is the slot just registered, expected open in every row.
    for (int i = 0; i < 65; ++i)
      if (slots[i] && slots[i]->handle && *slots[i]->handle) got.push_back(i);
    EXPECT_EQ(got, expect_open);
    EXPECT_EQ(reg.queued(), c.queued_after);
  }
}

TEST(OpenFileRegistry, SettlesAtTheLimitOnceSlotsAreIdle) {
  OpenFileRegistry reg;
  std::vector<std::shared_ptr<OpenFileSlot>> slots;
  for (int i = 0; i < 70; ++i) slots.push_back(open_slot());
  {
    // While everything is busy the queue grows past the limit.
    Readers readers(slots);
    for (auto& s : slots) reg.register_slot(s);
    EXPECT_EQ(reg.queued(), 70u);
  }
  // Releasing the locks closes nothing by itself; trimming waits for the next registration.
  EXPECT_EQ(open_indices(slots).size(), 70u);
  auto extra = open_slot();
  // One registration can close several slots: 70 + 1 is 71, so seven must go.
  reg.register_slot(extra);
  EXPECT_EQ(reg.queued(), 64u);
  // The oldest seven were idle and went; the newest stays.
  EXPECT_EQ(open_indices(slots), all_but(70, {0, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(extra->handle && *extra->handle);
}

TEST(OpenFileRegistry, ConcurrentRegistrationsStayBounded) {
  OpenFileRegistry reg;
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread touches only its own entry, so the lists need
  // no lock.
  std::vector<std::vector<std::shared_ptr<OpenFileSlot>>> per(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        per[t].push_back(open_slot());
        reg.register_slot(per[t].back());
        // Index i / 2 picks a slot registered earlier, which may have been closed by then; only
        // its lock is used here.
        std::shared_lock read(per[t][i / 2]->lock);  // some use while others register
      }
    });
  for (auto& t : threads) t.join();
  // Once nothing is in use, the next registration brings it back to the limit.
  per[0].push_back(open_slot());
  reg.register_slot(per[0].back());
  // Of the 801 slots registered, exactly the 64 still queued may be open, so a handle that left
  // the queue without being closed would show up here.
  std::size_t open = 0;
  for (auto& v : per) open += open_indices(v).size();
  EXPECT_EQ(reg.queued(), 64u);
  EXPECT_EQ(open, 64u);
}

TEST(OpenFileRegistry, ProcessWideInstance) {
  EXPECT_EQ(hv::engine::open_file_registry().get(), hv::engine::open_file_registry().get());
  EXPECT_EQ(hv::engine::open_file_registry()->limit(), 64u);
}
