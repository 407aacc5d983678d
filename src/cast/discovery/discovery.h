#pragma once
// Chromecast discovery: the multicast-DNS table, the unicast sweep with its
// probe, and the merged device list.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/cast/discovery/mdns.h"
#include "src/records/cast.h"

namespace hv::cast {

using hv::records::CastDeviceInfo;
using Ipv4Addr = boost::asio::ip::address_v4;

inline constexpr std::string_view kCastService = "_googlecast._tcp.local.";

struct MdnsDevices {
  std::mutex mu;
  std::map<std::string, CastDeviceInfo> map;
  // Kept from the discovery before the last restart and not heard since;
  // they go once the restart is `kStaleAfter` old.
  std::set<std::string> unconfirmed;
  std::chrono::steady_clock::time_point restarted{};
};
inline constexpr std::chrono::seconds kStaleAfter{30};
// What a list read at `now` may show: unconfirmed records past their time
// are dropped.
void cast_mdns_purge(MdnsDevices& table, std::chrono::steady_clock::time_point now);
// A restart keeps the records, each to be heard again.
void cast_mdns_restart(MdnsDevices& table, std::chrono::steady_clock::time_point now);

struct SweptEntry {
  CastDeviceInfo info;
  std::chrono::steady_clock::time_point last_seen;
};
struct SweptDevices {
  std::mutex mu;
  std::map<std::string, SweptEntry> map;
};

// One browse event applied to the table.
void cast_mdns_apply(MdnsDevices& table, const MdnsEvent& event);
// Bit 0 of TXT "ca" read as an unsigned decimal number ("+" allowed).
std::optional<bool> cast_video_flag(std::optional<std::string_view> ca);

// The "name" and "ssdp_udn" of a receiver information answer.
std::pair<std::optional<std::string>, std::optional<std::string>> eureka_info_name_udn(const nlohmann::json* info);

struct ProbeSetup {
  std::uint16_t control_port = 8009;
  std::uint16_t info_port = 8008;
  std::chrono::milliseconds port_check{3000};
  std::chrono::milliseconds info_limit{2000};
};

// Never fails: a host that is not a receiver yields nothing.
boost::asio::awaitable<std::optional<CastDeviceInfo>> probe_cast_device(Ipv4Addr address, ProbeSetup setup = {});

using CastProbe = std::function<boost::asio::awaitable<std::optional<CastDeviceInfo>>(Ipv4Addr)>;

// At most `bound` probes in flight, started in address order; records in the
// order their probes finish. Once `stop` is set no probe starts and what is
// found so far is the answer (the probes in flight end by themselves).
boost::asio::awaitable<std::vector<CastDeviceInfo>> cast_sweep_collect(std::vector<Ipv4Addr> addresses,
                                                                       std::size_t bound, CastProbe probe,
                                                                       const std::atomic<bool>* stop = nullptr);

// One round's results into the table: insert or replace, then drop what has
// not been seen for 30 s.
void cast_sweep_record(SweptDevices& table, const std::vector<CastDeviceInfo>& found,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The endless sweep; aborted through its handle.
struct SweepTask {
  std::atomic<bool> aborted{false};
  std::atomic<bool> ended{false};  // its rounds are over
  std::function<void()> cancel;    // wakes the round's pause
  void abort();
};
// The sweep starts its first round once `previous` (an aborted sweep) has
// ended, so a restart never runs two.
std::shared_ptr<SweepTask> cast_sweep_spawn(std::vector<Ipv4Addr> hints, std::shared_ptr<SweptDevices> table,
                                            CastProbe probe = {}, std::shared_ptr<SweepTask> previous = {});

// mDNS records first, then swept ones whose id (ASCII case ignored) or ip
// is not listed yet; stably sorted by name in byte order.
std::vector<CastDeviceInfo> merge_cast_devices(const std::vector<CastDeviceInfo>& mdns,
                                               const std::vector<CastDeviceInfo>& swept);

// The discovery slot of the cast service. The tables outlive a stop, so the
// next cast menu starts with the receivers known; `mdns` is there while
// discovery runs, `sweep_task` is the latest sweep.
struct CastDiscovery {
  std::unique_ptr<MdnsBrowser> mdns;
  std::shared_ptr<MdnsDevices> mdns_devices;
  std::shared_ptr<SweptDevices> swept_devices;
  std::shared_ptr<SweepTask> sweep_task;
  bool running() const { return mdns != nullptr; }
  ~CastDiscovery();
};

// Dotted IPv4 texts; others skipped.
std::vector<Ipv4Addr> parse_ipv4_hints(const std::vector<std::string>& hints);

}  // namespace hv::cast
