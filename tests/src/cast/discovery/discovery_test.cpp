// Chromecast discovery: the browse table and the merge rule as tables, the
// collector's bound, and the real thing in a network namespace: a receiver
// announced by python3-zeroconf, others found only by the unicast sweep, and
// one whose port is dropped by nftables.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "src/cast/castv2/channel.h"
#include "src/cast/discovery/discovery.h"
#include "src/cast/discovery/mdns.h"
#include "src/commands/dispatch.h"
#include "src/host/services.h"
#include "tests/support/cast_receiver.h"
#include "tests/support/command_world.h"
#include "tests/support/netns.h"

namespace hv::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using hv::cast::CastDeviceInfo;
using hv::test::CastReceiver;
using hv::test::ReceiverOptions;

// Builds the network once for the whole test program: host 1 is the side the tests run on, hosts 2
// to 7 are addresses for receivers. Setup runs before the first test, so the process has entered
// its namespace before a test uses the network.
struct Net : ::testing::Environment {
  std::unique_ptr<hv::test::Namespace> ns;
  void SetUp() override {
    ns = std::make_unique<hv::test::Namespace>(std::vector<int>{1}, std::vector<int>{2, 3, 4, 5, 6, 7}, "hvmdns",
                                               "10.92.0");
    ASSERT_TRUE(ns->ok);
    hv::test::sh("ip -n " + ns->name + " route add 224.0.0.0/4 dev hv1");
    hv::test::sh("ip -n " + ns->ours + " route add 224.0.0.0/4 dev hv0");
    ASSERT_TRUE(ns->enter());
  }
  void TearDown() override { ns.reset(); }
};
// GoogleTest takes ownership of the environment and deletes it; this pointer only lends the tests
// access to the namespace, and is usable for addresses once SetUp has run.
Net* net = static_cast<Net*>(::testing::AddGlobalTestEnvironment(new Net));

// Appends the host number to the network prefix: with 10.92.0, host 3 becomes 10.92.0.3.
std::string ip_of(int host) { return net->ns->net + "." + std::to_string(host); }

// Instance name and port are fixed, so repeated announcements hit the same record and only
// addresses and TXT values vary.
hv::cast::MdnsResolved announcement(std::vector<std::uint32_t> addresses, std::map<std::string, std::string> txt) {
  return {"Chromecast-Ultra-1a2b._googlecast._tcp.local.", 8009, std::move(addresses), std::move(txt)};
}
constexpr std::uint32_t kAddr = (192u << 24) | (168u << 16) | (1u << 8) | 20u;

