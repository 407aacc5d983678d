// The Chromecast side through the real command dispatcher, against the test
// receiver in a network namespace of its own: TLS 1.2 and 1.3, the whole
// session (launch, load with a real ranged fetch from our media server,
// play, pause, seek, volume, heartbeats, closes), the scripted faults, and
// our frames read back by protoc.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "src/cast/castv2/channel.h"
#include "src/cast/castv2/handshake_probe.h"
#include "src/cast/castv2/message.h"
#include "src/commands/dispatch.h"
#include "src/host/services.h"
#include "tests/support/cast_receiver.h"
#include "tests/support/command_world.h"
#include "tests/support/media/media_fixture.h"
#include "tests/support/netns.h"

namespace hv::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using hv::test::CastReceiver;
using hv::test::ReceiverOptions;

// Every socket of the process, the pools' included, lives in our side of
// the pair: the pools are made after this has moved the main thread there.
struct Net : ::testing::Environment {
  std::unique_ptr<hv::test::Namespace> ns;
  void SetUp() override {
    // Host 1 is our end, as the served addresses show later, and 2, 3 and 4 are free for the
    // receivers of the tests.
    ns = std::make_unique<hv::test::Namespace>(std::vector<int>{1}, std::vector<int>{2, 3, 4}, "hvcast", "10.91.0");
    ASSERT_TRUE(ns->ok);
    ASSERT_TRUE(ns->enter());
  }
  // Released here, while the test program is still running, not when static objects are destroyed
  // at exit.
  void TearDown() override { ns.reset(); }
};
// Registered before main runs. GoogleTest owns and deletes the object, and this pointer is kept
// only so that the helpers can reach the namespace's name and address prefix.
Net* net = static_cast<Net*>(::testing::AddGlobalTestEnvironment(new Net));

// What the session tests share. The clip is encoded once, with a blank in its name to show how
// URLs encode it, and its 6 seconds leave room for the seek to 4.25.
struct World {
  hv::test::CommandWorld& commands = hv::test::command_world();
  hv::test::ProcessHome& home = commands.home;
  fs::path clip;
  World() {
    clip = home.path() / "Clip One.mp4";
    hv::testmedia::run_ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25:duration=6 -c:v libx264 -pix_fmt yuv420p '" +
                              clip.string() + "'");
  }
};
// Built on first use, which falls inside a test and so after Net has moved the thread. It is not
// deleted, so no destructor runs at exit.
World& world() {
  static World* w = new World;
  return *w;
}

// A command that succeeds answers with JSON text, "null" when there is nothing to tell, while a
// refusal is the bare message. That is why the tests can compare the body as plain text.
Reply call(std::string name, json args = json::object()) {
  return hv::test::call_command(std::move(name), args.dump(), std::chrono::seconds(60));
}

json device(const std::string& ip, int port) {
  return {{"id", "sim"}, {"name", "Sim TV"}, {"model", ""}, {"ip", ip}, {"port", port}, {"video", nullptr}};
}

json status() { return json::parse(call("cast_status").body); }

// Polls cast_status until `match` holds.
std::optional<json> wait_status(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    json s = status();
    // Checked before the clock, so even a very short limit gets one look. With 100 ms between
    // looks a brief state can slip by, so short-lived steps are better proved by the receiver's
    // events.
    if (match(s)) return s;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
}
// An empty `error` means that the error is not compared, not that there must be none. The strings
// are captured by value, since the matcher outlives the arguments.
auto state_is(const std::string& state, const std::string& error = {}) {
  return [=](const json& s) { return s["state"] == state && (error.empty() || s["error"] == error); };
}

// Describes a receiver at the given host number on the far side. The extra words, such as "--tls"
// or "--fault", choose how it behaves.
ReceiverOptions peer(int host, std::vector<std::string> extra = {}) {
  ReceiverOptions o;
  o.host = net->ns->net + "." + std::to_string(host);
  o.port = 8009;
  o.netns = net->ns->name;
  o.extra = std::move(extra);
  return o;
}

std::string ip_of(int host) { return net->ns->net + "." + std::to_string(host); }

