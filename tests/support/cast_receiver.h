#pragma once
// The test receiver (tests/support/python/cast_receiver.py) as a child of
// the test: started on loopback or in a namespace's peer side, its events
// read back from the JSON lines it writes.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace hv::test {

inline std::string support_script(const std::string& name) {
  const char* src = std::getenv("HV_TEST_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/support/python/" + name;
}

struct ReceiverOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the system's choice, read back from "ready"
  int info_port = 0;
  std::vector<std::string> extra;  // "--fault", "close_app", ...
  std::string netns;               // empty: ours
};

class CastReceiver {
 public:
  explicit CastReceiver(const ReceiverOptions& o) {
    std::vector<std::string> argv = {"/usr/bin/python3", support_script("cast_receiver.py"), "--dir",
                                     dir_.path().string(), "--host", o.host, "--port", std::to_string(o.port),
                                     "--info-port", std::to_string(o.info_port)};
    argv.insert(argv.end(), o.extra.begin(), o.extra.end());
    const std::string log = dir_.file("receiver.log");
    if (o.netns.empty())
      child_ = std::make_unique<ChildProcess>(argv, ChildOptions{{}, log, true});
    else
      child_ = std::make_unique<Child>(o.netns, argv, log);
    if (auto ready = wait_for([](const nlohmann::json& e) { return e["ev"] == "ready"; }, std::chrono::seconds(20)))
      port_ = (*ready)["port"].get<int>();
  }
  int port() const { return port_; }
  bool ready() const { return port_ > 0; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  void stop() { child_.reset(); }

  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() / "events.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  // The first event that matches, waited for until the deadline.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (auto& e : events())
        if (match(e)) return e;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // A message of that namespace suffix and type that the receiver got.
  std::optional<nlohmann::json> wait_recv(const std::string& type, const std::string& dst,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return wait_for([&](const nlohmann::json& e) { return e["ev"] == "recv" && e["type"] == type && e["dst"] == dst; },
                    limit);
  }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace hv::test