TEST(CastMdnsTable, AnnouncementsBecomeRecords) {
  hv::cast::MdnsDevices table;
  hv::cast::cast_mdns_apply(table, announcement({kAddr}, {{"fn", "Living Room"}, {"md", "Chromecast"}, {"ca", "4101"}}));
  ASSERT_EQ(table.map.size(), 1u);
  const auto& d = table.map.begin()->second;
  EXPECT_EQ(d.id, "Chromecast-Ultra-1a2b._googlecast._tcp.local.");
  EXPECT_EQ(d.name, "Living Room");
  EXPECT_EQ(d.model, "Chromecast");
  EXPECT_EQ(d.ip, "192.168.1.20");
  EXPECT_EQ(d.video, true);
  // No fn: the instance label. A new address replaces the record.
  hv::cast::cast_mdns_apply(table, announcement({(169u << 24) | (254u << 16) | 1, kAddr + 1}, {}));
  EXPECT_EQ(table.map.begin()->second.name, "Chromecast-Ultra-1a2b");
  EXPECT_EQ(table.map.begin()->second.ip, "192.168.1.21");
  // The flag was true before. An announcement without "ca" clears it, so the record is replaced as
  // a whole and not merged field by field.
  EXPECT_EQ(table.map.begin()->second.video, std::nullopt);
  // Only link-local and loopback: nothing changes.
  hv::cast::cast_mdns_apply(table, announcement({(169u << 24) | (254u << 16) | 1, (127u << 24) | 1}, {}));
  EXPECT_EQ(table.map.begin()->second.ip, "192.168.1.21");
  // Removal goes by the full instance name, so a goodbye from another instance must leave this
  // record alone.
  hv::cast::cast_mdns_apply(table, hv::cast::MdnsRemoved{"Other._googlecast._tcp.local."});
  EXPECT_EQ(table.map.size(), 1u);
  hv::cast::cast_mdns_apply(table, hv::cast::MdnsRemoved{"Chromecast-Ultra-1a2b._googlecast._tcp.local."});
  EXPECT_TRUE(table.map.empty());

  // The flag is the lowest bit of a decimal number: 4101 is odd and gives true, 4100 is even and
  // gives false. A plus sign is accepted, a minus sign is not, and text that is no number gives no
  // flag. The long run of zeros before a 1 shows that the limit is on the value, not on the count
  // of digits.
  const std::vector<std::pair<std::optional<std::string>, std::optional<bool>>> ca = {
      {"4101", true}, {"4100", false}, {"+5", true}, {"-1", std::nullopt}, {"+", std::nullopt},
      {"abc", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
      // 64 bits at most: 2^64 + 1 would wrap to an odd 1.
      {"18446744073709551615", true}, {"18446744073709551617", std::nullopt}, {"00000000000000000000001", true}};
  for (auto& [text, flag] : ca) {
    std::optional<std::string_view> v;
    if (text) v = *text;
    EXPECT_EQ(hv::cast::cast_video_flag(v), flag) << text.value_or("(none)");
  }
}

TEST(CastMergeRule, OneRecordPerReceiverSortedByBytes) {
  auto rec = [](std::string id, std::string name, std::string ip) {
    CastDeviceInfo d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.ip = std::move(ip);
    return d;
  };
  auto merged = hv::cast::merge_cast_devices(
      {rec("a._googlecast._tcp.local.", "bedroom", "10.0.0.2"), rec("b._googlecast._tcp.local.", "Bedroom", "10.0.0.3")},
      {rec("unicast:x", "Same ip", "10.0.0.2"), rec("unicast:ABC", "Attic", "10.0.0.4"),
       rec("unicast:abc", "Attic again", "10.0.0.5"), rec("A._GOOGLECAST._tcp.local.", "Case", "10.0.0.6")});
  std::vector<std::string> names;
  for (auto& d : merged) names.push_back(d.name);
  // Byte order puts the capital B (0x42) before the small b (0x62), so "Bedroom" comes ahead of
  // "bedroom" although the input had them the other way round.
  EXPECT_EQ(names, (std::vector<std::string>{"Attic", "Bedroom", "bedroom"}));

  // Names are trimmed at both ends. A name of blanks only, a number where a string belongs and a
  // null document each count as absent.
  json none = nullptr, spaced = {{"name", "  Living Room \t"}, {"ssdp_udn", "abc-123"}},
       blank = {{"name", "   "}, {"ssdp_udn", 5}};
  EXPECT_EQ(hv::cast::eureka_info_name_udn(&spaced), std::pair(std::optional<std::string>("Living Room"),
                                                             std::optional<std::string>("abc-123")));
  EXPECT_EQ(hv::cast::eureka_info_name_udn(&blank), std::pair(std::optional<std::string>(), std::optional<std::string>()));
  EXPECT_EQ(hv::cast::eureka_info_name_udn(&none), std::pair(std::optional<std::string>(), std::optional<std::string>()));
  // Only dotted IPv4 text survives as a hint: "tv" is a host name, and 300 does not fit an octet.
  EXPECT_EQ(hv::cast::parse_ipv4_hints({"10.0.0.9", "tv", "300.1.1.1"}),
            (std::vector<hv::cast::Ipv4Addr>{boost::asio::ip::make_address_v4("10.0.0.9")}));
}

TEST(CastSweepRecord, RefreshesPurgesAndNamesANewReceiverOnce) {
  hv::cast::SweptDevices table;
  CastDeviceInfo d;
  d.id = "unicast:abc";
  d.name = "Hall\nTV";
  d.ip = "10.0.0.7";
  const auto t0 = std::chrono::steady_clock::now();
  hv::log::set_debug_enabled(true);
  testing::internal::CaptureStderr();
  // The first record is new and is logged; the second, 12 seconds later, only renews the time the
  // receiver was last seen.
  hv::cast::cast_sweep_record(table, {d}, t0);
  hv::cast::cast_sweep_record(table, {d}, t0 + 12s);
  const std::string err = testing::internal::GetCapturedStderr();
  hv::log::set_debug_enabled(false);
  // Once, and the name's line break only as text.
  EXPECT_EQ(err, "[cast] unicast: Hall\\x0aTV at 10.0.0.7\n");
  // Age counts from the last sighting at 12 s: at 41 s it is 29 s and the record stays, at 42 s it
  // is 30 s and the record goes. Counted from the first sighting, it would already be gone here.
  hv::cast::cast_sweep_record(table, {}, t0 + 41s);
  EXPECT_EQ(table.map.size(), 1u);
  hv::cast::cast_sweep_record(table, {}, t0 + 42s);
  EXPECT_TRUE(table.map.empty());
}

TEST(CastSweepCollect, NeverMoreThanTheBoundInFlight) {
  namespace asio = boost::asio;
  // The probe's counters are plain ints, which relies on the probes running one at a time on this
  // strand. They interleave only where they wait on the timer.
  auto strand = asio::make_strand(hv::cast::cast_executor());
  int in_flight = 0, peak = 0, started = 0;
  std::vector<hv::cast::Ipv4Addr> addresses;
  for (std::uint32_t i = 0; i < 300; ++i) addresses.emplace_back(0x0A000000u + i);
  int started_before_first_done = -1;
  int finished = 0;
  hv::cast::CastProbe probe = [&](hv::cast::Ipv4Addr a) -> asio::awaitable<std::optional<CastDeviceInfo>> {
    ++in_flight;
    ++started;
    peak = std::max(peak, in_flight);
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Delays of 5 to 11 ms make probes finish out of step with their start order, so slots are
    // refilled one by one.
    t.expires_after(std::chrono::milliseconds(5 + (a.to_uint() % 7)));
    co_await t.async_wait(asio::use_awaitable);
    // Keeps the number started when the first probe finishes. 128 there shows that the slots are
    // filled at once, not one after another.
    if (finished++ == 0) started_before_first_done = started;
    --in_flight;
    // 0x0A000000 leaves remainder 1 when divided by 3, so the hits are i = 2, 5, ... 299: 100 of
    // the 300 addresses.
    if (a.to_uint() % 3 == 0) {
      CastDeviceInfo d;
      d.id = "same";
      co_return d;
    }
    co_return std::nullopt;
  };
  auto found = asio::co_spawn(strand, hv::cast::cast_sweep_collect(addresses, 128, probe), asio::use_future).get();
  EXPECT_EQ(peak, 128);
  EXPECT_EQ(started_before_first_done, 128);
  EXPECT_EQ(found.size(), 100u);  // the same id twice stays twice
  // With no addresses the round must still complete; otherwise get() would block for good.
  auto none = asio::co_spawn(strand, hv::cast::cast_sweep_collect({}, 128, probe), asio::use_future).get();
  EXPECT_TRUE(none.empty());
}

// Stopped, a round hands back what it has at once: the probes still in
// flight (here, ones that never end) are not waited for.
TEST(CastSweepCollect, AStopEndsTheRoundWithoutItsProbes) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(hv::cast::cast_executor());
  std::vector<hv::cast::Ipv4Addr> addresses;
  for (std::uint32_t i = 0; i < 300; ++i) addresses.emplace_back(0x0A000000u + i);
  // Both are atomic because the test thread sets or reads them while probes run on the executor.
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  hv::cast::CastProbe probe = [&](hv::cast::Ipv4Addr a) -> asio::awaitable<std::optional<CastDeviceInfo>> {
    ++started;
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Even addresses finish after 1 ms, odd ones hold their slot for an hour. Taken in order, the
    // 128th odd address is i = 255, so after 256 starts the slots are all held and the round
    // cannot finish by itself.
    t.expires_after(a.to_uint() % 2 ? std::chrono::hours(1) : std::chrono::milliseconds(1));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    CastDeviceInfo d;
    d.id = a.to_string();
    co_return d;
  };
  auto round = asio::co_spawn(strand, hv::cast::cast_sweep_collect(addresses, 128, probe, &stop), asio::use_future);
  // Waits at most 5 s for the slots to fill, so that the stop arrives with probes in flight.
  for (int i = 0; i < 500 && started < 128; ++i) std::this_thread::sleep_for(10ms);
  stop = true;
  // The limit lies far below the hour the odd probes take, so a round that waited for them would
  // fail here.
  ASSERT_EQ(round.wait_for(30s), std::future_status::ready);
  auto found = round.get();
  EXPECT_LT(started.load(), 300);
  // 150 of the addresses are even; a result that large would mean the round had gone on to the end
  // of the list.
  EXPECT_LT(found.size(), 150u);
}

