// A real renderer (gmediarender with GStreamer fakesinks that keep time) and a real media
// server (minidlna) in a network namespace of the test's own, found,
// described, driven and left as the interface would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "base/http/client.h"
#include "src/cast/server/media_server.h"
#include "src/dlna/diagnose/diagnose.h"
#include "src/dlna/discovery/discovery.h"
#include "src/dlna/service/service.h"
#include "src/dlna/soap/http.h"
#include "src/host/services.h"
#include "tests/support/home.h"
#include "tests/support/netns.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace hv::dlna;
using namespace std::chrono_literals;

namespace {

// Drives a real renderer through discovery, connection, loading, control and disconnect, and
// checks what it reports and fetches. The suite builds one shared world: it enters the network
// namespace, writes the media, starts both daemons and waits for the renderer to answer. The
// playback tests then create their own DlnaService, which holds the device, and CastService, which
// holds the media server the clip is fetched from. Changes on the renderer show up with a delay,
// so the tests poll for a condition up to a time limit.
constexpr const char* kUuid = "5c1e7a0e-0000-4000-8000-00000000a11e";
constexpr const char* kName = "Halvane Test Renderer";

template <class F>
bool wait_until(F&& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// Members are destroyed in reverse order: the daemons go before the home, the directory with their
// files, and the namespace they run in.
struct World {
  hv::test::Namespace ns{{1}, {2}, "hvdlna", "10.79.0"};
  hv::test::TempDir dir;
  std::unique_ptr<hv::test::ProcessHome> home;
  std::unique_ptr<hv::test::Child> renderer, library;
  std::string clip, sub;
  std::string renderer_log;
};
World* world = nullptr;

class DlnaRenderer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World;
    ASSERT_TRUE(world->ns.ok);
    // Every thread the DLNA and media-server pools start lives in here.
    ASSERT_TRUE(world->ns.enter());
    world->home = std::make_unique<hv::test::ProcessHome>();
    const auto& d = world->dir.path();
    world->clip = (d / "clip.webm").string();
    // The length of 40 seconds matters: later tests seek to 20, start at 24 and expect the final
    // place to be below 40.
    ASSERT_EQ(hv::test::run_command("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=duration=40:size=160x120:"
                                    "rate=10 -f lavfi -i sine=duration=40 -c:v libvpx -b:v 100k -deadline realtime -cpu-used 8 -c:a libvorbis " +
                                    world->clip)
                  .status,
              0);
    // The caption has a single line, shown from second 1 to second 5; the playback test looks for
    // both its text and its times after the conversion.
    world->sub = (d / "clip.ass").string();
    hv::test::write_bytes(world->sub,
                          "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\n"
                          "Style: Default,Sans,20\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, "
                          "MarginR, MarginV, Effect, Text\nDialogue: 0,0:00:01.00,0:00:05.00,Default,,0,0,0,,Hello there\n");
    fs::create_directories(d / "library" / "db");
    hv::test::write_bytes(d / "library" / "media" / "song.webm", hv::test::read_bytes(world->clip));
    hv::test::write_bytes(d / "library" / "minidlna.conf",
                          "port=8200\nnetwork_interface=hv1\nmedia_dir=V," + (d / "library" / "media").string() +
                              "\ndb_dir=" + (d / "library" / "db").string() + "\nlog_dir=" +
                              (d / "library").string() + "\nfriendly_name=Halvane Test Library\ninotify=no\n");
    world->renderer_log = (d / "renderer.log").string();
    // The fixed identifier and port let the tests recognise this renderer and know its URLs
    // beforehand.
    world->renderer = std::make_unique<hv::test::Child>(
        world->ns.name,
        std::vector<std::string>{"gmediarender", "-I", "hv1", "-p", "49494", "-u", kUuid, "-f", kName,
                                 "--gstout-audiopipe=fakesink sync=true", "--gstout-videopipe=fakesink sync=true", "--logfile", "stdout"},
        world->renderer_log);
    world->library = std::make_unique<hv::test::Child>(
        world->ns.name,
        std::vector<std::string>{"minidlnad", "-d", "-f", (d / "library" / "minidlna.conf").string(), "-P",
                                 (d / "library" / "pid").string()},
        (d / "library.log").string());
    // Both answer once their HTTP servers are up.
    hv::http::Client probe;
    ASSERT_TRUE(wait_until(
        [&] {
          hv::http::Request r;
          r.url = "http://10.79.0.2:49494/description.xml";
          // A short limit for each request keeps one stuck attempt from using up the 20 seconds.
          r.timeout = 1s;
          return probe.send(r).ok();
        },
        20s));
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
};

// Identifiers are compared without the uuid: prefix.
bool has_renderer(const std::vector<hv::records::DlnaDeviceInfo>& list) {
  for (const auto& d : list)
    if (d.id == kUuid) return true;
  return false;
}

// Found by discovery, as the menu finds it, then connected.
void connect_to_renderer(DlnaService& svc) {
  dlna_discover_start(svc, {});
  // A failed ASSERT only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  ASSERT_TRUE(wait_until([&] { return has_renderer(dlna_devices(svc)); }, 30s));
  hv::records::DlnaDeviceInfo device;
  // The device is copied before the search is stopped, because stopping empties the list.
  for (const auto& d : dlna_devices(svc))
    if (d.id == kUuid) device = d;
  dlna_discover_stop(svc);
  dlna_connect(svc, device);
}

}  // namespace