TEST(CastFrames, EncodingMatchesTheProtocolBytes) {
  const std::string frame = hv::cast::cast_frame("sender-0", "receiver-0", hv::cast::kNsConnection, R"({"type":"CONNECT"})");
  // 4 bytes of length, then 2 for field 1, 2 + 8 for the sender, 2 + 10 for the receiver, 2 + 40
  // for the namespace, 2 for field 5 and 2 + 18 for the payload: 4 + 88 = 92.
  ASSERT_EQ(frame.size(), 92u);
  // The length counts what follows it, 88 or hex 58, with the highest byte first. The explicit
  // size is needed because the text starts with zero bytes.
  EXPECT_EQ(frame.substr(0, 4), std::string("\x00\x00\x00\x58", 4));
  EXPECT_EQ(frame.substr(4, 4), std::string("\x08\x00\x12\x08", 4));
  EXPECT_EQ(frame.substr(16, 2), "\x1A\x0A");
  EXPECT_EQ(frame.substr(28, 2), std::string("\x22\x28", 2));
  EXPECT_EQ(frame.substr(70, 4), std::string("\x28\x00\x32\x12", 4));
  const std::string big = hv::cast::cast_message_encode("s", "d", "n", std::string(200, 'x'));
  // A length over 127 takes two bytes: 200 is 1 * 128 + 72, so the low part 72 goes first with the
  // high bit set (C8), then 01.
  EXPECT_NE(big.find(std::string("\x32\xC8\x01", 3)), std::string::npos);
}