// A sweep started while an aborted one is still in its round waits for it:
// never two sweeps at once.
TEST(CastSweepSpawn, ARestartWaitsForTheAbortedSweep) {
  namespace asio = boost::asio;
  std::atomic<bool> overlapped{false};
  std::atomic<int> second_probes{0};
  std::shared_ptr<hv::cast::SweepTask> first;
  // The 300 ms wait outlasts the 50 ms pause below, so the abort is meant to land while this probe
  // is in flight. as_tuple turns a cancelled wait into a value instead of an exception.
  hv::cast::CastProbe slow = [](hv::cast::Ipv4Addr) -> asio::awaitable<std::optional<CastDeviceInfo>> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(300));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::nullopt;
  };
  first = hv::cast::cast_sweep_spawn({hv::cast::Ipv4Addr(0x0A000001u)}, std::make_shared<hv::cast::SweptDevices>(), slow);
  std::this_thread::sleep_for(50ms);
  first->abort();
  // Each probe of the second sweep checks that the first has ended, so one early probe is enough
  // to set overlapped.
  hv::cast::CastProbe counted = [&](hv::cast::Ipv4Addr) -> asio::awaitable<std::optional<CastDeviceInfo>> {
    if (!first->ended) overlapped = true;
    ++second_probes;
    co_return std::nullopt;
  };
  // Passing the first task is what tells the new sweep whom to wait for.
  auto second = hv::cast::cast_sweep_spawn({hv::cast::Ipv4Addr(0x0A000001u)}, std::make_shared<hv::cast::SweptDevices>(),
                                           counted, first);
  for (int i = 0; i < 1000 && second_probes == 0; ++i) std::this_thread::sleep_for(10ms);
  second->abort();
  EXPECT_GT(second_probes.load(), 0);
  EXPECT_TRUE(first->ended);
  EXPECT_FALSE(overlapped);
  // The counted probe refers to locals of this test, so the second sweep has to end before they go
  // out of scope.
  for (int i = 0; i < 1000 && !second->ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(second->ended);
}

