// Casting to a DLNA renderer from the window with the mouse alone. The real
// program runs under its own X server in a network namespace; gmediarender,
// the test receiver and a zeroconf announcer for it sit on the other side of
// a veth pair. What the renderer does is read back over UPnP, as a control
// point would.
//  - A renderer and a receiver on two addresses are two TVs; the renderer
//    plays a WebM it fetches from us, the control bar's pause, seek bar and
//    volume change its state, and disconnecting brings playback back here at
//    its position.
//  - A renderer and a receiver on one address are one TV: the device check
//    lists its checks with their verdicts; an H.264 + AC-3 MKV the renderer
//    takes but cannot decode falls back to the receiver, which plays it.
//  - An MP3 is offered to the renderer as it is and plays there; after
//    "Disconnect" the local player has its own volume back, also at the
//    next start, not the TV's.
//  - A renderer that plays but whose clock stands still (a scripted one,
//    tests/support/python/upnp_renderer.py) stays cast to.
//  - An external audio track picked in the track menu is the audio of what
//    the receiver fetches.
// The renderer's GStreamer sees only its core, -base and -good plugins,
// whatever else the machine has: those decode the WebM and neither H.264
// nor AC-3.
#include <regex>

#include "tests/support/cast_page.h"
#include "tests/support/cast_receiver.h"
#include "tests/support/gmediarender.h"
#include "tests/support/netns.h"

namespace {

using namespace hv::test;
using namespace std::chrono_literals;

// The test receiver with its announcement under a friendly name.
struct Receiver {
  Receiver(const Namespace& ns, const TempDir& t, const std::string& host, const std::string& name,
           const std::vector<std::string>& extra = {})
      : rx(options(ns, host, extra)),
        announcer(ns.name,
                  {"/usr/bin/python3", support_script("mdns_announce.py"), "--address", host, "--instance",
                   "Chromecast-Sim-" + host.substr(host.rfind('.') + 1), "--txt", "fn=" + name, "--txt",
                   "md=Chromecast", "--txt", "ca=4101"},
                  t.file("announce-" + host + ".log")),
        announce_log(t.file("announce-" + host + ".log")) {}
  bool ready() const {
    return rx.ready() && eventually([&] { return read_bytes(announce_log).find("announced") != std::string::npos; },
                                    10s, every(50ms));
  }
  static ReceiverOptions options(const Namespace& ns, const std::string& host, const std::vector<std::string>& extra) {
    ReceiverOptions o;
    o.host = host;
    o.port = 8009;
    o.netns = ns.name;
    o.extra = {"--duration", "120"};
    o.extra.insert(o.extra.end(), extra.begin(), extra.end());
    return o;
  }