TEST_F(DlnaRenderer, FoundByMulticastWithItsDescriptionAndFormats) {
  DlnaService svc;
  dlna_discover_start(svc, {});
  ASSERT_TRUE(wait_until([&] { return has_renderer(dlna_devices(svc)); }, 30s));
  auto list = dlna_devices(svc);
  dlna_discover_stop(svc);
  EXPECT_TRUE(dlna_devices(svc).empty());
  for (const auto& d : list) {
    EXPECT_NE(d.name, "Halvane Test Library");  // a media server is never listed
    if (d.id != kUuid) continue;
    EXPECT_EQ(d.name, kName);
    EXPECT_EQ(d.ip, "10.79.0.2");
    EXPECT_TRUE(d.control_url.starts_with("http://10.79.0.2:49494/")) << d.control_url;
    ASSERT_TRUE(d.rendering_url);
    bool video = false;
    for (const auto& m : d.mimes) video = video || m.starts_with("video/");
    EXPECT_TRUE(video);
  }
}

TEST_F(DlnaRenderer, MediaServerIsDescribedButNotARenderer) {
  // This search returns the location of whatever answers, not just renderers; the media server is
  // told apart by its port 8200.
  auto locations = run_to_end(dlna_search_locations(3s, {}));
  std::optional<std::string> library;
  for (const auto& l : locations)
    if (l.find(":8200/") != std::string::npos) library = l;
  ASSERT_TRUE(library) << "minidlna did not answer";
  // A description can be fetched for any device, but describing it as a renderer gives nothing
  // here, since it has no AVTransport control URL.
  auto d = run_to_end(dlna_fetch_description(*library));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->friendly_name, "Halvane Test Library");
  EXPECT_NE(d->device_type.find("MediaServer"), std::string::npos);
  EXPECT_FALSE(d->avtransport_control);
  EXPECT_FALSE(run_to_end(dlna_describe_renderer(*library)));
}

