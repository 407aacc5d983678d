// Two real programs under one private X server watch a generated clip
// together through the relay fixture (relay.py): the host creates a room with
// the mouse and copies the invite link, whose page on the relay gives the
// join link the guest comes in by; the guest opens the host's content
// after saying yes; the host's seek and pause reach the guest; with the
// guest's speed nudged the two stay in step (the drift is printed); in
// host-only mode the guest's seek is refused; a restarted relay gets both back
// into the same room. Screenshots are kept in build/artifacts/together.
#include <algorithm>
#include <cmath>

#include "tests/support/loopback_server.h"
#include "tests/support/page_driver.h"
#include "tests/support/x_session.h"

using namespace hv::test;
using namespace std::chrono_literals;

namespace {

// What each page shows, with the wall-clock time its position was read at.
// Between 215 s and 300 s of the clip the watch also nudges its own player's
// speed to 1.06 (past the page, so the room knows nothing of it) every 6 s.
std::string watch_for(const std::string& relay, bool nudge) {
  return std::string("(async () => {") + kWatchHelpers + R"js(
  if (!localStorage.getItem('halvane.relay')) localStorage.setItem('halvane.relay', )js" + json(relay).dump() + R"js();
  // The moment of the reading is taken on both sides of it; slow readings say so.
  const t0 = Date.now();
  const pos = await get('time-pos');
  const t1 = Date.now();
  const now = (t0 + t1) / 2;
  const nudge = )js" + std::string(nudge ? "true" : "false") + R"js(;
  const spots = (sel) => [...document.querySelectorAll(sel)].map((e) => [e.textContent.trim(), ...at(e)]);
  const one = (sel) => { const e = document.querySelector(sel); return e ? at(e) : null; };
  let nudged = null;
  if (nudge && pos !== null && pos > 215 && pos < 300 && (!window.__hvNudged || now - window.__hvNudged > 6000)) {
    window.__hvNudged = now;
    nudged = hv.postMessage('plugin:libmpv|set_property\n' +
      JSON.stringify({ name: 'speed', value: 1.06, windowLabel: 'main' })).catch(() => null);
  }
  // The rest is read at once, so that a loaded machine still gives many samples.
  const [pause, speed, cache, seeking, path] = await Promise.all([get('pause'), get('speed'), get('paused-for-cache'),
    get('seeking'), get('path'), nudged]);
  if (!window.__hvToasts) {
    const seen = (window.__hvToasts = []);
    new MutationObserver(() => {
      const t = document.querySelector('.osd-text')?.textContent;
      if (t && seen.at(-1) !== t) seen.push(t);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  }
  return { now, read: t1 - t0, slow: t1 - t0 > 150, pos: pos === null ? null : Number(pos), pause, speed,
    cache, seeking, path, code: document.querySelector('.room-code')?.textContent ?? null,
    chip: document.querySelector('.room-chip-code')?.textContent ?? null,
    chipMembers: document.querySelectorAll('.room-chip-member').length,
    ctx: spots('.ctx-item'), buttons: spots('.dialog button'), codeInput: one('.room-code-input'),
    hostOnly: one('[data-row="room-hostOnly"] .switch'), toasts: window.__hvToasts, height: window.innerHeight,
    dialog: one('.dialog') };
})())js";
}

// A position with the moment it held; `err` is half the time its reading
// took, in seconds: the moment is known only that well.
struct Sample {
  double now, pos;
  bool paused;
  double err;
};

// A drift less what the readings behind it leave open.
double beyond_reading(double drift, double err) {
  return std::copysign(std::max(0.0, std::abs(drift) - err), drift);
}

struct Member {
  TempDir dir;
  fs::path report = dir.path() / "report.jsonl";
  fs::path log = dir.path() / "program.log";
  std::unique_ptr<Proc> proc;
  std::optional<XWin> win;

  bool nudged = false;