  CastReceiver rx;
  Child announcer;
  std::string announce_log;
};

// The scripted renderer on the second address of the peers' side.
struct StillClock {
  StillClock(const Namespace& ns, const TempDir& t, const std::string& name, double position)
      : events(t.file("still-clock.jsonl")),
        child(ns.name,
              {"/usr/bin/python3", support_script("upnp_renderer.py"), "--host", ns.net + ".2", "--port", "49152",
               "--name", name, "--position", std::to_string(position), "--events", events},
              t.file("still-clock.log")) {}
  std::vector<json> seen() const {
    std::vector<json> out;
    std::istringstream in(read_bytes(events));
    for (std::string line; std::getline(in, line);)
      if (auto j = json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(std::move(j));
    return out;
  }
  bool ready() const {
    return eventually([&] { return !seen().empty(); }, 20s, every(100ms));
  }
  // Seconds from its first Play to the last position it was asked for.
  double followed_for() const {
    std::optional<double> play;
    double last = 0;
    for (const json& e : seen()) {
      if (e.value("action", "") == "Play" && !play) play = e["t"].get<double>();
      if (play && e.value("action", "") == "GetPositionInfo") last = e["t"].get<double>() - *play;
    }
    return last;
  }

  const std::string events;
  Child child;
};

// The namespaces (this thread in ours), an X server of the test's own, the
// clip, the renderer on .2 and the receiver.
struct Stage {
  Stage(const std::vector<int>& theirs, const std::string& tag, const std::string& subnet)
      : ns({1}, theirs, tag, subnet) {}
  // What is not up, or empty.
  std::string start(const std::string& clip_name, const std::string& codecs, const std::string& renderer_name,
                    int receiver_at, const std::string& receiver_name) {
    if (auto e = with_renderer(clip_name, codecs, renderer_name); !e.empty()) return e;
    receiver = std::make_unique<Receiver>(ns, t, ns.net + "." + std::to_string(receiver_at), receiver_name);
    return receiver->ready() ? "" : "receiver";
  }
  std::string with_renderer(const std::string& clip_name, const std::string& codecs, const std::string& renderer_name,
                            bool picture = true) {
    if (auto e = up(clip_name, codecs, picture); !e.empty()) return e;
    renderer = std::make_unique<Renderer>(ns, t, renderer_name);
    return renderer->ready() ? "" : read_bytes(renderer->log);
  }
  std::string up(const std::string& clip_name, const std::string& codecs, bool picture = true) {
    if (!ns.ok || !ns.enter()) return "namespaces";
    x.emplace();
    if (!x->error().empty()) return x->error();
    return (clip = make_clip(t, clip_name, codecs, picture)).empty() ? "ffmpeg" : "";
  }

