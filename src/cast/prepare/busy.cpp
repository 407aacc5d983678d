/*
 * Keeps two process-wide registers: the paths being written now, and one mutex per cache key.
 * Guards and queries normalise paths the same way, by text alone, so different spellings of a path
 * meet.
 */
#include "src/cast/prepare/busy.h"

#include <map>
#include <set>

namespace fs = std::filesystem;

namespace hv::cast {
namespace {

std::mutex busy_mu;
// A multiset, so that a path held by two guards stays busy until both are gone.
std::multiset<fs::path>& busy_set() {
  static std::multiset<fs::path> s;
  return s;
}

}  // namespace

BusyGuard::BusyGuard(fs::path path) : path_(std::move(path).lexically_normal()) {
  std::lock_guard lk(busy_mu);
  busy_set().insert(path_);
}

BusyGuard::~BusyGuard() {
  std::lock_guard lk(busy_mu);
  auto it = busy_set().find(path_);
  // Erasing by iterator drops one entry; erasing by value would drop the other guards' too.
  if (it != busy_set().end()) busy_set().erase(it);
}

bool is_busy(const fs::path& path) {
  std::lock_guard lk(busy_mu);
  return busy_set().count(path.lexically_normal()) > 0;
}

std::unique_lock<std::mutex> lock_cache_key(const std::string& key) {
  static std::mutex map_mu;
  // One mutex per key ever prepared in this run: a handful.
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::mutex* m;
  {
    std::lock_guard lk(map_mu);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  // Waits after `map_mu` is released, so one busy key does not hold up the others.
  return std::unique_lock<std::mutex>(*m);
}

}  // namespace hv::cast