  void start(const XSession& x, const std::string& relay, const std::vector<std::string>& args) {
    Env env = home_env(dir.path(), report);
    env["DISPLAY"] = x.name();
    env["LANG"] = "en_US.UTF-8";
    env["HV_TEST_WATCH"] = watch_for(relay, nudged);
    env["HV_UPDATE_ENDPOINT"] = "http://127.0.0.1:9/latest.json";
    env["HV_ANNOUNCE_FEED"] = "http://127.0.0.1:9/announce/feed.json";
    std::vector<std::string> argv = {program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc = std::make_unique<Proc>(argv, env, log);
    // Looked for until the X server shows it: under load a second program
    // can take well over a minute to map its window.
    eventually([&] {
      win = find_x_window(x.dpy(), proc->pid);
      return (win && win->viewable) || proc->wait_exit(0ms);
    }, 150s, every(200ms));
    if (win && !win->viewable) win.reset();
  }
  // What the X server and the report say of this program, for a failure.
  std::string seen(const XSession& x) {
    std::string out = proc->wait_exit(0ms) ? "exited with status " + std::to_string(proc->status) + "\n" : "running\n";
    const auto events = read_report(report);
    out += std::any_of(events.begin(), events.end(), [](const json& j) { return j.value("event", "") == "mapped"; })
               ? "mapped reported\n"
               : "no mapped report\n";
    std::function<void(Window, int)> walk = [&](Window under, int depth) {
      Window root, parent, *children = nullptr;
      unsigned n = 0;
      if (depth > 3 || !XQueryTree(x.dpy(), under, &root, &parent, &children, &n)) return;
      for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        auto name = window_name(x.dpy(), children[i]);
        if (name && XGetWindowAttributes(x.dpy(), children[i], &a))
          out += "window \"" + *name + "\" " + std::to_string(a.width) + "x" + std::to_string(a.height) +
                 (a.map_state == IsViewable ? " viewable" : " not viewable") + "\n";
        walk(children[i], depth + 1);
      }
      if (children) XFree(children);
    };
    walk(DefaultRootWindow(x.dpy()), 0);
    return out + read_bytes(log);
  }
  json now() const { return watched(report); }
  std::optional<json> until(const std::function<bool(const json&)>& ok, std::chrono::seconds limit = 30s) const {
    std::optional<json> out;
    eventually([&] {
      json w = now();
      if (w.is_object() && ok(w)) out = w;
      return out.has_value();
    }, limit, every(100ms));
    return out;
  }
  std::vector<Sample> samples() const {
    std::vector<Sample> out;
    for (const json& j : read_report(report))
      if (j.value("event", "") == "watch" && j["value"].is_object() && j["value"]["pos"].is_number() &&
          !j["value"].value("slow", false))
        out.push_back({j["value"]["now"].get<double>(), j["value"]["pos"].get<double>(), j["value"]["pause"] == "yes",
                       j["value"].value("read", 0.0) / 2000});
    return out;
  }
  double pos() const {
    json w = now();
    return w.is_object() && w["pos"].is_number() ? w["pos"].get<double>() : -1;
  }
};

std::optional<std::pair<int, int>> spot(const json& w, const char* list, const std::string& starts) {
  if (!w.is_object() || !w[list].is_array()) return std::nullopt;
  for (const json& e : w[list])
    if (e.is_array() && e.size() == 3 && e[0].get<std::string>().rfind(starts, 0) == 0)
      return std::pair{e[1].get<int>(), e[2].get<int>()};
  return std::nullopt;
}

bool has_toast(const json& w, const std::string& text) {
  if (!w.is_object() || !w["toasts"].is_array()) return false;
  return std::any_of(w["toasts"].begin(), w["toasts"].end(), [&](const json& t) { return t == text; });
}

// Clicks the first button of the open dialog whose text begins with `text`.
bool press(Pointer m, const Member& who, const std::string& text) {
  auto w = who.until([&](const json& v) { return spot(v, "buttons", text).has_value(); });
  if (!w) return false;
  m.click(*spot(*w, "buttons", text));
  return true;
}

// The room dialog from the window's context menu, as a person opens it.
bool open_room_dialog(Pointer m, const Member& who) {
  m.click(550, 200, 3);
  auto w = who.until([](const json& v) { return spot(v, "ctx", "Watch together").has_value(); });
  if (!w) return false;
  m.click(*spot(*w, "ctx", "Watch together"));
  bool shown = who.until([](const json& v) { return v["buttons"].is_array() && !v["buttons"].empty(); }).has_value();
  // The dialog grows in as it opens; small targets are read once it stands.
  std::this_thread::sleep_for(1s);
  return shown;
}