// A cache-flush answer replaces the addresses heard before; without the bit
// the latest heard comes first. Either way the record takes the new one.
TEST(CastMdnsCache, CacheFlushReplacesStaleAddresses) {
  const std::string service = "_googlecast._tcp.local.";
  // Writes a name in DNS wire form: a length byte before each label and a zero byte at the end, so
  // "tv.local." becomes 2 tv 5 local 0. The input must end in a dot; that is what brings start to
  // the end of the string and stops the loop.
  auto name = [](const std::string& dotted) {
    std::string out;
    std::size_t start = 0;
    while (start < dotted.size()) {
      auto dot = dotted.find('.', start);
      out.push_back(static_cast<char>(dot - start));
      out += dotted.substr(start, dot - start);
      start = dot + 1;
    }
    return out + std::string(1, '\0');
  };
  // Network byte order, high byte first: 8009 becomes 0x1F 0x49.
  auto u16 = [](unsigned v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; };
  // Owner, type, class, lifetime, data length, data. The top bit of the class is the cache-flush
  // bit, hence 0x8001 against 0x0001. The lifetime is a 32-bit field, written as two halves: 0 and
  // 120 make 120 seconds.
  auto record = [&](const std::string& owner, unsigned type, bool flush, const std::string& rdata) {
    return name(owner) + u16(type) + u16(flush ? 0x8001 : 0x0001) + u16(0) + u16(120) + u16(unsigned(rdata.size())) + rdata;
  };
  // An address record (type 1) for tv.local. whose data is 192.168.1 and the given last octet.
  auto a = [&](std::uint8_t last, bool flush) {
    return record("tv.local.", 1, flush, std::string{'\xC0', '\xA8', '\x01', static_cast<char>(last)});
  };
  // The header has six 16-bit fields: id, flags, and four counts. 0x8400 marks an authoritative
  // response; only the answer count is filled, and it must match the records appended.
  auto packet = [&](const std::vector<std::string>& records) {
    std::string p = u16(0) + u16(0x8400) + u16(0) + u16(unsigned(records.size())) + u16(0) + u16(0);
    for (const auto& r : records) p += r;
    return p;
  };
  const std::string inst = "Living._googlecast._tcp.local.";
  // Service data in order: priority, weight, port, target host. The target has to be the owner of
  // the address records, or the instance never gets an address.
  const std::string srv = u16(0) + u16(0) + u16(8009) + name("tv.local.");
  hv::cast::MdnsCache cache(service);
  hv::cast::MdnsDevices table;
  // Runs a packet through the cache and applies each event to the table, then gives the record's
  // address. The count check comes first because operator[] would insert an empty record.
  auto feed = [&](const std::string& p) {
    for (const auto& e : cache.feed(p)) hv::cast::cast_mdns_apply(table, e);
    return table.map.count(inst) ? table.map[inst].ip : std::string();
  };
  // The three records form the chain that resolves a receiver: pointer (12) from service to
  // instance, service (33) from instance to host, address from host to number.
  EXPECT_EQ(feed(packet({record(service, 12, false, name(inst)), record(inst, 33, true, srv), a(20, true)})),
            "192.168.1.20");
  // The receiver moved: its flushed answer names only the new address.
  EXPECT_EQ(feed(packet({a(21, true)})), "192.168.1.21");
  // Both addresses carry the flush bit in one packet. The second must not wipe out the first: a
  // flush replaces what earlier packets said, not its neighbours.
  auto resolved = cache.feed(packet({a(21, true), a(22, true)}));
  ASSERT_FALSE(resolved.empty());
  EXPECT_EQ(std::get<hv::cast::MdnsResolved>(resolved.back()).addresses, (std::vector<std::uint32_t>{
      (192u << 24) | (168u << 16) | (1u << 8) | 21u, (192u << 24) | (168u << 16) | (1u << 8) | 22u}));
  // Without the bit a new address is added, and taken first.
  EXPECT_EQ(feed(packet({a(30, false)})), "192.168.1.30");
}

