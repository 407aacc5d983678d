#pragma once
// What running preparations own: the part files and output folders they
// write, which no clean-up may touch, and one lock per cache key, so that
// the same copy is never made twice at once.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace hv::cast {

// Marks `path` busy for the guard's life.
class BusyGuard {
 public:
  explicit BusyGuard(std::filesystem::path path);
  ~BusyGuard();
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  std::filesystem::path path_;
};

bool is_busy(const std::filesystem::path& path);

// Held for the whole of one preparation of `key`.
std::unique_lock<std::mutex> lock_cache_key(const std::string& key);

}  // namespace hv::cast