// The guest's drift from the host: each guest sample against the host's
// position at the same wall-clock moment (from the host's nearest sample,
// carried on at the room's speed of 1).
std::vector<double> drifts(const Member& host, const Member& guest, double from, double to) {
  std::vector<Sample> h = host.samples();
  std::vector<double> out;
  for (const Sample& g : guest.samples()) {
    if (g.now < from || g.now > to) continue;
    const Sample* best = nullptr;
    for (const Sample& s : h)
      if (!best || std::abs(s.now - g.now) < std::abs(best->now - g.now)) best = &s;
    if (!best || std::abs(best->now - g.now) > 150) continue;
    double hp = best->pos + (best->paused ? 0 : (g.now - best->now) / 1000);
    out.push_back(beyond_reading(g.pos - hp, g.err + best->err));
  }
  return out;
}

// The guest's drift from the room's timeline, as the relay handed it out.
std::vector<double> room_drifts(const Member& guest, const std::vector<json>& relayed, double from, double to) {
  std::vector<json> tls;
  for (const json& j : relayed)
    if (j["msg"].value("t", "") == "timeline") tls.push_back(j["msg"]["timeline"]);
  std::vector<double> out;
  for (const Sample& g : guest.samples()) {
    if (g.now < from || g.now > to) continue;
    const json* tl = nullptr;
    for (const json& c : tls)
      if (c["at"].get<double>() <= g.now) tl = &c;
    if (!tl) continue;
    double moved = (*tl)["paused"].get<bool>() ? 0 : (g.now - (*tl)["at"].get<double>()) / 1000 * (*tl)["speed"].get<double>();
    out.push_back(beyond_reading(g.pos - ((*tl)["position"].get<double>() + moved), g.err));
  }
  return out;
}

struct Spread {
  std::size_t n = 0;
  double median = 0, p90 = 0, worst = 0;
};

Spread spread(std::vector<double> d) {
  for (double& v : d) v = std::abs(v);
  std::sort(d.begin(), d.end());
  if (d.empty()) return {};
  return {d.size(), d[d.size() / 2], d[d.size() * 9 / 10], d.back()};
}

double wall_ms() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::vector<json> relay_messages(const fs::path& log) {
  std::vector<json> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (json j = json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(j);
  return out;
}

// The relay fixture on a port of its own, writing what it hears to `log`.
std::unique_ptr<ChildProcess> start_relay(int port, const fs::path& log) {
  auto relay = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", std::string(HV_TOGETHER_TEST_DIR) + "/relay.py", std::to_string(port),
                               log.string()},
      ChildOptions{{}, log.string() + ".out", false});
  bool up = eventually([&] { return read_bytes(log.string() + ".out").find("listening") != std::string::npos; }, 60s,
                       every(50ms));
  EXPECT_TRUE(up) << read_bytes(log.string() + ".out");
  return relay;
}

}  // namespace