Reply call(std::string name, json args = json::object()) {
  return hv::test::call_command(std::move(name), args.dump(), std::chrono::seconds(30));
}

// Asks for the list every 100 ms until it matches or the limit passes. It hands back the last list
// in both cases, so a caller has to check the content itself and can print it on failure.
std::optional<json> wait_devices(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    json list = json::parse(call("cast_devices").body);
    if (match(list)) return list;
    if (std::chrono::steady_clock::now() >= deadline) return list;
    std::this_thread::sleep_for(100ms);
  }
}
// The pointer leads into the caller's list and is valid only while that list is neither changed
// nor reassigned; null means no such device.
const json* by_id(const json& list, const std::string& id) {
  for (auto& d : list)
    if (d["id"] == id) return &d;
  return nullptr;
}
const json* by_ip(const json& list, const std::string& ip) {
  for (auto& d : list)
    if (d["ip"] == ip) return &d;
  return nullptr;
}

// Receivers share the same two ports and differ by address. They run in the namespace on the far
// side, so the tests reach them over the virtual network.
ReceiverOptions receiver(int host, std::vector<std::string> extra) {
  ReceiverOptions o;
  o.host = ip_of(host);
  o.port = 8009;
  o.info_port = 8008;
  o.netns = net->ns->name;
  o.extra = std::move(extra);
  return o;
}