// The interface guesses the description from the control URL; this
// renderer keeps it elsewhere, and the check asks the device where.
TEST_F(DlnaRenderer, CheckFindsTheDescriptionTheGuessMisses) {
  // The first guess is the control URL itself and the second the true description; both have to
  // lead to the same findings.
  for (const char* guess : {"http://10.79.0.2:49494/upnp/control/rendertransport1/", "http://10.79.0.2:49494/description.xml"}) {
    auto checks = run_to_end(cast_dlna_diagnose("10.79.0.2", std::nullopt, std::string(guess), nullptr));
    std::map<std::string, std::pair<std::string, std::string>> by_id;
    // A check that is missing from the answer reads as a pair of empty texts from the map, so the
    // comparison fails cleanly.
    for (const auto& c : checks) by_id[c.id] = {c.state, c.detail};
    EXPECT_EQ(by_id["dlna_renderer"].first, "ok") << guess;
    EXPECT_NE(by_id["dlna_renderer"].second.find(kName), std::string::npos) << guess;
    EXPECT_EQ(by_id["avtransport"], std::make_pair(std::string("ok"), std::string("http://10.79.0.2:49494/upnp/control/rendertransport1")))
        << guess;
    EXPECT_EQ(by_id["seeking"].first, "ok") << guess;
    EXPECT_EQ(by_id.count("dlna_description"), 0u) << guess;
  }
  // Where no renderer answers, the guess is what failed.
  auto none = run_to_end(cast_dlna_diagnose("10.79.0.1", std::nullopt, std::string("http://10.79.0.1:9/"), nullptr));
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(none.back().id, "dlna_description");
  EXPECT_EQ(none.back().state, "fail");
  EXPECT_EQ(none.back().detail, "http://10.79.0.1:9/");
}

