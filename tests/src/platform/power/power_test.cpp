// The power state read from a power-supply folder laid out like sysfs, and
// its 10 s cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "src/platform/power/power.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Owns a temporary folder with one sub-folder per supply and one file per attribute, each value
// ending in a newline. The destructor removes it all.
struct Supplies {
  fs::path root;
  Supplies() {
    // mkdtemp fills in the X's in place, so it needs a writable string. The pointer it returns
    // lies inside tmpl and is copied into root before tmpl goes.
    std::string tmpl = (fs::temp_directory_path() / "hv-power-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
  }
  ~Supplies() { fs::remove_all(root); }
  void add(const std::string& name, const std::map<std::string, std::string>& attrs) {
    fs::create_directories(root / name);
    for (const auto& [k, v] : attrs) std::ofstream(root / name / k) << v << "\n";
  }
};

using Attrs = std::map<std::string, std::string>;

struct Case {
  const char* name;
  std::vector<std::pair<std::string, Attrs>> supplies;
  bool on_battery;
};

}  // namespace

TEST(Power, StateFromTheSupplies) {
  // An online mains or USB supply means not on battery, even when another adapter is offline. With
  // every adapter offline, a battery counts as in use even at "Full". Without an adapter entry the
  // battery's own status decides, and a battery with scope "Device" is left out.
  const std::vector<Case> cases = {
      {"desktop without any supply", {}, false},
      {"desktop with mains only", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, false},
      {"laptop plugged in", {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Charging"}}}}, false},
      {"laptop unplugged", {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}}, true},
      {"unplugged, battery full and idle", {{"ADP1", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Full"}}}}, true},
      {"charging over USB-C while the mains entry is off",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Charging"}}}},
       false},
      {"battery without an adapter entry, discharging", {{"BAT1", {{"type", "Battery"}, {"status", "Discharging"}}}}, true},
      {"battery without an adapter entry, charging", {{"BAT1", {{"type", "Battery"}, {"status", "Charging"}}}}, false},
      {"only a wireless mouse's battery", {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}}}}, false},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so no supply of an earlier case is read again.
    Supplies s;
    for (const auto& [name, attrs] : c.supplies) s.add(name, attrs);
    EXPECT_EQ(hv::power::on_battery_from(s.root), c.on_battery) << c.name;
  }
  // A folder that does not exist gives false, as an empty one does.
  EXPECT_FALSE(hv::power::on_battery_from("/no/such/folder"));
}

TEST(Power, AnswerKeptForTenWholeSeconds) {
  hv::power::PowerCache cache;
  int queries = 0;
  bool state = false;
  // Captures by reference, so the later change of state shows up only when the cache really asks
  // again.
  auto query = [&] {
    ++queries;
    return state;
  };
  // The time is passed in, so the test crosses the ten seconds without sleeping.
  auto t0 = hv::power::PowerCache::Clock::now();
  EXPECT_FALSE(cache.get(query, t0));
  state = true;  // the charger is pulled
  EXPECT_FALSE(cache.get(query, t0 + 9999ms));
  EXPECT_EQ(queries, 1);
  // At exactly 10 s the answer is already too old: 9999 ms still gave the kept false, this call
  // asks again and gets true.
  EXPECT_TRUE(cache.get(query, t0 + 10s));
  EXPECT_EQ(queries, 2);
  // a failed query answers false, and that answer is kept like any other
  EXPECT_FALSE(cache.get([]() -> bool { throw 1; }, t0 + 21s));
  // The failure at 21 s replaced the true kept since 10 s. One second later the query would answer
  // true, but the kept false is returned.
  EXPECT_FALSE(cache.get(query, t0 + 22s));
}

TEST(Power, ConcurrentCallersShareOneQuery) {
  hv::power::PowerCache cache;
  std::atomic<int> queries{0};
  // All threads pass the same time, so the first answer has age zero for the others and cannot
  // expire between them.
  auto now = hv::power::PowerCache::Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      cache.get([&] {
        ++queries;
        // Keeps the first query running while other threads arrive. A cache that let them through
        // before the answer was stored would count more than one.
        std::this_thread::sleep_for(5ms);
        return true;
      }, now);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(queries.load(), 1);
  // this machine's own answer is one of the two, and asking twice is cheap
  (void)hv::power::on_battery();
  (void)hv::power::on_battery();
}