TEST(CastFrames, DecodingTable) {
  struct Case {
    std::string bytes;
    bool ok;
    std::string ns, payload;
  };
  // A tag byte is the field number times 8 plus the wire type: hex 22 is 4 * 8 + 2, the namespace,
  // and hex 32 is 6 * 8 + 2, the payload. Missing fields leave empty text, and fields the decoder
  // does not know are skipped.
  const std::vector<Case> cases = {
      {"", true, "", ""},
      {std::string("\x22\x01n\x32\x02{}", 7), true, "n", "{}"},                              // no fields 1 and 5
      {std::string("\x4A\x02zz\x22\x01n\x50\x05", 9), true, "n", ""},                          // field 9, varint 10
      {std::string("\x22\x01" "a\x22\x01" "b", 6), true, "b", ""},                             // the second wins
      {std::string("\x32\x02\xFF" "a", 4), true, "", "\xEF\xBF\xBD" "a"},                      // U+FFFD
      {std::string("\x0B\x0C", 2), false, "", ""},                                             // a group
      {std::string("\x22\x05" "ab", 4), false, "", ""},                                        // cut short
      {std::string("\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 11), false, "", ""},        // 11-byte varint
  };
  for (const auto& c : cases) {
    auto m = hv::cast::cast_message_decode(c.bytes);
    // Also stops the test when bytes that should be refused are accepted. The inner check then
    // skips the cases that rightly gave no message.
    ASSERT_EQ(m.has_value(), c.ok) << testing::PrintToString(c.bytes);
    if (m) {
      EXPECT_EQ(m->namespace_, c.ns);
      EXPECT_EQ(m->payload_utf8, c.payload);
    }
  }
}

TEST(CastCommandsChromecast, AnswersWithoutASession) {
  // Compared as parsed JSON, so the order of the keys does not matter, but a key added to the
  // status has to be added here.
  EXPECT_EQ(status(), json::parse(R"({"state":"idle","error":null,"time":0.0,"duration":0.0,"volume":0.0,)"
                                  R"("muted":false,"volume_known":false,"volume_fixed":false,"fetches":0,"device":null})"));
  // The action is checked before the session, or this would answer "not connected" like the next
  // call.
  EXPECT_EQ(call("cast_control", {{"action", "stop"}}).body, "unknown action");
  EXPECT_EQ(call("cast_control", {{"action", "play"}}).body, "not connected");
  EXPECT_EQ(call("cast_load_url", {{"url", "http://x/y"}, {"name", "y"}, {"position", 0}}).body, "not connected");
  // The path exists but is a folder, which counts as no file. The file is checked before the
  // session here.
  EXPECT_EQ(call("cast_load", {{"path", world().home.path().string()}, {"position", 0}, {"hidden", false}}).body,
            "no such file");
  // Disconnecting without a session is no error and answers with position 0.
  EXPECT_EQ(call("cast_disconnect").body, "0.0");
  EXPECT_EQ(call("cast_devices").body, "[]");
  EXPECT_EQ(call("cast_serve_torrent", {{"infoHash", "AB"}, {"index", 0}, {"name", "x"}, {"deviceIp", "tv"},
                                        {"hidden", false}})
                .body,
            "bad device address");
}

// The whole session against each TLS version the receiver may speak.
TEST(CastSession, LoadPlayPauseSeekVolumeAndDisconnect) {
  // Each round ends with a disconnect and an idle status, so the second starts from the same state
  // as the first.
  for (const std::string tls : {"1.2", "1.3"}) {
    SCOPED_TRACE(tls);
    CastReceiver rx(peer(2, {"--tls", tls}));
    ASSERT_TRUE(rx.ready());
    EXPECT_EQ(call("cast_connect", {{"device", device(ip_of(2), 8009)}}).kind, Reply::Kind::Json);
    ASSERT_TRUE(wait_status(state_is("connected"), 10s));
    auto connected = rx.wait_for([](const json& e) { return e["ev"] == "connected"; }, 1s);
    ASSERT_TRUE(connected);
    // The version comes from the receiver's side of the handshake, which shows what was really
    // agreed.
    EXPECT_EQ((*connected)["version"], tls == "1.2" ? "TLSv1.2" : "TLSv1.3");
    // An IP address as server name: nothing in the handshake.
    auto sni = rx.wait_for([](const json& e) { return e["ev"] == "sni"; }, 1s);
    ASSERT_TRUE(sni);
    EXPECT_TRUE((*sni)["name"].is_null());
    auto launch = rx.wait_recv("LAUNCH", "receiver-0");
    ASSERT_TRUE(launch);
    // Request numbers start again with each session: the second round also expects 1 here.
    EXPECT_EQ((*launch)["payload"]["requestId"], 1);

    Reply loaded = call("cast_load", {{"path", world().clip.string()}, {"position", 1.5}, {"title", "Clip"},
                                      {"hidden", false}, {"hls", nullptr}});
    ASSERT_EQ(loaded.kind, Reply::Kind::Json) << loaded.body;
    auto load = rx.wait_recv("LOAD", "web-1");
    ASSERT_TRUE(load);
    // A reference into `load`, which therefore has to stay alive and unchanged while `media` is in
    // use.
    const json& media = (*load)["payload"]["media"];
    EXPECT_EQ(media["contentType"], "video/mp4");
    EXPECT_EQ(media["metadata"], json::parse(R"({"metadataType":0,"title":"Clip"})"));
    EXPECT_EQ((*load)["payload"]["currentTime"], 1.5);
    EXPECT_NE(media["contentId"].get<std::string>().find("/Clip%20One.mp4"), std::string::npos);
    auto fetch = rx.wait_for([](const json& e) { return e["ev"] == "fetch"; }, 10s);
    ASSERT_TRUE(fetch) << "no fetch";
    // 206 is the answer to a ranged request, so this shows that the receiver asked for a range and
    // our server honoured it.
    EXPECT_EQ((*fetch)["status"], 206);
    // rfind with start 0 can match only at the very beginning, which makes it a test for a prefix.
    // The end of the range is left open because it depends on the file.
    EXPECT_EQ((*fetch)["range"].get<std::string>().rfind("bytes 0-", 0), 0u);
    auto playing = wait_status(state_is("playing"), 10s);
    ASSERT_TRUE(playing);
    EXPECT_GE((*playing)["fetches"].get<int>(), 1);
    EXPECT_EQ((*playing)["device"], "Sim TV");
    // The time has to move on by more than half a second from here, so a status that says
    // "playing" with a frozen clock fails.
    const double t0 = (*playing)["time"];
    ASSERT_TRUE(wait_status([&](const json& s) { return s["state"] == "playing" && s["time"].get<double>() > t0 + 0.5; },
                            5s));

    EXPECT_EQ(call("cast_control", {{"action", "pause"}}).body, "null");
    // Checked at both ends: first that the receiver really paused, then that its report reached
    // our status.
    ASSERT_TRUE(rx.wait_for([](const json& e) { return e["ev"] == "state" && e["playerState"] == "PAUSED"; }, 5s));
    ASSERT_TRUE(wait_status(state_is("paused"), 5s));
    EXPECT_EQ(call("cast_control", {{"action", "seek"}, {"value", 4.25}}).body, "null");
    ASSERT_TRUE(rx.wait_for([](const json& e) { return e["ev"] == "seek" && e["currentTime"] == 4.25; }, 5s));
    // The equality holds because playback is paused, so the time stands still, and because 4.25
    // has an exact binary form.
    ASSERT_TRUE(wait_status([](const json& s) { return s["time"] == 4.25; }, 5s));
    EXPECT_EQ(call("cast_control", {{"action", "volume"}, {"value", 1.7}}).body, "null");
    // Volume ends at 1.0, so the 1.7 asked for arrives as full volume.
    ASSERT_TRUE(rx.wait_for([](const json& e) { return e["ev"] == "volume" && e["level"] == 1.0; }, 5s));
    EXPECT_EQ(call("cast_control", {{"action", "volume"}, {"value", 0.25}}).body, "null");
    ASSERT_TRUE(rx.wait_for([](const json& e) { return e["ev"] == "volume" && e["level"] == 0.25; }, 5s));
    ASSERT_TRUE(wait_status([](const json& s) { return s["volume"] == 0.25 && s["volume_known"] == true; }, 5s));
    EXPECT_EQ(call("cast_control", {{"action", "mute"}, {"value", 1}}).body, "null");
    ASSERT_TRUE(rx.wait_for([](const json& e) { return e["ev"] == "volume" && e["muted"] == true; }, 5s));
    EXPECT_EQ(call("cast_control", {{"action", "play"}}).body, "null");
    ASSERT_TRUE(rx.wait_for([](const json& e) { return e["ev"] == "state" && e["playerState"] == "PLAYING"; }, 5s));
    // The receiver's own PINGs are answered.
    ASSERT_TRUE(rx.wait_recv("PONG", "receiver-0", 6s));
    // Heartbeats go both ways: besides answering the receiver, our side sends PINGs of its own.
    ASSERT_TRUE(rx.wait_recv("PING", "receiver-0", 8s));

    Reply position = call("cast_disconnect");
    // Playback went on from the seek position, so the position handed back cannot be lower than
    // 4.25.
    EXPECT_GE(std::stod(position.body), 4.25);
    EXPECT_EQ(status()["state"], "idle");
    ASSERT_TRUE(rx.wait_recv("STOP", "web-1"));
    // Two STOPs go out: the one above to the media session, and this one to the receiver itself,
    // which needs the id of the application to end. The destination tells them apart.
    auto app_stop = rx.wait_for([](const json& e) {
      return e["ev"] == "recv" && e["type"] == "STOP" && e["dst"] == "receiver-0";
    }, 5s);
    ASSERT_TRUE(app_stop);
    EXPECT_EQ((*app_stop)["payload"]["sessionId"], "sim-session-1");
    ASSERT_TRUE(rx.wait_recv("CLOSE", "web-1"));
    ASSERT_TRUE(rx.wait_recv("CLOSE", "receiver-0"));
    ASSERT_TRUE(rx.wait_for([](const json& e) { return e["ev"] == "disconnected"; }, 5s));

    // Our frames, read by protoc with no schema: fields 1..6 as written.
    auto frames = rx.dir() / "frames";
    auto decoded = hv::test::command_output("protoc --decode_raw < '" + (frames / "frame-0001.bin").string() + "'");
    // protoc prints quotes inside a text with a backslash, and the C++ literal escapes both once
    // more.
    EXPECT_EQ(decoded, "1: 0\n2: \"sender-0\"\n3: \"receiver-0\"\n4: \"urn:x-cast:com.google.cast.tp.connection\"\n"
                       "5: 0\n6: \"{\\\"type\\\":\\\"CONNECT\\\"}\"\n");
    int checked = 0;
    for (auto& f : fs::directory_iterator(frames)) {
      auto out = hv::test::run_command("protoc --decode_raw < '" + f.path().string() + "'");
      EXPECT_EQ(out.status, 0) << f.path();
      EXPECT_NE(out.out.find("2: \"sender-0\""), std::string::npos) << out.out;
      ++checked;
    }
    // Without this, an empty folder would pass the loop with nothing checked.
    EXPECT_GT(checked, 10);
  }
}

TEST(CastSession, ScriptedFaultsEndInTheirStatus) {
  // `loads` tells whether the case has to load the clip before its fault shows. A refused launch
  // ends the session before there is anything to load into.
  struct Case {
    std::string fault, state, error;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"launch_error", "error", "launch_failed", false}, {"load_failed", "error", "load_failed", true},
      {"app_vanish", "stopped", "app_gone", true},       {"close_app", "stopped", "", true},
      {"close_mid_frame", "error", "closed", true},      {"oversized", "error", "closed", true},
      {"undecodable", "error", "closed", true},          {"silence", "error", "closed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    CastReceiver rx(peer(3, {"--fault", c.fault}));
    ASSERT_TRUE(rx.ready());
    testing::internal::CaptureStderr();
    call("cast_connect", {{"device", device(ip_of(3), 8009)}});
    if (c.loads) {
      ASSERT_TRUE(wait_status(state_is("connected"), 10s));
      ASSERT_EQ(call("cast_load", {{"path", world().clip.string()}, {"position", 0}, {"hidden", true}}).body, "null");
    }
    // A silent receiver sends nothing to react to, so that case ends by a time limit and needs a
    // longer wait than the others.
    auto end = wait_status(state_is(c.state, c.error), c.fault == "silence" ? 25s : 10s);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(end) << status().dump();
    // 262145 is 256 * 1024 + 1, one byte more than 256 KiB.
    if (c.fault == "oversized") EXPECT_NE(err.find("[cast] oversized frame (262145 bytes), closing\n"), std::string::npos);
    if (c.fault == "undecodable") EXPECT_NE(err.find("[cast] undecodable frame, closing\n"), std::string::npos);
    if (c.fault == "load_failed")
      EXPECT_NE(err.find("[cast] LOAD_FAILED: code=104 (MEDIA_SRC_NOT_SUPPORTED) reason=sim payload={"),
                std::string::npos) << err;
    if (c.fault == "load_failed") {
      // The session goes on and takes another load.
      ASSERT_EQ(call("cast_load", {{"path", world().clip.string()}, {"position", 0}, {"hidden", true}}).body, "null");
      // The matcher is handed one event at a time, so it counts the LOADs over the whole list, and
      // takes a "ready" only once there are two.
      auto second = rx.wait_for([&](const json& e) {
        int n = 0;
        for (auto& x : rx.events()) n += x["ev"] == "recv" && x["type"] == "LOAD";
        return n == 2 && e["ev"] == "ready";
      }, 5s);
      ASSERT_TRUE(second);
    }
    call("cast_disconnect");
  }
}

TEST(CastSession, LoadsBeforeTheApplicationWaitAndOnlyTheLastIsSent) {
  CastReceiver rx(peer(4, {"--fault", "slow_launch"}));
  ASSERT_TRUE(rx.ready());
  // Has to be on before the connect, since the LAUNCH line checked below is written during it.
  hv::log::set_debug_enabled(true);
  testing::internal::CaptureStderr();
  call("cast_connect", {{"device", device(ip_of(4), 8009)}});
  ASSERT_TRUE(rx.wait_recv("LAUNCH", "receiver-0"));
  call("cast_load", {{"path", world().clip.string()}, {"position", 0}, {"title", "First"}, {"hidden", false}});
  call("cast_load", {{"path", world().clip.string()}, {"position", 2}, {"title", "Second"}, {"hidden", false}});
  // The slow launch is still going on, so this state comes from the waiting load and not from the
  // receiver.
  ASSERT_TRUE(wait_status(state_is("loading"), 2s));
  ASSERT_TRUE(wait_status(state_is("playing"), 15s));
  // Makes sure a heartbeat has passed before the log is searched for one, or its absence would
  // prove nothing.
  ASSERT_TRUE(rx.wait_recv("PONG", "receiver-0"));
  call("cast_disconnect");
  ASSERT_TRUE(rx.wait_recv("CLOSE", "receiver-0"));
  const std::string err = testing::internal::GetCapturedStderr();
  // The switch holds for the whole process, so it is turned off again for the tests that follow.
  hv::log::set_debug_enabled(false);
  int loads = 0;
  for (auto& e : rx.events())
    if (e["ev"] == "recv" && e["type"] == "LOAD") {
      ++loads;
      EXPECT_EQ(e["payload"]["media"]["metadata"]["title"], "Second");
      // LAUNCH took number 1 and the replaced load used none, so the load that is sent gets 2.
      EXPECT_EQ(e["payload"]["requestId"], 2);
      EXPECT_EQ(e["payload"]["currentTime"], 2.0);
    }
  EXPECT_EQ(loads, 1);
  // Traffic lines while the switch is on, never for heartbeats.
  EXPECT_NE(err.find("[cast] -> urn:x-cast:com.google.cast.receiver {\"appId\":\"CC1AD845\",\"requestId\":1,"
                     "\"type\":\"LAUNCH\"}\n"),
            std::string::npos)
      << err;
  // The arrow gives the direction: "->" for what we send and "<-" for what we receive.
  EXPECT_NE(err.find("[cast] <- urn:x-cast:com.google.cast.receiver {"), std::string::npos);
  EXPECT_EQ(err.find("urn:x-cast:com.google.cast.tp.heartbeat"), std::string::npos);
}

TEST(CastLoad, HlsPackagesUrlsAndTorrentEntries) {
  CastReceiver rx(peer(2));
  ASSERT_TRUE(rx.ready());
  hv::test::TempDir dir;
  const fs::path playlist = dir.path() / "index.m3u8";
  // A playlist without segments is enough, as only the LOAD message is looked at and not the
  // playback.
  hv::test::write_bytes(playlist, "#EXTM3U\n#EXT-X-ENDLIST\n");
  call("cast_connect", {{"device", device(ip_of(2), 8009)}});
  ASSERT_TRUE(wait_status(state_is("connected"), 10s));
  struct Case {
    json hls;
    bool hidden;
    std::optional<std::string> format;
  };
  // The short name passed to the command is not always the one on the wire: "ts" is sent as
  // "mpeg2_ts".
  const std::vector<Case> cases = {{"fmp4", true, "fmp4"}, {"ts", false, "mpeg2_ts"}};
  int n = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(call("cast_load", {{"path", playlist.string()}, {"position", -3}, {"title", "T"}, {"hidden", c.hidden},
                                 {"hls", c.hls}})
                  .body,
              "null");
    ++n;
    // The receiver stays the same for both cases, so the wait is for the n-th LOAD in total. The
    // event it returns may be an earlier one, which is why the last is picked out below.
    auto load = rx.wait_for([&](const json& e) {
      int seen = 0;
      for (auto& x : rx.events()) seen += x["ev"] == "recv" && x["type"] == "LOAD";
      return seen == n && e["ev"] == "recv" && e["type"] == "LOAD";
    }, 5s);
    ASSERT_TRUE(load);
    std::optional<json> last;
    for (auto& x : rx.events())
      if (x["ev"] == "recv" && x["type"] == "LOAD") last = x;
    const json& media = (*last)["payload"]["media"];
    EXPECT_EQ(media["contentType"], "application/x-mpegURL");
    EXPECT_EQ(media["hlsVideoSegmentFormat"], *c.format);
    EXPECT_EQ(media.contains("metadata"), !c.hidden);
    // A negative position is passed on as it is and not raised to 0.
    EXPECT_EQ((*last)["payload"]["currentTime"], -3.0);
    const std::string url = media["contentId"];
    // "/index.m3u8" has 11 characters. The playlist keeps this name even in the hidden case.
    EXPECT_EQ(url.substr(url.size() - 11), "/index.m3u8") << url;
  }
  // The URL goes to the receiver as given, without our server in between. With no name there is no
  // extension to tell the type by, so the general binary type is sent.
  ASSERT_EQ(call("cast_load_url", {{"url", "http://example.invalid/stream"}, {"name", ""}, {"position", 0},
                                   {"title", nullptr}})
                .body,
            "null");
  auto by_url = rx.wait_for([](const json& e) {
    return e["ev"] == "recv" && e["type"] == "LOAD" && e["payload"]["media"]["contentId"] == "http://example.invalid/stream";
  }, 5s);
  ASSERT_TRUE(by_url);
  EXPECT_EQ((*by_url)["payload"]["media"]["contentType"], "application/octet-stream");
  EXPECT_FALSE((*by_url)["payload"]["media"].contains("metadata"));
  call("cast_disconnect");

  // A torrent's file needs no session; the segment hides or encodes the name.
  const std::string hash = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  Reply hidden = call("cast_serve_torrent", {{"infoHash", hash}, {"index", 0}, {"name", "Film"}, {"deviceIp", ip_of(2)},
                                             {"hidden", true}});
  ASSERT_EQ(hidden.kind, Reply::Kind::Json) << hidden.body;
  const std::string hurl = json::parse(hidden.body);
  // The URL must use our own end of the link, which the device can reach. The port is left open,
  // so only the text up to the colon is compared.
  EXPECT_EQ(hurl.rfind("http://" + ip_of(1) + ":", 0), 0u) << hurl;
  // "Film" has no extension, so the address gets ".mkv".
  EXPECT_EQ(hurl.substr(hurl.size() - 4), ".mkv") << hurl;
  Reply open = call("cast_serve_torrent", {{"infoHash", hash}, {"index", 1}, {"name", "A b&c~.mp4"}, {"deviceIp", ip_of(2)},
                                           {"hidden", false}});
  const std::string ourl = json::parse(open.body);
  // The blank and the ampersand are encoded and the tilde is not, which makes the last segment 15
  // characters long.
  EXPECT_EQ(ourl.substr(ourl.size() - 15), "/A%20b%26c~.mp4") << ourl;
  // The old token is gone; disconnecting without a session stops the server.
  EXPECT_EQ(hv::test::command_output("curl -s -o /dev/null -w '%{http_code}' '" + hurl + "'"), "404");
  EXPECT_EQ(call("cast_disconnect").body, "0.0");
  // The server closes as the disconnect is carried out; until then a request
  // for a torrent the service does not have waits for it, so each try is
  // bounded and the refusal is waited for.
  int status = -1;
  for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end && status != 7;)
    status = hv::test::run_command("curl -s --max-time 2 -o /dev/null '" + ourl + "'").status;
  // Status 7 is curl's "could not connect", so the port itself is closed. A server that merely
  // refused the token would answer 404 and curl would end with 0.
  EXPECT_EQ(status, 7);
}