TEST_F(DlnaRenderer, FoundByUnicastSweepWhenMulticastIsDropped) {
  const std::string nft = "ip netns exec " + world->ns.name + " nft ";
  ASSERT_EQ(hv::test::sh(nft + "add table inet hvdlna"), 0);
  ASSERT_EQ(hv::test::sh(nft + "'add chain inet hvdlna in { type filter hook input priority 0 ; }'"), 0);
  // Only packets sent to the multicast group are dropped. A search sent straight to the renderer
  // still arrives, and that is what the address given to the search below is for.
  ASSERT_EQ(hv::test::sh(nft + "add rule inet hvdlna in ip daddr 239.255.255.250 drop"), 0);
  auto locations = run_to_end(dlna_search_locations(3s, {boost::asio::ip::make_address_v4("10.79.0.2")}));
  // The table is removed before the result is checked, so a failed expectation does not leave the
  // rule in place for the tests that follow.
  hv::test::sh(nft + "delete table inet hvdlna");
  bool found = false;
  for (const auto& l : locations) found = found || l.find(":49494/") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST_F(DlnaRenderer, PlaysAClipAndIsDrivenAndLeft) {
  hv::host::CastService cast;
  DlnaService svc;
  ASSERT_NO_FATAL_FAILURE(connect_to_renderer(svc));
  auto st = dlna_status(svc, cast);
  EXPECT_EQ(st.state, "connecting");
  EXPECT_EQ(st.device, kName);
  // The result is an error text; no value means that the load succeeded.
  auto loaded = run_to_end(dlna_load(svc, cast, {world->clip, 0, std::string("Clip"), false, world->sub}));
  ASSERT_FALSE(loaded) << *loaded;
  ASSERT_TRUE(wait_until([&] { return dlna_status(svc, cast).state == "playing"; }, 30s))
      << dlna_status(svc, cast).state << "\n" << hv::test::read_bytes(world->renderer_log);
  // The count shows that the renderer really requested the clip and did not just claim to play it.
  ASSERT_TRUE(wait_until([&] { return dlna_status(svc, cast).fetches > 0; }, 10s));
  EXPECT_GT(dlna_status(svc, cast).duration, 0);

  // The .ass caption was converted and is served beside the clip.
  std::optional<std::string> caption_url;
  {
    // The service lock is taken before the entry lock. The URL is copied out so that both are
    // released before the request below, which this same media server has to answer.
    std::lock_guard lk(cast.mutex);
    std::lock_guard el(cast.media_server->shared->entry_mu);
    if (cast.media_server->shared->entry->subtitle) caption_url = cast.media_server->shared->entry->subtitle->url;
  }
  ASSERT_TRUE(caption_url);
  auto srt = hv::http::Client().get(*caption_url);
  ASSERT_TRUE(srt.ok());
  EXPECT_NE(srt.response().body.find("Hello there"), std::string::npos) << srt.response().body;
  // The ASS times in hundredths, 0:00:01.00 and 0:00:05.00, come back in SRT form with
  // milliseconds.
  EXPECT_NE(srt.response().body.find("00:00:01,000 --> 00:00:05,000"), std::string::npos);
  // The renderer's own log shows that the caption element reached it.
  EXPECT_NE(hv::test::read_bytes(world->renderer_log).find("CaptionInfoEx"), std::string::npos);

  EXPECT_FALSE(run_to_end(dlna_control_run(svc, "seek", 20.0)));
  // Waiting for 19 and not 20 leaves a second of room for where the seek really lands.
  ASSERT_TRUE(wait_until([&] { return dlna_status(svc, cast).time >= 19; }, 10s));
  EXPECT_FALSE(run_to_end(dlna_control_run(svc, "pause", std::nullopt)));
  EXPECT_EQ(dlna_status(svc, cast).state, "paused");
  std::this_thread::sleep_for(3s);  // past the hold: the renderer itself now says paused
  EXPECT_EQ(dlna_status(svc, cast).state, "paused");
  EXPECT_FALSE(run_to_end(dlna_control_run(svc, "seek", 10.0)));
  // A seek while paused must not start playback, and the new place is visible at once, without
  // waiting for a poll.
  st = dlna_status(svc, cast);
  EXPECT_EQ(st.state, "paused");
  EXPECT_NEAR(st.time, 10, 0.5);
  auto resumed = run_to_end(dlna_control_run(svc, "play", std::nullopt));
  // The message is only evaluated when the expectation fails, so resumed holds a text whenever it
  // is dereferenced. The log is cut to its last 6000 bytes.
  EXPECT_FALSE(resumed) << *resumed << hv::test::read_bytes(world->renderer_log).substr(
      hv::test::read_bytes(world->renderer_log).size() > 6000 ? hv::test::read_bytes(world->renderer_log).size() - 6000 : 0);
  ASSERT_TRUE(wait_until([&] { return dlna_status(svc, cast).state == "playing"; }, 10s));

  EXPECT_FALSE(run_to_end(dlna_control_run(svc, "volume", 0.3)));
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = dlna_status(svc, cast);
        // Volume travels as a whole percentage, so the tolerance of 0.011 allows for one step of
        // 0.01.
        return s.volume_known && std::abs(s.volume - 0.3) < 0.011;
      },
      10s));
  EXPECT_FALSE(run_to_end(dlna_control_run(svc, "mute", 1.0)));
  EXPECT_FALSE(run_to_end(dlna_control_run(svc, "mute", 0.0)));
  EXPECT_EQ(run_to_end(dlna_control_run(svc, "Play", std::nullopt)), "unknown action Play");

  // The last seek went to 10 and playback resumed from there, so the place returned on leaving has
  // to be above 9.
  double at = run_to_end(dlna_disconnect(svc, cast));
  EXPECT_GT(at, 9);
  EXPECT_EQ(dlna_status(svc, cast).state, "idle");
  // Disconnecting also gives up the media server, and controls answer "not connected" from then
  // on.
  EXPECT_FALSE(cast.media_server);
  EXPECT_EQ(run_to_end(dlna_control_run(svc, "pause", std::nullopt)), "not connected");
}

// gmediarender takes a Seek while it still loads and then plays from 0:00: a
// cast asked to start at 0:24 plays there, and leaving it gives that place.
TEST_F(DlnaRenderer, StartsAtTheAskedPlace) {
  hv::host::CastService cast;
  DlnaService svc;
  ASSERT_NO_FATAL_FAILURE(connect_to_renderer(svc));
  auto loaded = run_to_end(dlna_load(svc, cast, {world->clip, 24, std::string("Clip"), false, std::nullopt}));
  ASSERT_FALSE(loaded) << *loaded;
  ASSERT_TRUE(wait_until([&] { return dlna_status(svc, cast).state == "playing"; }, 30s))
      << dlna_status(svc, cast).state << "\n" << hv::test::read_bytes(world->renderer_log);
  // From 0:00 the clip would need over 20 s to get here.
  EXPECT_GE(dlna_status(svc, cast).time, 22);
  double at = run_to_end(dlna_disconnect(svc, cast));
  EXPECT_GE(at, 22);
  // The returned place must also lie within the clip of 40 seconds.
  EXPECT_LT(at, 40);
}