  Namespace ns;
  std::optional<XSession> x;
  TempDir t;
  fs::path clip;
  std::unique_ptr<Renderer> renderer;
  std::unique_ptr<Receiver> receiver;
};

std::optional<json> row_named(const json& w, const std::string& name) {
  for (const json& r : w["rows"])
    if (r[0] == name) return r;
  return std::nullopt;
}

std::pair<int, int> centre(const json& row, int first = 2) { return {row[first].get<int>(), row[first + 1].get<int>()}; }

// From the control bar: the cast menu, or the session's way back.
std::optional<json> open_cast_menu(CastProgram& app) {
  auto w = app.bar("cast");
  if (w) app.m().click(along((*w)["cast"], 0.5));
  return w;
}

bool disconnect(CastProgram& app) {
  if (!open_cast_menu(app)) return false;
  auto w = app.until([](const json& w) { return !w["disconnect"].is_null(); }, 10s);
  if (w) app.m().click(along((*w)["disconnect"], 0.5));
  return w.has_value();
}

// The local player's volume is within `by` of `level`.
bool level_near(const json& w, double level, double by) {
  return w["level"].is_number() && std::abs(w["level"].get<double>() - level) <= by;
}

fs::path shots_for(const char* name) {
  const fs::path p = fs::path(std::getenv("HV_TEST_BINARY_DIR")) / "artifacts" / name;
  fs::create_directories(p);
  return p;
}

}  // namespace

TEST(CastDlnaUiProgram, PlaysOnTheRendererSteersItAndReturns) {
  // VP8 and Vorbis in WebM: the renderer decodes both; the receiver takes no VP8.
  Stage stage({2, 3}, "hvcdlna", "10.98.0");
  ASSERT_EQ(stage.start("clip.webm", "-c:v libvpx -b:v 200k -deadline realtime -cpu-used 8 -c:a libvorbis",
                        "Kitchen Renderer", 3, "Living room TV"),
            "");
  const Namespace& ns = stage.ns;
  const Renderer& renderer = *stage.renderer;
  // Counts the connections the renderer opens to us: its fetches.
  const std::string nft = "ip netns exec " + ns.ours + " nft ";
  ASSERT_EQ(sh(nft + "add table inet hvcdlna"), 0);
  ASSERT_EQ(sh(nft + "'add chain inet hvcdlna in { type filter hook input priority 0; }'"), 0);
  ASSERT_EQ(sh(nft + "'add rule inet hvcdlna in ip saddr " + renderer.control + " tcp flags & (syn | ack) == syn counter'"),
            0);
  const auto renderer_connections = [&] {
    std::smatch m;
    const std::string out = command_output(nft + "list chain inet hvcdlna in");
    return std::regex_search(out, m, std::regex(R"(counter packets (\d+))")) ? std::stoi(m[1]) : -1;
  };

  CastProgram app(*stage.x, stage.t, stage.clip, shots_for("cast_dlna_ui"));
  ASSERT_TRUE(app.ok()) << "display " << stage.x->name() << "\n" << app.why();
  Pointer& m = app.m();

  // Two addresses, two TVs: the renderer plays the file as it is.
  auto w = open_cast_menu(app);
  ASSERT_TRUE(w) << app.why();
  w = app.until([](const json& w) {
    auto r = row_named(w, "Kitchen Renderer"), c = row_named(w, "Living room TV");
    return w["rows"].size() == 2 && r && (*r)[1] == "Plays as it is" && c && (*c)[1] == "Cannot open this file";
  }, 40s);
  ASSERT_TRUE(w) << app.why();
  m.shot("1-cast-menu");
  EXPECT_EQ((*row_named(*w, "Kitchen Renderer"))[4], nullptr) << "one transport, no settings";
  m.click(centre(*row_named(*w, "Kitchen Renderer")));

  // Playing there, from what it fetched from us.
  w = app.until([](const json& w) { return w["screen"] == "Playing on Kitchen Renderer" && w["castOn"] == true; }, 60s);
  ASSERT_TRUE(w) << app.why() << read_bytes(renderer.log);
  ASSERT_TRUE(eventually([&] { return renderer.state(ns.ours) == "PLAYING"; }, 20s, every(300ms)));
  const double first = renderer.position(ns.ours);
  EXPECT_TRUE(eventually([&] { return renderer.position(ns.ours) >= first + 2; }, 20s, every(300ms)))
      << "the renderer's clock stands at " << first;
  EXPECT_GT(renderer_connections(), 0);
  EXPECT_NE(read_bytes(renderer.log).find("AVTransportURI: http://" + ns.net + ".1:"), std::string::npos);
  w = app.until([](const json& w) { return toasted(w, "Playing on Kitchen Renderer") && w["paused"] == "yes"; }, 10s);
  EXPECT_TRUE(w) << app.why();
  m.shot("2-playing-on-renderer");

  // The control bar steers the renderer.
  w = app.bar("play");
  ASSERT_TRUE(w) << app.why();
  m.click(along((*w)["play"], 0.5));
  EXPECT_TRUE(eventually([&] { return renderer.state(ns.ours) == "PAUSED_PLAYBACK"; }, 15s, every(300ms)))
      << renderer.state(ns.ours);
  w = app.bar("seek");
  ASSERT_TRUE(w) << app.why();
  m.click(along((*w)["seek"], 0.5));
  double at = -1;
  EXPECT_TRUE(eventually([&] { return std::abs((at = renderer.position(ns.ours)) - 60) <= 4; }, 15s, every(300ms)))
      << at;
  EXPECT_TRUE(eventually([&] { return renderer.state(ns.ours) == "PAUSED_PLAYBACK"; }, 10s, every(300ms)));
  w = app.bar("volume");
  ASSERT_TRUE(w) << app.why();
  m.click(along((*w)["volume"], 0.3));
  int volume = -1;
  EXPECT_TRUE(eventually([&] { return std::abs((volume = renderer.volume(ns.ours)) - 30) <= 10; }, 15s, every(300ms)))
      << volume;
  m.shot("3-paused-seeked");

  // Back here at the renderer's position; the renderer is stopped.
  at = renderer.position(ns.ours);
  ASSERT_TRUE(disconnect(app)) << app.why();
  w = app.until([&](const json& w) {
    return w["screen"].is_null() && toasted(w, "Casting stopped") && w["paused"] == "no" && w["time"].is_number() &&
           w["time"] >= at - 1 && w["time"] <= at + 15;
  }, 30s);
  EXPECT_TRUE(w) << at << " " << app.why();
  EXPECT_TRUE(eventually([&] { return renderer.state(ns.ours) == "STOPPED"; }, 15s, every(300ms)));
  m.shot("4-back-here");
  sh(nft + "delete table inet hvcdlna");
  EXPECT_TRUE(app.quit());
}

TEST(CastDlnaUiProgram, ChecksTheTvAndFallsBackToChromecast) {
  // The renderer lists Matroska but has no H.264 or AC-3 decoder; the
  // receiver takes both once remuxed.
  Stage stage({2}, "hvcdlnb", "10.99.0");
  ASSERT_EQ(stage.start("film.mkv", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a ac3 -b:a 192k",
                        "Bedroom Renderer", 2, "Bedroom TV"),
            "");
  const Namespace& ns = stage.ns;
  const Renderer& renderer = *stage.renderer;
  const CastReceiver& rx = stage.receiver->rx;

  CastProgram app(*stage.x, stage.t, stage.clip, shots_for("cast_dlna_ui_fallback"));
  ASSERT_TRUE(app.ok()) << "display " << stage.x->name() << "\n" << app.why();
  Pointer& m = app.m();

  // One address, one TV named after its Chromecast, with its settings.
  auto w = open_cast_menu(app);
  ASSERT_TRUE(w) << app.why();
  w = app.until([](const json& w) {
    return w["rows"].size() == 1 && w["rows"][0][0] == "Bedroom TV" && w["rows"][0][1] == "Plays as it is" &&
           !w["rows"][0][4].is_null();
  }, 40s);
  ASSERT_TRUE(w) << app.why();
  m.shot("1-one-tv");
  m.click(centre((*w)["rows"][0], 4));
  w = app.until([](const json& w) { return !w["diagnose"].is_null(); }, 10s);
  ASSERT_TRUE(w) << app.why();
  EXPECT_EQ((*w)["settingsHint"], "Auto picks DLNA: the TV takes the file as it is.");
  m.shot("2-settings");

  // The device check: every check with its verdict.
  m.click(along((*w)["diagnose"], 0.5));
  w = app.until([](const json& w) {
    return !w["check"].is_null() && !w["check"]["waiting"].get<bool>() && !w["check"]["lines"].empty();
  }, 60s);
  ASSERT_TRUE(w) << app.why();
  const json check = (*w)["check"];
  EXPECT_EQ(check["device"], "Bedroom TV");
  EXPECT_EQ(check["sub"], ns.net + ".2 · Chromecast");
  EXPECT_TRUE((*w)["rows"].empty()) << "the menu closes";
  struct Expect {
    const char *id, *state, *name;
  };
  for (const Expect& e : std::vector<Expect>{
           {"subnet", "ok", "Our address on its subnet"},
           {"cast_port", "ok", "Chromecast port"},
           {"cast_handshake", "ok", "Chromecast handshake"},
           {"dlna_renderer", "ok", "DLNA renderer"},
           {"avtransport", "ok", "Accepting a file (AVTransport)"},
           {"formats", "ok", "Formats it accepts"},
           {"seeking", "ok", "Seeking"},
           {"volume", "ok", "Volume"},
       }) {
    std::optional<json> line;
    for (const json& l : check["lines"])
      if (l[0] == e.id) line = l;
    ASSERT_TRUE(line) << e.id << " " << check.dump();
    EXPECT_EQ((*line)[1], e.state) << line->dump();
    EXPECT_EQ((*line)[2], e.name) << line->dump();
  }
  for (const json& l : check["lines"]) {
    const std::string id = l[0];
    if (id == "subnet") EXPECT_EQ(l[3], "The TV will fetch the file from here — it has to be reachable.");
    if (id == "subnet" || id == "avtransport") EXPECT_NE(l[4], "") << l.dump();
  }
  m.shot("3-device-check");
  m.click(along(check["close"], 0.5));
  w = app.until([](const json& w) { return w["check"].is_null(); }, 10s);
  ASSERT_TRUE(w) << app.why();

  // Auto sends it over DLNA; the renderer fetches it, cannot decode it and
  // never starts its clock; the cast moves to the Chromecast.
  ASSERT_TRUE(open_cast_menu(app));
  w = app.until([](const json& w) { return w["rows"].size() == 1; }, 20s);
  ASSERT_TRUE(w) << app.why();
  m.click(centre((*w)["rows"][0]));
  w = app.until([](const json& w) {
    return toasted(w, "The TV fetched the file but never started — preparing a compatible copy");
  }, 60s);
  ASSERT_TRUE(w) << app.why() << read_bytes(renderer.log);
  EXPECT_FALSE(toasted(*w, "Playing on Bedroom TV")) << w->dump();
  const std::string rlog = read_bytes(renderer.log);
  EXPECT_NE(rlog.find("AVTransportURI: http://" + ns.net + ".1:"), std::string::npos);
  EXPECT_NE(rlog.find("Missing decoder"), std::string::npos) << "the renderer read the file";
  w = app.until([](const json& w) { return w["screen"] == "Playing on Bedroom TV" && toasted(w, "Playing on Bedroom TV"); },
                120s);
  ASSERT_TRUE(w) << app.why();
  EXPECT_TRUE(rx.wait_for([](const json& e) { return e["ev"] == "state" && e["playerState"] == "PLAYING"; }, 30s));
  auto load = rx.wait_recv("LOAD", "web-1");
  ASSERT_TRUE(load);
  EXPECT_EQ((*load)["payload"]["media"]["contentType"], "video/mp4");
  EXPECT_TRUE(toasted(*w, "Preparing the file… ")) << w->dump();
  EXPECT_EQ(renderer.state(ns.ours), "STOPPED");
  m.shot("4-on-the-chromecast");

  ASSERT_TRUE(disconnect(app)) << app.why();
  EXPECT_TRUE(app.until([](const json& w) { return toasted(w, "Casting stopped") && w["paused"] == "no"; }, 30s));
  EXPECT_TRUE(app.quit());
}

TEST(CastDlnaUiProgram, AnAudioFileAsItIsAndTheLocalVolumeBack) {
  Stage stage({2}, "hvcdlnd", "10.96.0");
  ASSERT_EQ(stage.with_renderer("tone.mp3", "-c:a libmp3lame -b:a 128k", "Kitchen Renderer", false), "");
  const Namespace& ns = stage.ns;
  const Renderer& renderer = *stage.renderer;

  std::optional<json> w;
  {
    CastProgram app(*stage.x, stage.t, stage.clip, shots_for("cast_dlna_ui_audio"));
    ASSERT_TRUE(app.ok()) << "display " << stage.x->name() << "\n" << app.why();
    Pointer& m = app.m();
    // The local volume at about 70.
    w = app.bar("volume");
    ASSERT_TRUE(w) << app.why();
    m.click(along((*w)["volume"], 0.7));
    w = app.until([](const json& w) { return level_near(w, 70, 8); }, 15s);
    ASSERT_TRUE(w) << app.why();
    const double local = (*w)["level"];

    // The renderer lists audio/mpeg: the file goes as it is.
    ASSERT_TRUE(open_cast_menu(app)) << app.why();
    w = app.until([](const json& w) {
      auto r = row_named(w, "Kitchen Renderer");
      return r && (*r)[1] == "Plays as it is";
    }, 40s);
    ASSERT_TRUE(w) << app.why();
    m.shot("1-audio-as-it-is");
    m.click(centre(*row_named(*w, "Kitchen Renderer")));
    w = app.until([](const json& w) { return toasted(w, "Playing on Kitchen Renderer"); }, 60s);
    ASSERT_TRUE(w) << app.why() << read_bytes(renderer.log);
    ASSERT_TRUE(eventually([&] { return renderer.state(ns.ours) == "PLAYING"; }, 20s, every(300ms)));
    const double first = renderer.position(ns.ours);
    EXPECT_TRUE(eventually([&] { return renderer.position(ns.ours) >= first + 2; }, 20s, every(300ms)));
    EXPECT_NE(read_bytes(renderer.log).find("tone.mp3"), std::string::npos);

    // The TV well below the local volume from the bar, then back here.
    w = app.bar("volume");
    ASSERT_TRUE(w) << app.why();
    m.click(along((*w)["volume"], 0.25));
    int tv = -1;
    EXPECT_TRUE(eventually([&] { return (tv = renderer.volume(ns.ours)) >= 5 && tv <= 40; }, 15s, every(300ms))) << tv;
    m.shot("2-tv-volume");
    ASSERT_TRUE(disconnect(app)) << app.why();
    w = app.until([](const json& w) { return toasted(w, "Casting stopped") && w["screen"].is_null(); }, 30s);
    ASSERT_TRUE(w) << app.why();
    w = app.until([&](const json& w) { return level_near(w, local, 0.5); }, 10s);
    EXPECT_TRUE(w) << local << " " << app.why();
    m.shot("3-local-volume");
    EXPECT_TRUE(app.quit());
  }
  // The next start keeps the local volume, not the TV's.
  fs::remove(stage.t.path() / "report.jsonl");
  CastProgram again(*stage.x, stage.t, stage.clip, shots_for("cast_dlna_ui_audio"));
  ASSERT_TRUE(again.ok()) << again.why();
  w = again.until([](const json& w) { return level_near(w, 70, 8); }, 15s);
  EXPECT_TRUE(w) << again.why();
  EXPECT_TRUE(again.quit());
}

TEST(CastDlnaUiProgram, KeepsCastingToARendererWhoseClockStandsStill) {
  // It fetches the whole WebM and says PLAYING at 0:00:07 of 2:00 for ever.
  Stage stage({2}, "hvcdlnc", "10.97.0");
  ASSERT_EQ(stage.up("clip.webm", "-c:v libvpx -b:v 200k -deadline realtime -cpu-used 8 -c:a libvorbis"), "");
  StillClock still(stage.ns, stage.t, "Still Renderer", 7);
  ASSERT_TRUE(still.ready()) << read_bytes(stage.t.file("still-clock.log"));

  CastProgram app(*stage.x, stage.t, stage.clip, shots_for("cast_dlna_ui_still_clock"));
  ASSERT_TRUE(app.ok()) << "display " << stage.x->name() << "\n" << app.why();
  Pointer& m = app.m();
  ASSERT_TRUE(open_cast_menu(app)) << app.why();
  auto w = app.until([](const json& w) {
    auto r = row_named(w, "Still Renderer");
    return r && (*r)[1] == "Plays as it is";
  }, 40s);
  ASSERT_TRUE(w) << app.why();
  m.click(centre(*row_named(*w, "Still Renderer")));
  w = app.until([](const json& w) { return w["screen"] == "Playing on Still Renderer" && toasted(w, "Playing on Still Renderer"); },
                60s);
  ASSERT_TRUE(w) << app.why();
  m.shot("1-playing");

  // Followed past the time after which a cast that never started is ended.
  ASSERT_TRUE(eventually([&] { return still.followed_for() > 25; }, 90s, every(500ms))) << still.followed_for();
  w = app.until([](const json&) { return true; }, 10s);
  ASSERT_TRUE(w) << app.why();
  EXPECT_EQ((*w)["screen"], "Playing on Still Renderer") << w->dump();
  EXPECT_FALSE(toasted(*w, "The TV fetched the file")) << w->dump();
  EXPECT_FALSE(toasted(*w, "Casting stopped")) << w->dump();
  bool fetched = false;
  for (const json& e : still.seen()) fetched = fetched || e["ev"] == "fetched";
  EXPECT_TRUE(fetched);
  m.shot("2-still-playing");

  // Back here at the renderer's position.
  ASSERT_TRUE(disconnect(app)) << app.why();
  w = app.until([](const json& w) {
    return toasted(w, "Casting stopped") && w["screen"].is_null() && w["time"].is_number() && w["time"] >= 6 &&
           w["time"] <= 25;
  }, 30s);
  EXPECT_TRUE(w) << app.why();
  EXPECT_TRUE(app.quit());
}

TEST(CastDlnaUiProgram, CastsTheExternalAudioTrackPickedInTheMenu) {
  // The film's own sound is mono at 48 kHz; the file beside it is stereo at
  // 22.05 kHz.
  Stage stage({2}, "hvcdlne", "10.95.0");
  ASSERT_EQ(stage.up("film.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac"), "");
  const fs::path beside = stage.t.path() / "film.commentary.m4a";
  ASSERT_EQ(sh("ffmpeg -v error -y -f lavfi -i sine=frequency=880:sample_rate=22050 -t 120 -ac 2 -c:a aac "
               "-metadata:s:a:0 title=Commentary '" + beside.string() + "'"),
            0);
  Receiver receiver(stage.ns, stage.t, stage.ns.net + ".2", "Lounge TV", {"--keep-media"});
  ASSERT_TRUE(receiver.ready());

  CastProgram app(*stage.x, stage.t, stage.clip, shots_for("cast_external_audio"));
  ASSERT_TRUE(app.ok()) << "display " << stage.x->name() << "\n" << app.why();
  Pointer& m = app.m();

  // The second audio track, the file beside the film, from the menu.
  auto w = app.bar("audio");
  ASSERT_TRUE(w) << app.why();
  m.click(along((*w)["audio"], 0.5));
  w = app.until([](const json& w) {
    for (const json& r : w["tracks"])
      if (r[0].get<std::string>().find("ommentary") != std::string::npos) return true;
    return false;
  }, 15s);
  ASSERT_TRUE(w) << app.why();
  m.shot("1-audio-menu");
  for (const json& r : (*w)["tracks"])
    if (r[0].get<std::string>().find("ommentary") != std::string::npos) m.click(centre(r, 1));
  ASSERT_TRUE(app.until([](const json& w) { return w["aid"] == "2"; }, 15s)) << app.why();

  // Cast: the receiver fetches a copy whose sound is that track.
  ASSERT_TRUE(open_cast_menu(app)) << app.why();
  w = app.until([](const json& w) { return row_named(w, "Lounge TV").has_value(); }, 40s);
  ASSERT_TRUE(w) << app.why();
  m.click(centre(*row_named(*w, "Lounge TV")));
  w = app.until([](const json& w) { return toasted(w, "Playing on Lounge TV"); }, 120s);
  ASSERT_TRUE(w) << app.why();
  m.shot("2-playing-with-the-track");
  auto kept = receiver.rx.wait_for([](const json& e) { return e["ev"] == "kept" || e["ev"] == "keep_failed"; }, 60s);
  ASSERT_TRUE(kept && (*kept)["ev"] == "kept") << (kept ? kept->dump() : "nothing fetched");
  const std::string probe = command_output("ffprobe -v error -select_streams a -show_entries stream=sample_rate,channels "
                                           "-of csv=p=0 '" + (*kept)["path"].get<std::string>() + "'");
  EXPECT_EQ(probe, "22050,2\n") << "the audio of what the receiver fetched";

  ASSERT_TRUE(disconnect(app)) << app.why();
  EXPECT_TRUE(app.until([](const json& w) { return toasted(w, "Casting stopped"); }, 30s));
  EXPECT_TRUE(app.quit());
}
