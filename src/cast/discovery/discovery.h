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
};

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
// order their probes finish.
boost::asio::awaitable<std::vector<CastDeviceInfo>> cast_sweep_collect(std::vector<Ipv4Addr> addresses,
                                                                       std::size_t bound, CastProbe probe);

// One round's results into the table: insert or replace, then drop what has
// not been seen for 30 s.
void cast_sweep_record(SweptDevices& table, const std::vector<CastDeviceInfo>& found,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The endless sweep; aborted through its handle.
struct SweepTask {
  std::atomic<bool> aborted{false};
  std::function<void()> cancel;  // wakes the round's pause
  void abort();
};
std::shared_ptr<SweepTask> cast_sweep_spawn(std::vector<Ipv4Addr> hints, std::shared_ptr<SweptDevices> table,
                                            CastProbe probe = {});

// mDNS records first, then swept ones whose id (ASCII case ignored) or ip
// is not listed yet; stably sorted by name in byte order.
std::vector<CastDeviceInfo> merge_cast_devices(const std::vector<CastDeviceInfo>& mdns,
                                               const std::vector<CastDeviceInfo>& swept);

// The discovery slot of the cast service.
struct CastDiscovery {
  std::unique_ptr<MdnsBrowser> mdns;
  std::shared_ptr<MdnsDevices> mdns_devices;
  std::shared_ptr<SweptDevices> swept_devices;
  std::shared_ptr<SweepTask> sweep_task;
  ~CastDiscovery();
};

// Dotted IPv4 texts; others skipped.
std::vector<Ipv4Addr> parse_ipv4_hints(const std::vector<std::string>& hints);

}  // namespace hv::cast
