#pragma once
// Our own multicast-DNS querier for one service type: it asks on
// 224.0.0.251:5353, reads every answer it hears, and reports an instance as
// resolved once its SRV target has an address, and as removed on a
// goodbye (TTL 0).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace hv::cast {

struct MdnsResolved {
  std::string full_name;  // "Instance._googlecast._tcp.local."
  std::uint16_t port = 0;
  // IPv4, host order: in the order of a cache-flush answer, else the latest
  // heard first.
  std::vector<std::uint32_t> addresses;
  std::map<std::string, std::string> txt;
};
struct MdnsRemoved {
  std::string full_name;
};
using MdnsEvent = std::variant<MdnsResolved, MdnsRemoved>;

// The cache of what was heard, bounded; pure, for tests.
class MdnsCache {
 public:
  explicit MdnsCache(std::string service) : service_(std::move(service)) {}
  // One received datagram; the events it gives.
  std::vector<MdnsEvent> feed(std::string_view packet);
  // Instances heard of that are not resolved yet.
  std::vector<std::string> unresolved() const;

 private:
  struct Instance {
    std::optional<std::string> target;
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
  };
  std::string service_;
  std::map<std::string, Instance> instances_;
  std::map<std::string, std::vector<std::uint32_t>> hosts_;
};

// A PTR question for `name` (and further questions of `extra` names with
// the types given).
std::string mdns_query(std::string_view name, std::uint16_t type = 12);

// The browse: a thread of its own that owns the socket. Events go to the
// callback, on that thread.
class MdnsBrowser {
 public:
  ~MdnsBrowser();
  // "mdns: {}" when the socket or the thread cannot be had.
  static std::variant<std::unique_ptr<MdnsBrowser>, std::string> start(std::string service,
                                                                       std::function<void(const MdnsEvent&)> on_event);
  void stop();  // ends the thread; no event after it returns

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace hv::cast
