#pragma once
// The events the bridge sends for one window label, kept in order for a
// test to wait on.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace hv::test {

class BridgeEvents {
 public:
  explicit BridgeEvents(std::string label) : label_(std::move(label)) {}

  void push(const std::string& label, const std::string& payload) {
    if (label != label_) return;
    std::lock_guard lock(m_);
    seen_.push_back(nlohmann::json::parse(payload));
    cv_.notify_all();
  }
  // Waits for an event named `event` (and `name`, when given) after the ones
  // already taken.
  std::optional<nlohmann::json> wait(const std::string& event, const std::string& name = "",
                                     std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(m_);
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (!seen_.empty()) {
        nlohmann::json e = seen_.front();
        seen_.pop_front();
        if (e["event"] == event && (name.empty() || e["name"] == name)) return e;
      }
      if (cv_.wait_until(lock, end) == std::cv_status::timeout && seen_.empty()) return std::nullopt;
    }
  }
  void clear() {
    std::lock_guard lock(m_);
    seen_.clear();
  }

 private:
  std::string label_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<nlohmann::json> seen_;
};

}  // namespace hv::test