// A port 5353 held without address sharing: the start answers, and nothing
// runs.
TEST(CastDiscovery, AFailedStartIsAnAnswer) {
  // Without SO_REUSEADDR or SO_REUSEPORT on this socket, a later bind to the same port fails. The
  // zeroed address means any interface, so it conflicts whichever one discovery picks.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5353);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket is closed once the answer is in, before the checks, so the port is free again for
  // the next test even if one of them fails.
  Reply r = call("cast_discover_start");
  ::close(fd);
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_EQ(r.body.rfind("mdns: ", 0), 0u) << r.body;
  EXPECT_EQ(call("cast_devices").body, "[]");
}

TEST(CastDiscovery, MulticastAnnouncementsAndTheUnicastSweep) {
  // The list must start out empty: devices outlive a stop, so leftovers from an earlier discovery
  // would show up here.
  EXPECT_EQ(call("cast_devices").body, "[]");
  // Each host plays one case: 2 is announced, 3 gives padded but usable information, 4 answers
  // 404, 5 too much, 7 no JSON, and 6 has its cast port dropped.
  CastReceiver announced(receiver(2, {"--name", "Sim TV"}));
  CastReceiver swept(receiver(3, {"--name", "  Living Room ", "--udn", "abc-123"}));
  CastReceiver no_info(receiver(4, {"--info", "404"}));
  CastReceiver huge_info(receiver(5, {"--info", "huge"}));
  CastReceiver dropped(receiver(6, {}));
  CastReceiver not_json(receiver(7, {"--info", "nonjson"}));
  ASSERT_TRUE(announced.ready() && swept.ready() && no_info.ready() && huge_info.ready() && dropped.ready() &&
              not_json.ready());
  const std::string nft = "ip netns exec " + net->ns->name + " nft ";
  ASSERT_EQ(hv::test::sh(nft + "add table inet hvdrop"), 0);
  ASSERT_EQ(hv::test::sh(nft + "'add chain inet hvdrop in { type filter hook input priority 0; }'"), 0);
  // A drop, unlike a refusal, sends nothing back, so a connection attempt to host 6 ends only by a
  // time limit. Port 8008 is not covered by the rule.
  ASSERT_EQ(hv::test::sh(nft + "add rule inet hvdrop in ip daddr " + ip_of(6) + " tcp dport 8009 drop"), 0);

  hv::test::TempDir dir;
  auto announcer = std::make_unique<hv::test::Child>(
      net->ns->name,
      std::vector<std::string>{"/usr/bin/python3", hv::test::support_script("mdns_announce.py"), "--address", ip_of(2),
                               "--instance", "Chromecast-Ultra-1a2b", "--txt", "fn=Kitchen <TV>\n", "--txt",
                               "md=Chromecast", "--txt", "ca=4101"},
      dir.file("announce.log"));
  const std::string full = "Chromecast-Ultra-1a2b._googlecast._tcp.local.";
  // Waits up to 10 s for the script to report its announcement, so the short limit on the browse
  // below does not include Python's start.
  for (int i = 0; i < 200 && hv::test::read_bytes(dir.file("announce.log")).find("announced") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);

  // "tv" is not an address and is skipped as a hint; the start succeeds all the same. A second
  // start while discovery runs also answers null.
  ASSERT_EQ(call("cast_discover_start", {{"hints", {"tv", ip_of(3)}}}).body, "null");
  EXPECT_EQ(call("cast_discover_start").body, "null");
  auto list = wait_devices([&](const json& l) { return by_id(l, full) != nullptr; }, 3s);
  const json* m = by_id(*list, full);
  ASSERT_TRUE(m) << list->dump();
  // The line break and the angle brackets come through unchanged: escaping belongs to the log, not
  // to the device record.
  EXPECT_EQ((*m)["name"], "Kitchen <TV>\n");
  EXPECT_EQ((*m)["model"], "Chromecast");
  EXPECT_EQ((*m)["ip"], ip_of(2));
  EXPECT_EQ((*m)["port"], 8009);
  EXPECT_EQ((*m)["video"], true);

  // Waits for the four together, because the check below that host 6 is absent means something
  // only after a finished round.
  list = wait_devices([&](const json& l) { return by_ip(l, ip_of(3)) && by_ip(l, ip_of(4)) && by_ip(l, ip_of(5)) && by_ip(l, ip_of(7)); },
                      40s);
  const json* s = by_ip(*list, ip_of(3));
  ASSERT_TRUE(s) << list->dump();
  // The whole object is compared: the name is trimmed, the id comes from the reported udn, and
  // model and video stay empty because the sweep does not learn them.
  EXPECT_EQ(*s, json::parse(R"({"id":"unicast:abc-123","name":"Living Room","model":"","ip":")" + ip_of(3) +
                            R"(","port":8009,"video":null})"));
  // No usable information: the TLS handshake decides, the address names it.
  for (int host : {4, 5, 7}) {
    const json* t = by_ip(*list, ip_of(host));
    ASSERT_TRUE(t) << list->dump();
    EXPECT_EQ((*t)["name"], ip_of(host));
    EXPECT_EQ((*t)["id"], "unicast:" + ip_of(host));
  }
  // That round probed every address: the dropped port was not found, and
  // the announced receiver, also swept, is listed once.
  EXPECT_EQ(by_ip(*list, ip_of(6)), nullptr);
  // The receiver's own event log shows what was requested, so path and agent are checked as they
  // arrived.
  auto asked = swept.wait_for([](const json& e) { return e["ev"] == "info_request"; }, 1s);
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["path"], "/setup/eureka_info?params=name,ssdp_udn");
  EXPECT_EQ((*asked)["agent"], "linux/1.0 UPnP/1.0 Halvane/1.52.0");
  int twice = 0;
  for (auto& d : *list) twice += d["ip"] == ip_of(2);
  EXPECT_EQ(twice, 1);

  announcer.reset();  // goodbye packets
  // Here the match is absence: the wait ends as soon as the announced id has left the list.
  list = wait_devices([&](const json& l) { return by_id(l, full) == nullptr; }, 3s);
  EXPECT_EQ(by_id(*list, full), nullptr) << list->dump();

  EXPECT_EQ(call("cast_discover_stop").body, "null");
  // The receivers found stay listed for the next cast menu, also once it
  // looks for them again.
  json kept = json::parse(call("cast_devices").body);
  EXPECT_TRUE(by_ip(kept, ip_of(3))) << kept.dump();
  ASSERT_EQ(call("cast_discover_start").body, "null");
  kept = json::parse(call("cast_devices").body);
  EXPECT_TRUE(by_ip(kept, ip_of(3))) << kept.dump();
  EXPECT_EQ(call("cast_discover_stop").body, "null");
  // Stopping twice is allowed and gives the same answer.
  EXPECT_EQ(call("cast_discover_stop").body, "null");
  hv::test::sh(nft + "delete table inet hvdrop");
}

}  // namespace
}  // namespace hv::commands