TEST(CastSession, PlatformCloseIsIgnoredAndAReplacedSessionClosesOnItsOwn) {
  CastReceiver a(peer(2, {"--fault", "close_platform"}));
  ASSERT_TRUE(a.ready());
  call("cast_connect", {{"device", device(ip_of(2), 8009)}});
  ASSERT_TRUE(wait_status(state_is("connected"), 10s));
  // A hidden load carries neither the name nor the title.
  call("cast_load", {{"path", world().clip.string()}, {"position", 0}, {"title", "Secret"}, {"hidden", true}});
  auto load = a.wait_recv("LOAD", "web-1");
  ASSERT_TRUE(load);
  EXPECT_FALSE((*load)["payload"]["media"].contains("metadata"));
  // "Clip" starts the file's name, so this would also find the encoded form with %20.
  EXPECT_EQ((*load)["payload"]["media"]["contentId"].get<std::string>().find("Clip"), std::string::npos);
  // Waiting for the fault first matters: "playing" could otherwise be seen before the close
  // arrives, and the check below would say nothing about it.
  ASSERT_TRUE(a.wait_for([](const json& e) { return e["ev"] == "fault"; }, 10s));
  ASSERT_TRUE(wait_status(state_is("playing"), 5s));

  CastReceiver b(peer(4));
  ASSERT_TRUE(b.ready());
  // Connects without disconnecting first. The old session has to say goodbye to its receiver on
  // its own, while the status goes over to the new one.
  call("cast_connect", {{"device", device(ip_of(4), 8009)}});
  ASSERT_TRUE(a.wait_recv("CLOSE", "receiver-0"));
  ASSERT_TRUE(a.wait_for([](const json& e) { return e["ev"] == "disconnected"; }, 5s));
  ASSERT_TRUE(wait_status(state_is("connected"), 10s));
  call("cast_disconnect");
}

