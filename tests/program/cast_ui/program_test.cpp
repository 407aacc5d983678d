// Casting from the window with the mouse alone. The real program runs under
// its own X server in a network namespace; the test receiver and a zeroconf
// announcer for it sit on the other side of a veth pair. The cast menu lists
// the receiver, an MKV with AC-3 sound is prepared with progress and plays
// there, the control bar's pause, seek bar and volume steer the receiver,
// disconnecting brings playback back at the receiver's position, and with
// the receiver's connections to us dropped the page says a firewall blocks it.
#include "tests/support/cast_page.h"
#include "tests/support/cast_receiver.h"
#include "tests/support/netns.h"

namespace {

using namespace hv::test;
using namespace std::chrono_literals;

// The percentages of the preparation's progress messages, in order.
std::vector<int> progress_of(const json& w) {
  std::vector<int> out;
  const std::string head = "Preparing the file… ";
  for (const json& t : w["toasts"]) {
    const std::string s = t.get<std::string>();
    if (s.rfind(head, 0) == 0) out.push_back(std::atoi(s.c_str() + head.size()));
  }
  return out;
}

}  // namespace

TEST(CastUiProgram, CastsPreparesSteersReturnsAndWarnsOfAFirewall) {
  Namespace ns({1}, {2}, "hvcastui", "10.97.0");
  ASSERT_TRUE(ns.ok);
  ASSERT_TRUE(ns.enter());
  XSession x;
  ASSERT_EQ(x.error(), "");
  TempDir t;
  const fs::path shots = fs::path(std::getenv("HV_TEST_BINARY_DIR")) / "artifacts" / "cast_ui";
  fs::create_directories(shots);
  // H.264 with AC-3 sound in Matroska: the receiver does not take the
  // container, so the file is remuxed first.
  const fs::path clip = t.path() / "film.mkv";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=10 -f lavfi -i "
                         "sine=frequency=440:sample_rate=48000 -t 120 -c:v libx264 -preset ultrafast -g 20 "
                         "-pix_fmt yuv420p -c:a ac3 -b:a 192k '" + clip.string() + "'").c_str()),
            0);

  ReceiverOptions o;
  o.host = ns.net + ".2";
  o.port = 8009;
  o.netns = ns.name;
  // Longer than the page waits for a first fetch, so a dropped fetch shows
  // as the firewall warning rather than a failed load.
  o.extra = {"--duration", "120", "--fetch-timeout", "40"};
  CastReceiver rx(o);
  ASSERT_TRUE(rx.ready());
  Child announcer(ns.name,
                  {"/usr/bin/python3", support_script("mdns_announce.py"), "--address", o.host, "--instance",
                   "Chromecast-Sim-7f3e", "--txt", "fn=Living room TV", "--txt", "md=Chromecast", "--txt", "ca=4101"},
                  t.file("announce.log"));
  ASSERT_TRUE(eventually([&] { return read_bytes(t.file("announce.log")).find("announced") != std::string::npos; },
                         10s, every(50ms)));

  CastProgram app(x, t, clip, shots);
  ASSERT_TRUE(app.ok()) << app.why();
  const fs::path& report = app.report;
  const fs::path& log = app.log;
  Pointer& m = app.m();
  auto bar = [&](const char* what) { return app.bar(what); };

  // The cast menu lists the receiver and says the file is prepared first.
  auto w = bar("cast");
  ASSERT_TRUE(w) << watched(report).dump();
  m.click(along((*w)["cast"], 0.5));
  // (The summary reads "Checking how…" while the search for other transports runs.)
  w = watch_until(report, [](const json& w) {
    for (const json& r : w["rows"])
      if (r[0] == "Living room TV" && r[1] == "Prepared before it starts") return true;
    return false;
  }, 40s);
  ASSERT_TRUE(w) << watched(report).dump() << "\n" << read_bytes(log);
  ASSERT_EQ((*w)["rows"].size(), 1u) << w->dump();
  m.shot("1-cast-menu");
  const json row = (*w)["rows"][0];
  m.click(row[2].get<int>(), row[3].get<int>());

  // Prepared with progress, then playing on the receiver.
  w = watch_until(report, [](const json& w) { return w["screen"] == "Playing on Living room TV" && w["castOn"] == true; },
                  90s);
  ASSERT_TRUE(w) << watched(report).dump() << "\n" << read_bytes(log);
  auto playing = rx.wait_for([](const json& e) { return e["ev"] == "state" && e["playerState"] == "PLAYING"; }, 30s);
  ASSERT_TRUE(playing) << read_bytes(log);
  w = watch_until(report, [](const json& w) { return toasted(w, "Playing on Living room TV"); }, 10s);
  ASSERT_TRUE(w) << watched(report).dump();
  const std::vector<int> progress = progress_of(*w);
  ASSERT_FALSE(progress.empty()) << w->dump();
  EXPECT_EQ(progress.front(), 0) << w->dump();
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << w->dump();
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](int p) { return p > 0; })) << w->dump();
  EXPECT_EQ((*w)["paused"], "yes");
  auto fetch = rx.wait_for([](const json& e) { return e["ev"] == "fetch"; }, 5s);
  ASSERT_TRUE(fetch);
  EXPECT_EQ((*fetch)["status"], 206);
  auto load = rx.wait_recv("LOAD", "web-1");
  ASSERT_TRUE(load);
  EXPECT_EQ((*load)["payload"]["media"]["contentType"], "video/mp4");
  EXPECT_NE((*load)["payload"]["media"]["metadata"]["title"].dump().find("film"), std::string::npos) << load->dump();
  m.shot("2-casting");
  // What was served is the prepared copy: the same streams in MP4 (the
  // receiver takes AC-3 as it is).
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(t.path() / "cache/app.halvane/cast"))
    if (e.path().extension() == ".mp4") copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(command_output("ffprobe -v error -show_entries format=format_name:stream=codec_name -of default=nw=1:nk=1 '" +
                           copies[0].string() + "'"),
            "h264\nac3\nmov,mp4,m4a,3gp,3g2,mj2\n");

  // Pause, a seek to the middle and the volume, each reaching the receiver.
  w = bar("play");
  ASSERT_TRUE(w);
  m.click(along((*w)["play"], 0.5));
  EXPECT_TRUE(rx.wait_for([](const json& e) { return e["ev"] == "state" && e["playerState"] == "PAUSED"; }, 10s))
      << watched(report).dump();
  w = bar("seek");
  ASSERT_TRUE(w);
  m.click(along((*w)["seek"], 0.5));
  auto seek = rx.wait_for([](const json& e) { return e["ev"] == "seek"; }, 10s);
  ASSERT_TRUE(seek) << watched(report).dump();
  const double at = (*seek)["currentTime"].get<double>();
  EXPECT_NEAR(at, 60, 4);
  w = bar("volume");
  ASSERT_TRUE(w);
  m.click(along((*w)["volume"], 0.3));
  auto volume = rx.wait_for([](const json& e) { return e["ev"] == "volume"; }, 10s);
  ASSERT_TRUE(volume) << watched(report).dump();
  EXPECT_NEAR((*volume)["level"].get<double>(), 0.3, 0.1);
  m.shot("3-paused-seeked");

  // Disconnecting: the player goes on here from the receiver's position.
  w = bar("cast");
  ASSERT_TRUE(w);
  m.click(along((*w)["cast"], 0.5));
  w = watch_until(report, [](const json& w) { return !w["disconnect"].is_null(); }, 10s);
  ASSERT_TRUE(w) << watched(report).dump();
  m.click(along((*w)["disconnect"], 0.5));
  w = watch_until(report, [&](const json& w) {
    return w["screen"].is_null() && toasted(w, "Casting stopped") && w["paused"] == "no" && w["time"].is_number() &&
           w["time"] >= at - 1 && w["time"] <= at + 15;
  }, 30s);
  EXPECT_TRUE(w) << at << " " << watched(report).dump();
  EXPECT_TRUE(rx.wait_recv("CLOSE", "receiver-0"));
  m.shot("4-back-here");

  // The receiver's connections to us dropped: its fetch never arrives.
  const std::string nft = "ip netns exec " + ns.ours + " nft ";
  ASSERT_EQ(sh(nft + "add table inet hvcastui"), 0);
  ASSERT_EQ(sh(nft + "'add chain inet hvcastui in { type filter hook input priority 0; }'"), 0);
  ASSERT_EQ(sh(nft + "'add rule inet hvcastui in ip saddr " + o.host + " tcp flags & (syn | ack) == syn drop'"), 0);
  const auto fetches = [&] {
    int n = 0;
    for (const json& e : rx.events()) n += e["ev"] == "fetch";
    return n;
  };
  const int fetched = fetches();
  w = bar("cast");
  ASSERT_TRUE(w);
  m.click(along((*w)["cast"], 0.5));
  w = watch_until(report, [](const json& w) { return w["rows"].size() == 1; }, 20s);
  ASSERT_TRUE(w) << watched(report).dump();
  m.click((*w)["rows"][0][2].get<int>(), (*w)["rows"][0][3].get<int>());
  w = watch_until(report, [](const json& w) {
    return toasted(w, "The TV could not reach this computer — a firewall is probably blocking it");
  }, 60s);
  EXPECT_TRUE(w) << watched(report).dump() << "\n" << read_bytes(log);
  m.shot("5-firewall");
  EXPECT_EQ(fetches(), fetched);
  sh(nft + "delete table inet hvcastui");
  EXPECT_TRUE(app.quit());
}