TEST(TogetherProgram, TwoPlayersStayInStepThroughTheRelay) {
  XSession x;
  ASSERT_EQ(x.error(), "");
  TempDir t;
  fs::path shots = fs::path(std::getenv("HV_TEST_BINARY_DIR")) / "artifacts" / "together";
  fs::create_directories(shots);

  // One clip, served with ranges so that both players can seek in it; 25
  // frames a second keep drawing cheap on a loaded machine.
  fs::path clip = t.path() / "clip.mp4";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=25 -t 400 -c:v libx264 "
                         "-preset ultrafast -g 25 -pix_fmt yuv420p -movflags +faststart '" + clip.string() + "'").c_str()),
            0);
  const std::string bytes = read_bytes(clip);
  LoopbackServer media([&](const HttpRequest& r, Conn& c) {
    if (r.target != "/clip.mp4") return c.respond(404, "");
    std::size_t from = 0, to = bytes.size() - 1;
    std::string range = r.get("range");
    if (range.rfind("bytes=", 0) == 0) {
      from = std::stoull(range.substr(6));
      auto dash = range.find('-');
      if (dash + 1 < range.size()) to = std::min<std::size_t>(to, std::stoull(range.substr(dash + 1)));
      if (from > to) return c.respond(416, "");
      c.respond(206, bytes.substr(from, to - from + 1),
                "Content-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                    std::to_string(to) + "/" + std::to_string(bytes.size()) + "\r\n");
      return;
    }
    c.respond(200, bytes, "Content-Type: video/mp4\r\nAccept-Ranges: bytes\r\n");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(media.port()) + "/clip.mp4";

  const int port = free_loopback_port();
  const std::string relay_address = "http://127.0.0.1:" + std::to_string(port);
  fs::path relay_log = t.path() / "relay.jsonl";
  auto relay = start_relay(port, relay_log);

  // The host plays the clip and creates a room from its context menu.
  Member host;
  host.start(x, relay_address, {url});
  ASSERT_TRUE(host.win) << host.seen(x);
  // The window may move and change size with the video, so each use reads it anew.
  auto pointer = [&](Member& m) {
    if (auto w = find_x_window(x.dpy(), m.proc->pid); w) m.win = w;
    return Pointer(x, *m.win, shots);
  };
  ASSERT_TRUE(host.until([](const json& v) { return v["pos"].is_number() && v["pos"].get<double>() > 1; }, 90s))
      << read_bytes(host.log);
  x.activate(host.win->id);
  ASSERT_TRUE(open_room_dialog(pointer(host), host)) << host.now().dump();
  ASSERT_TRUE(press(pointer(host), host, "Create a room")) << host.now().dump();
  auto made = host.until([](const json& v) { return v["code"].is_string(); });
  ASSERT_TRUE(made) << host.now().dump() << read_bytes(host.log);
  const std::string shown = (*made)["code"];
  ASSERT_EQ(shown.size(), 7u) << shown;
  const std::string code = shown.substr(0, 3) + shown.substr(4);
  pointer(host).shot("1-host-room");
  // The invite link the host copies leads to the relay's page, which hands
  // the code back as the program's join link.
  ASSERT_TRUE(press(pointer(host), host, "Copy the link")) << host.now().dump();
  const std::string invite = relay_address + "/j/" + code;
  std::string copied;
  EXPECT_TRUE(eventually([&] {
    copied = command_output("DISPLAY=" + x.name() + " timeout 5 xclip -o -selection clipboard 2>/dev/null");
    return copied == invite;
  }, 15s, every(300ms))) << "clipboard: " << copied;
  const std::string page = command_output("curl -s --max-time 10 '" + invite + "'");
  const std::string join_link = [&] {
    const std::string href = "href=\"halvane://join/";
    auto at = page.find(href);
    if (at == std::string::npos) return std::string();
    auto end = page.find('"', at + 6);
    return page.substr(at + 6, end - at - 6);
  }();
  ASSERT_EQ(join_link, "halvane://join/" + code) << page;
  pointer(host).key("Escape");

  // The guest comes in by that join link: the dialog opens by itself with
  // the code, the user joins and says yes to what the room plays.
  Member guest;
  // On a failure what both players and the relay said is kept beside the
  // screenshots.
  struct KeepOnFailure {
    const Member &host, &guest;
    fs::path dir, relay_logs;
    ~KeepOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      std::error_code ec;
      fs::create_directories(dir, ec);
      for (const auto& [m, name] : {std::pair{&host, "host"}, std::pair{&guest, "guest"}}) {
        fs::copy_file(m->report, dir / (std::string(name) + "-report.jsonl"), fs::copy_options::overwrite_existing, ec);
        fs::copy_file(m->log, dir / (std::string(name) + "-program.log"), fs::copy_options::overwrite_existing, ec);
      }
      for (const char* f : {"relay.jsonl", "relay2.jsonl"})
        fs::copy_file(relay_logs / f, dir / f, fs::copy_options::overwrite_existing, ec);
    }
  } keep{host, guest, shots / "failed", t.path()};
  guest.nudged = true;
  guest.start(x, relay_address, {join_link});
  ASSERT_TRUE(guest.win) << guest.seen(x);
  x.activate(guest.win->id);
  ASSERT_TRUE(press(pointer(guest), guest, "Join")) << guest.now().dump() << read_bytes(guest.log);
  ASSERT_TRUE(press(pointer(guest), guest, "Open it")) << guest.now().dump();
  auto playing = guest.until([&](const json& v) { return v["path"] == url && v["pos"].is_number() && v["pos"].get<double>() > 0; }, 60s);
  ASSERT_TRUE(playing) << guest.now().dump() << read_bytes(guest.log);
  ASSERT_TRUE(guest.until([](const json& v) { return v["code"].is_string() && v["chipMembers"] == 2; }));

  auto in_step = [&](double within, std::chrono::seconds limit) {
    return eventually([&] {
      double g = guest.pos(), h = host.pos();
      return g >= 0 && h >= 0 && std::abs(g - h) < within;
    }, limit, every(200ms));
  };
  ASSERT_TRUE(in_step(0.5, 30s)) << "guest " << guest.pos() << ", host " << host.pos();
  pointer(guest).shot("2-guest-room");
  pointer(guest).key("Escape");

  // A seek of the host (key 5: half way) and its pause reach the guest.
  x.activate(host.win->id);
  pointer(host).key("5");
  ASSERT_TRUE(eventually([&] { return host.pos() > 190 && guest.pos() > 190; }, 20s, every(200ms)))
      << "guest " << guest.pos() << ", host " << host.pos();
  EXPECT_TRUE(in_step(0.5, 20s)) << "guest " << guest.pos() << ", host " << host.pos();
  pointer(host).key("space");
  ASSERT_TRUE(guest.until([](const json& v) { return v["pause"] == "yes"; }, 20s)) << guest.now().dump();
  EXPECT_TRUE(in_step(0.3, 10s)) << "paused apart: guest " << guest.pos() << ", host " << host.pos();
  pointer(host).key("space");
  ASSERT_TRUE(guest.until([](const json& v) { return v["pause"] == "no"; }, 20s))
      << "guest " << guest.now().dump() << "\nhost " << host.now().dump() << "\nrelay " << read_bytes(relay_log);

  // From 215 s of the clip the guest's own watch nudges its player to 1.06x
  // every 6 s, behind the page's back; the correction has to trim it back.
  ASSERT_TRUE(eventually([&] { return guest.pos() > 218; }, 40s, every(200ms))) << guest.now().dump();
  // Measured over 20 s from a moment shortly after the first nudges, and on
  // until 30 samples are in: a loaded machine reads less often.
  const double from = wall_ms() + 3000;
  double to = 0;
  EXPECT_TRUE(eventually([&] {
    to = wall_ms();
    return to > from + 20000 && room_drifts(guest, relay_messages(relay_log), from, to).size() >= 30;
  }, 60s, every(500ms)));
  // The drift the correction works on is the guest's position less the
  // room's at that moment (the correction leaves up to 0.15 s alone); the
  // drift from the host's own position is printed beside it. Each is counted
  // beyond what the timing of its readings leaves open.
  const Spread to_room = spread(room_drifts(guest, relay_messages(relay_log), from, to));
  const Spread to_host = spread(drifts(host, guest, from, to));
  const Spread host_to_room = spread(room_drifts(host, relay_messages(relay_log), from, to));
  std::printf("host drift from the room over %zu samples: median %.3f s, 90%% %.3f s, worst %.3f s\n", host_to_room.n,
              host_to_room.median, host_to_room.p90, host_to_room.worst);
  std::printf("guest drift from the room over %zu samples: median %.3f s, 90%% %.3f s, worst %.3f s\n", to_room.n,
              to_room.median, to_room.p90, to_room.worst);
  std::printf("guest drift from the host over %zu samples: median %.3f s, 90%% %.3f s, worst %.3f s\n", to_host.n,
              to_host.median, to_host.p90, to_host.worst);
  ASSERT_GT(to_room.n, 20u);
  EXPECT_LE(to_room.median, 0.15);
  EXPECT_LT(to_room.worst, 0.5);
  EXPECT_LT(to_host.median, 0.25);

  // Host-only: the host flips the rule; the guest's seek is refused at home
  // and never reaches the relay.
  x.activate(host.win->id);
  ASSERT_TRUE(open_room_dialog(pointer(host), host));
  // The rules sit low in the dialog: the wheel brings them into view.
  auto rule = host.until([](const json& v) { return v["hostOnly"].is_array() && v["dialog"].is_array(); });
  ASSERT_TRUE(rule);
  for (int i = 0; i < 8 && (*rule)["hostOnly"][1].get<int>() > (*rule)["height"].get<int>() - 30; ++i) {
    pointer(host).click((*rule)["dialog"][0].get<int>(), (*rule)["dialog"][1].get<int>(), 5);
    rule = host.until([](const json& v) { return v["hostOnly"].is_array(); });
    ASSERT_TRUE(rule);
  }
  pointer(host).shot("3-host-rules");
  pointer(host).click((*rule)["hostOnly"][0].get<int>(), (*rule)["hostOnly"][1].get<int>());
  ASSERT_TRUE(eventually([&] {
    for (const json& j : relay_messages(relay_log))
      if (j["msg"].value("t", "") == "mode" && j["msg"].value("hostOnly", false)) return true;
    return false;
  }, 10s, every(100ms))) << read_bytes(relay_log) << host.now().dump();
  pointer(host).key("Escape");
  const std::size_t before = relay_messages(relay_log).size();
  x.activate(guest.win->id);
  pointer(guest).key("1");
  ASSERT_TRUE(guest.until([](const json& v) { return has_toast(v, "Only the host can seek"); }, 10s)) << guest.now().dump();
  const std::size_t refused = relay_messages(relay_log).size();
  pointer(guest).shot("4-guest-refused");
  // A ping the guest sends after the refusal reaches the relay after anything
  // it could have sent upon the key.
  auto relayed = relay_messages(relay_log);
  // The guest is the member who spoke first after the second hello.
  const std::string guest_id = [&] {
    int hellos = 0;
    for (const json& j : relayed) {
      if (j["msg"].value("t", "") == "hello") ++hellos;
      else if (hellos == 2 && j["from"] != "") return j["from"].get<std::string>();
    }
    return std::string();
  }();
  ASSERT_FALSE(guest_id.empty());
  std::size_t pinged = 0;
  ASSERT_TRUE(eventually([&] {
    relayed = relay_messages(relay_log);
    for (std::size_t i = refused; i < relayed.size() && !pinged; ++i)
      if (relayed[i]["from"] == guest_id && relayed[i]["msg"].value("t", "") == "ping") pinged = i;
    return pinged > 0;
  }, 20s, every(200ms)));
  for (std::size_t i = before; i < pinged; ++i)
    EXPECT_FALSE(relayed[i]["from"] == guest_id && relayed[i]["msg"].value("t", "") == "timeline") << relayed[i].dump();
  EXPECT_TRUE(in_step(0.5, 5s)) << "guest " << guest.pos() << ", host " << host.pos();

  // The relay restarts and loses every room; both come back to the same code.
  relay->stop(SIGKILL);
  relay.reset();
  fs::path relay_log2 = t.path() / "relay2.jsonl";
  relay = start_relay(port, relay_log2);
  auto hello_count = [&] {
    int n = 0;
    for (const json& j : relay_messages(relay_log2))
      if (j["msg"].value("t", "") == "hello" && j["msg"].value("room", "") == code) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return hello_count() == 2; }, 30s, every(200ms))) << read_bytes(relay_log2);
  EXPECT_TRUE(host.until([&](const json& v) { return v["chip"] == shown && v["chipMembers"] == 2; }, 20s)) << host.now().dump();
  EXPECT_TRUE(guest.until([&](const json& v) { return v["chip"] == shown && v["chipMembers"] == 2; }, 20s)) << guest.now().dump();
  EXPECT_TRUE(in_step(0.5, 20s)) << "guest " << guest.pos() << ", host " << host.pos();
  pointer(guest).shot("5-after-restart");
}