TEST(CastSession, UnreachableReceiversAndDroppedPackets) {
  // Nothing listens: refused at once.
  call("cast_connect", {{"device", device(ip_of(3), 8010)}});
  ASSERT_TRUE(wait_status(state_is("error", "unreachable"), 5s));
  call("cast_connect", {{"device", device("not an address", 8009)}});
  // A bad address is not refused by the command itself: it shows up in the status, just like a
  // receiver that does not answer.
  ASSERT_TRUE(wait_status(state_is("error", "unreachable"), 5s));
  // The failed device is still remembered, so a load names its address as the reason instead of
  // answering "not connected".
  EXPECT_EQ(call("cast_load", {{"path", world().clip.string()}, {"position", 0}, {"hidden", false}}).body,
            "bad device ip");
  // The receiver's side drops every packet: the 6 s connect limit.
  const std::string nft = "ip netns exec " + net->ns->name + " nft ";
  ASSERT_EQ(hv::test::sh(nft + "add table inet hvdrop"), 0);
  ASSERT_EQ(hv::test::sh(nft + "'add chain inet hvdrop in { type filter hook input priority 0; }'"), 0);
  // Dropped packets bring no refusal back, so the connect can end only by our own limit. The rule
  // covers just this port and leaves the others usable.
  ASSERT_EQ(hv::test::sh(nft + "add rule inet hvdrop in tcp dport 8011 drop"), 0);
  const auto start = std::chrono::steady_clock::now();
  call("cast_connect", {{"device", device(ip_of(3), 8011)}});
  ASSERT_TRUE(wait_status(state_is("error", "unreachable"), 10s));
  // The bound lies half a second under the limit to allow for timing, and the wait above keeps the
  // total near 10 s at most.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5500ms);
  hv::test::sh(nft + "delete table inet hvdrop");
  call("cast_disconnect");
}

