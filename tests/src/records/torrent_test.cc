/*
 * Pins the text forms of the torrent records: routes, encryption modes, session preferences, the
 * roots file and the results that are only written. Most reading cases run through read_both with
 * a small function that turns the record into a short summary, and show_route serves both the
 * route cases and the preferences that contain a route. Command arguments are checked apart, since
 * their errors wrap the same reader messages with the argument and command names.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/args.h"
#include "src/records/torrent.h"
#include "tests/src/records/read_both.h"

namespace {

using hv::json::to_json_text;
using hv::test::Case;
using hv::test::read_both;
using namespace hv::records;

// The name is shown only for Iface, so a name given with another kind leaves no trace in the
// result. There is no default branch, which lets a compiler warn when a new kind is not handled;
// the last return is reached only by a value outside the listed kinds.
std::string show_route(const Route& r) {
  switch (r.kind) {
    case Route::Kind::Auto: return "auto";
    case Route::Kind::Direct: return "direct";
    case Route::Kind::Iface: return "iface:" + r.name;
  }
  return "?";
}

// The kind decides which other members are looked at: a name of 5 is ignored for direct but is a
// type error for iface, and kind may come after name. In the array form the first element is the
// kind and is not counted in the lengths reported for the rest, so ["iface"] has length 0 and
// ["iface","a","b"] has length 2.
TEST(TorrentRecords, RouteForms) {
  Case cases[] = {
      {R"({"kind":"auto"})", "auto"},
      {R"({"kind":"auto","name":"eth"})", "auto"},
      {R"({"kind":"direct","name":5})", "direct"},
      {R"({"name":"wg0","kind":"iface"})", "iface:wg0"},
      {R"({"kind":"iface"})", "missing field `name`"},
      {R"({"kind":"iface","name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"iface","name":null})", "invalid type: null, expected a string"},
      {R"({"kind":"Auto"})", "unknown variant `Auto`, expected one of `auto`, `direct`, `iface`"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"name":"x"})", "missing field `kind`"},
      {"{}", "missing field `kind`"},
      {"null", "invalid type: null, expected internally tagged enum Route"},
      {R"("auto")", R"(invalid type: string "auto", expected internally tagged enum Route)"},
      {"1", "invalid type: integer `1`, expected internally tagged enum Route"},
      {"[]", "missing field `kind`"},
      {R"(["direct"])", "direct"},
      {R"(["iface"])", "invalid length 0, expected struct variant Route::Iface with 1 element"},
      {R"(["iface","wg0"])", "iface:wg0"},
      {R"(["iface",1])", "invalid type: integer `1`, expected a string"},
      {R"(["iface","a","b"])", "invalid length 2, expected fewer elements in array"},
      {R"([true])", "invalid type: boolean `true`, expected variant identifier"},
  };
  // The record type has to be spelled out, since it cannot be deduced from the input text.
  for (const auto& c : cases) EXPECT_EQ(read_both<Route>(c.in, show_route), c.want) << c.in;

  // Repeated members can only be seen in text.
  EXPECT_EQ(hv::json::from_text<Route>(R"({"kind":"auto","kind":"auto"})").error(),
            "duplicate field `kind`");
  // The variant's own field is checked for repeats as well as the tag.
  EXPECT_EQ(hv::json::from_text<Route>(R"({"kind":"iface","name":"a","name":"b"})").error(),
            "duplicate field `name`");
}

// A mode is either a bare name or a map with exactly one key, the name, holding null. An empty map
// and a map with two keys therefore fail with the same message. Names are case-sensitive in both
// forms.
TEST(TorrentRecords, EncryptionModeForms) {
  auto show = [](EncryptionMode m) { return std::string(encryption_mode_name(m)); };
  Case cases[] = {
      {R"("off")", "off"},
      {R"("on")", "on"},
      {R"("only")", "only"},
      {R"({"on":null})", "on"},
      {R"({"only":null})", "only"},
      {R"("ON")", "unknown variant `ON`, expected one of `off`, `on`, `only`"},
      {R"({"ON":null})", "unknown variant `ON`, expected one of `off`, `on`, `only`"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"on":null,"off":null})", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {R"(["on"])", "invalid type: sequence, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_both<EncryptionMode>(c.in, show), c.want) << c.in;
  // Writing gives the bare name, although the map form can be read too.
  EXPECT_EQ(to_json_text(EncryptionMode::Only), R"("only")");

  using nlohmann::json;
  // The argument reader takes the value under "mode" and accepts the map form just as the record
  // reader does.
  auto m = arg_encryption_mode(hv::json::Payload(json::parse(R"({"mode":{"on":null}})")), "torrent_set_encryption");
  // Stops the test before the result is dereferenced.
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, EncryptionMode::On);
  EXPECT_EQ(arg_encryption_mode(hv::json::Payload(json::parse(R"({"mode":"ON"})")), "torrent_set_encryption").error(),
            "invalid args `mode` for command `torrent_set_encryption`: unknown variant `ON`, expected one of `off`, `on`, `only`");
}

// A missing route means auto, but a null one is passed to the route reader and refused. That is
// also why four array elements are enough while three are not: only the fifth field has a default.
// The message still names the full count of 5.
TEST(TorrentRecords, SessionPrefs) {
  // Flags leave a word only when set, and the brackets keep an empty proxy visible: "fwd only []
  // auto" is seeding off, forwarding on, mode only, no proxy and the default route.
  auto show = [](const SessionPrefs& p) {
    return std::string(p.seeding ? "seed " : "") + (p.port_forward ? "fwd " : "") +
           std::string(encryption_mode_name(p.encryption)) + " [" + p.proxy + "] " +
           show_route(p.route);
  };
  Case cases[] = {
      {R"({"seeding":false,"portForward":true,"encryption":"only","proxy":""})", "fwd only [] auto"},
      {R"({"seeding":true,"portForward":false,"encryption":"off","proxy":"socks5://h:1","route":{"kind":"iface","name":"wg0"},"vpnAsk":true})",
       "seed off [socks5://h:1] iface:wg0"},
      {R"({"seeding":true,"portForward":false,"encryption":"off","proxy":"","route":null})",
       "invalid type: null, expected internally tagged enum Route"},
      {R"({"portForward":false,"encryption":"off","proxy":""})", "missing field `seeding`"},
      {R"({"seeding":true,"portForward":false,"encryption":"On","proxy":""})",
       "unknown variant `On`, expected one of `off`, `on`, `only`"},
      {R"([true,false,"on","x"])", "seed on [x] auto"},
      {R"([true,false,"on"])", "invalid length 3, expected struct SessionPrefs with 5 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_both<SessionPrefs>(c.in, show), c.want) << c.in;

  using nlohmann::json;
  // One payload serves two failures. Its prefs lack several required fields, and the first in
  // field order, seeding, is reported; the route key is absent altogether, which gives a message
  // about the key instead of the value.
  hv::json::Payload p(json::parse(R"({"source":"magnet:?","prefs":{"portForward":false}})"));
  EXPECT_EQ(arg_session_prefs(p, "torrent_add").error(),
            "invalid args `prefs` for command `torrent_add`: missing field `seeding`");
  EXPECT_EQ(arg_route(p, "torrent_set_route").error(),
            "invalid args `route` for command `torrent_set_route`: command torrent_set_route missing required key route");
}

// Both fields have defaults in the map form, so {} reads as an empty record. The array form needs
// at least the root: one element is accepted, but [] fails with length 0.
TEST(TorrentRecords, RootsFile) {
  // Writing can fail on a path that is not UTF-8, hence the dereference; the paths in these cases
  // are plain ASCII.
  auto show = [](const RootsRecord& r) { return *hv::json::to_json(r); };
  Case cases[] = {
      {"{}", R"({"root":null,"seen":[]})"},
      {R"(["D:\\Torrents"])", R"({"root":"D:\\Torrents","seen":[]})"},
      {R"({"root":"/m/t","seen":["/a","/b"],"other":1})", R"({"root":"/m/t","seen":["/a","/b"]})"},
      {R"({"root":null,"seen":[]})", R"({"root":null,"seen":[]})"},
      {"[]", "invalid length 0, expected struct RootsRecord with 2 elements"},
      {R"({"seen":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {"7", "invalid type: integer `7`, expected struct RootsRecord"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_both<RootsRecord>(c.in, show), c.want) << c.in;
  // Space around the value is accepted, but a second value after it is not.
  EXPECT_TRUE(read_roots_record(" {}\n"));
  EXPECT_FALSE(read_roots_record("{} {}"));
  // The byte 0xfe never occurs in UTF-8, so this path has no exact JSON string and writing reports
  // an error instead of altering it.
  EXPECT_EQ(write_roots_record(RootsRecord{std::filesystem::path("/t/\xfe"), {}}).error(),
            "path contains invalid UTF-8 characters");
}

TEST(TorrentRecords, Results) {
  EXPECT_EQ(write_port_status(PortStatus{"off", 0, std::nullopt}),
            R"({"state":"off","port":0,"detail":null})");
  EXPECT_EQ(write_port_status(PortStatus{"mapped", 51413, "192.168.1.5:?"}),
            R"({"state":"mapped","port":51413,"detail":"192.168.1.5:?"})");
  EXPECT_EQ(to_json_text(NetRouteReport{}),
            R"({"interfaces":[],"direct":null,"via":null,"via_vpn":false})");
  // Here the route in use differs from the direct one: via names the interface marked as vpn, and
  // the interfaces keep the order they were given in.
  EXPECT_EQ(to_json_text(NetRouteReport{{{"wg0", "wg0", std::nullopt, true}, {"eth0", "eth0", "10.0.0.2", false}},
                                        "eth0", "wg0", true}),
            R"({"interfaces":[{"name":"wg0","label":"wg0","addr":null,"vpn":true},{"name":"eth0","label":"eth0","addr":"10.0.0.2","vpn":false}],"direct":"eth0","via":"wg0","via_vpn":true})");
  EXPECT_EQ(to_json_text(TorrentAdded{"ab", std::nullopt, {}, {}}),
            R"({"info_hash":"ab","name":null,"files":[],"trackers":[]})");
  EXPECT_EQ(to_json_text(TorrentAdded{"ab", "N", {{1, "d/f.mkv", 10, "http://127.0.0.1:1/t/ab/1/f.mkv"}}, {"udp://t"}}),
            R"({"info_hash":"ab","name":"N","files":[{"index":1,"path":"d/f.mkv","size":10,"url":"http://127.0.0.1:1/t/ab/1/f.mkv"}],"trackers":["udp://t"]})");
  TorrentStatus st;
  st.state = "live";
  // JSON has no NaN, so this speed must come out as null to keep the text parseable.
  st.down_bps = NAN;
  st.up_bps = 1.5;
  // This is the largest unsigned 64-bit value. It must be written as an unsigned integer: as a
  // signed one it would turn negative, and as a double it would lose digits.
  st.total_size = 18446744073709551615ull;
  EXPECT_EQ(to_json_text(st),
            R"({"state":"live","error":null,"peers":0,"peers_seen":0,"down_bps":null,"up_bps":1.5,"file_done":0,"file_size":0,"total_done":0,"total_size":18446744073709551615,"banned_peers":0,"error_kind":null})");
  EXPECT_EQ(*write_torrent_list({{"F", "/c/F", std::nullopt, 5, std::nullopt}}),
            R"([{"folder":"F","path":"/c/F","info_hash":null,"size":5,"name":null}])");
  // One path that is not UTF-8 makes the whole list fail; the entry is not skipped.
  EXPECT_FALSE(write_torrent_list({{"F", "/c/\xff", std::nullopt, 5, std::nullopt}}));
  // A range is written as a start and end pair. Whole doubles keep their ".0", and an infinite end
  // becomes null as NaN does.
  EXPECT_EQ(write_buffered_ranges({{0.0, 0.25}, {0.5, INFINITY}}), "[[0.0,0.25],[0.5,null]]");
  EXPECT_EQ(write_buffered_ranges({}), "[]");
}

}  // namespace
