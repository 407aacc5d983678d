// The real program under its own X server, inside a network namespace, with
// the test receiver on the other side of a veth pair. The page drives the
// cast commands as the status allows: connect, load a generated clip, then
// pause, seek, change the volume and disconnect, each once the state before
// it has shown; the receiver fetches the clip from our media server with a
// Range and reports what it was told.
#include "tests/support/cast_receiver.h"
#include "tests/support/netns.h"
#include "tests/support/page_driver.h"
#include "tests/support/x_session.h"

namespace {

using namespace hv::test;
using namespace std::chrono_literals;

// Runs in the page every 100 ms; each step waits for the state it follows.
std::string driver(const json& device, const std::string& clip) {
  return R"js((async () => {
  const hv = window.webkit.messageHandlers.hv;
  const call = async (cmd, args) => {
    try { return { ok: JSON.parse(await hv.postMessage(cmd + '\n' + JSON.stringify(args ?? {}))) }; }
    catch (e) { return { err: String((e && e.message) || e) }; }
  };
  const w = (window.__cast ??= { phase: 'start', log: [], seen: [] });
  if (w.busy) return null;
  w.busy = true;
  try {
    const s = (await call('cast_status')).ok ?? {};
    if (!w.seen.includes(s.state)) w.seen.push(s.state);
    const step = async (phase, cmd, args) => { w.phase = phase; w.log.push([cmd, await call(cmd, args)]); };
    if (w.phase === 'start') await step('connecting', 'cast_connect', { device: )js" +
         device.dump() + R"js( });
    else if (w.phase === 'connecting' && s.state === 'connected')
      await step('loading', 'cast_load', { path: )js" +
         json(clip).dump() + R"js(, position: 0, title: 'Generated clip', hidden: false, hls: null });
    else if (w.phase === 'loading' && s.state === 'playing') { w.t0 = s.time; w.phase = 'playing'; }
    else if (w.phase === 'playing' && s.state === 'playing' && s.time > w.t0 + 1) {
      w.t1 = s.time;
      await step('pausing', 'cast_control', { action: 'pause' });
    }
    else if (w.phase === 'pausing' && s.state === 'paused') await step('seeking', 'cast_control', { action: 'seek', value: 3 });
    else if (w.phase === 'seeking' && s.time === 3) await step('volume', 'cast_control', { action: 'volume', value: 0.3 });
    else if (w.phase === 'volume' && Math.abs(s.volume - 0.3) < 1e-9) {
      w.last = s;
      await step('done', 'cast_disconnect', {});
    }
    return { phase: w.phase, shown: document.body.innerText.trim().length > 0, seen: w.seen, t0: w.t0 ?? null, t1: w.t1 ?? null, fetches: s.fetches ?? 0,
             device: s.device ?? null, last: w.last ?? null, log: w.log };
  } finally { w.busy = false; }
})())js";
}

// The first watch value, from the start of the report, for which `ok` holds.
std::optional<json> watch_seen(const fs::path& report, const std::function<bool(const json&)>& ok,
                               std::chrono::seconds limit) {
  std::optional<json> found;
  eventually([&] {
    for (const json& j : read_report(report))
      if (j.value("event", "") == "watch" && j["value"].is_object() && ok(j["value"])) return (found = j["value"]), true;
    return false;
  }, limit, every(200ms));
  return found;
}

}  // namespace

TEST(CastChromecastProgram, ConnectLoadPlayPauseSeekVolumeDisconnect) {
  Namespace ns({1}, {2}, "hvccprog", "10.93.0");
  ASSERT_TRUE(ns.ok);
  ASSERT_TRUE(ns.enter());
  XSession x;
  ASSERT_EQ(x.error(), "");
  TempDir t;
  const fs::path shots = artifacts("cast_chromecast");
  const fs::path clip = t.path() / "cast clip.mp4";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=25 -t 20 -c:v libx264 "
                         "-preset ultrafast -pix_fmt yuv420p '" + clip.string() + "'").c_str()),
            0);

  ReceiverOptions o;
  o.host = ns.net + ".2";
  o.port = 8009;
  o.netns = ns.name;
  CastReceiver rx(o);
  ASSERT_TRUE(rx.ready());

  const json device = {{"id", "sim"}, {"name", "Test receiver"}, {"model", "Sim"}, {"ip", o.host}, {"port", 8009},
                       {"video", true}};
  const fs::path report = t.path() / "report.jsonl";
  const fs::path log = t.path() / "program.log";
  Env env = program_env(t.path(), report);
  env["DISPLAY"] = x.name();
  env["HV_TEST_WATCH"] = driver(device, clip.string());
  env["HV_UPDATE_ENDPOINT"] = "http://127.0.0.1:9/latest.json";
  Proc program_run({program().string()}, env, log);
  auto win = shown_window(x, report, program_run.pid);
  ASSERT_TRUE(win) << read_bytes(log);
  Pointer m(x, *win, shots);

  auto playing = watch_seen(report, [](const json& v) { return v["phase"] == "playing"; }, 60s);
  ASSERT_TRUE(playing) << watched(report).dump() << "\n" << read_bytes(log);
  // The page as it stands while the receiver plays.
  watch_seen(report, [](const json& v) { return v["shown"] == true && v["phase"] != "loading"; }, 20s);
  m.shot("1-casting");
  auto fetch = rx.wait_for([](const json& e) { return e["ev"] == "fetch"; }, 5s);
  ASSERT_TRUE(fetch);
  EXPECT_EQ((*fetch)["status"], 206);
  EXPECT_NE((*fetch)["url"].get<std::string>().find("/cast%20clip.mp4"), std::string::npos);
  auto load = rx.wait_recv("LOAD", "web-1");
  ASSERT_TRUE(load);
  EXPECT_EQ((*load)["payload"]["media"]["metadata"]["title"], "Generated clip");

  auto done = watch_seen(report, [](const json& v) { return v["phase"] == "done"; }, 60s);
  ASSERT_TRUE(done) << watched(report).dump() << "\n" << read_bytes(log);
  // The page saw the receiver play once connected, and time advance. Whether
  // it also saw "buffering" depends on how fast the receiver started.
  const json seen = (*done)["seen"];
  auto at = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
  ASSERT_LT(at("playing"), std::ssize(seen)) << seen.dump();
  EXPECT_LT(at("connected"), at("playing")) << seen.dump();
  EXPECT_LT(at("playing"), at("paused")) << seen.dump();
  EXPECT_GT((*done)["t1"].get<double>(), (*done)["t0"].get<double>());
  EXPECT_GE((*done)["last"]["fetches"].get<int>(), 1);
  EXPECT_EQ((*done)["last"]["device"], "Test receiver");
  // The receiver's state followed each command.
  EXPECT_TRUE(rx.wait_for([](const json& e) { return e["ev"] == "state" && e["playerState"] == "PAUSED"; }, 5s));
  EXPECT_TRUE(rx.wait_for([](const json& e) { return e["ev"] == "seek" && e["currentTime"] == 3.0; }, 5s));
  EXPECT_TRUE(rx.wait_for([](const json& e) { return e["ev"] == "volume" && e["level"] == 0.3; }, 5s));
  EXPECT_TRUE(rx.wait_recv("CLOSE", "receiver-0"));
  EXPECT_TRUE(rx.wait_for([](const json& e) { return e["ev"] == "disconnected"; }, 10s));
  for (const json& step : (*done)["log"]) EXPECT_TRUE(step[1].contains("ok")) << step.dump();
  m.shot("2-disconnected");
}