// Runs the probe's coroutine on the cast executor and blocks until it is done, so it must be
// called from a thread that does not serve that executor. The outcome crosses the future as a flag
// with a text and is turned back into a Result afterwards.
hv::Result<std::string> probe(const std::string& ip, int port, std::chrono::milliseconds wait) {
  auto strand = boost::asio::make_strand(hv::cast::cast_executor());
  auto address = boost::asio::ip::make_address(ip);
  auto r = boost::asio::co_spawn(
               strand,
               [=]() -> boost::asio::awaitable<std::pair<bool, std::string>> {
                 auto got = co_await hv::cast::cast_handshake_probe(address, static_cast<std::uint16_t>(port), wait);
                 co_return got ? std::pair{true, *got} : std::pair{false, got.error()};
               },
               boost::asio::use_future)
               .get();
  if (!r.first) return hv::Failure{r.second};
  return r.second;
}

TEST(CastHandshakeProbe, ReceiverStatusAndAClosedConnection) {
  CastReceiver rx(peer(2));
  ASSERT_TRUE(rx.ready());
  auto ok = probe(ip_of(2), 8009, 6000ms);
  ASSERT_TRUE(ok) << ok.error();
  // No session has launched anything on this fresh receiver, hence no applications.
  EXPECT_EQ(*ok, "volume=attenuation apps=0");
  // Nothing listens on this port. Only the start of the message is compared, as the rest is the
  // reason for the failure.
  EXPECT_EQ(probe(ip_of(2), 8010, 6000ms).error().rfind("unreachable: ", 0), 0u);

  // A TLS server that closes straight after the handshake: the probe waits
  // out its deadline (no spinning on the closed stream) and says so.
  hv::test::TempDir dir;
  // The server below needs a certificate of its own, so a self-signed one is made for this test.
  hv::test::sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir.file("k.pem") + " -out " +
               dir.file("c.pem") + " -days 1 -subj /CN=x");
  // The server writes the "up" file only after listen, so once the file exists a connection can be
  // made. After the handshake it reads once and then closes.
  hv::test::Child closer(net->ns->name,
                         {"/usr/bin/python3", "-c",
                          "import socket,ssl\nc=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\nc.load_cert_chain('" +
                              dir.file("c.pem") + "','" + dir.file("k.pem") +
                              "')\ns=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                              "s.bind(('" + ip_of(2) + "',8012));s.listen()\nopen('" + dir.file("up") +
                              "','w').close()\nwhile True:\n  a,_=s.accept()\n  t=c.wrap_socket(a,server_side=True)\n"
                              "  t.recv(100);t.close()\n"},
                         dir.file("closer.log"));
  // Waits up to 100 * 50 ms = 5 s for the server.
  for (int i = 0; i < 100 && !fs::exists(dir.file("up")); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(dir.file("up")));
  const auto start = std::chrono::steady_clock::now();
  // std::clock counts the processor time of the whole process, not the time passed. A busy loop
  // would add up to about 2 s over this wait, while real waiting adds almost nothing.
  std::clock_t cpu0 = std::clock();
  auto closed = probe(ip_of(2), 8012, 2000ms);
  const auto took = std::chrono::steady_clock::now() - start;
  const double cpu = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "no RECEIVER_STATUS within 6 s");
  // Ending much earlier would mean that the probe took the closed stream as its answer instead of
  // keeping to its deadline.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(cpu, 0.5) << "the probe spun on the closed stream";
}

}  // namespace
}  // namespace hv::commands
