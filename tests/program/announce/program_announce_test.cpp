// The real program reads a signed announcement feed from a server of the
// test's own on loopback, signed with a key made by openssl at test time:
// the title-bar button, the notification, the start-screen badge and the post
// appear (the screenshots are kept); an older serial keeps what was verified
// before, and a feed with a bad signature is refused and its kept copy dropped.
#include <mutex>

#include "tests/support/loopback_server.h"
#include "tests/support/page_driver.h"
#include "tests/support/x_session.h"

using namespace hv::test;

namespace {

// What the page shows of the announcements; reported on every change.
const char* const announce_watch = R"js((() => {
  const at = (e) => { const r = e.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
  const b = document.querySelector('button.annbtn');
  const badge = document.querySelector('.ann-badge');
  const post = document.querySelector('.ann-post');
  const toast = document.querySelector('.ann-toast');
  return {
    toast: toast ? toast.querySelector('.ann-toast-title')?.textContent ?? '' : null,
    record: localStorage.getItem('halvane.announce'),
    button: b ? { at: at(b), name: b.getAttribute('aria-label'), label: b.querySelector('.annbtn-label')?.textContent ?? null,
      tag: b.querySelector('.annbtn-tag')?.textContent ?? null, accent: b.classList.contains('accent') } : null,
    badge: badge ? { at: at(badge), text: badge.textContent } : null,
    post: post ? { title: post.querySelector('#ann-post-title')?.textContent ?? null, text: post.querySelector('.ann-text')?.textContent ?? null,
      marked: post.querySelectorAll('.ann-text strong').length, injected: !!document.querySelector('.ann-post img, .ann-post script'),
      actions: [...post.querySelectorAll('.ann-post-foot .btn')].map((e) => e.textContent) } : null,
  };
})())js";

const std::string kHostile = "<img src=x onerror=alert(1)>";

std::string feed(std::uint64_t serial, const std::string& id, const std::string& label) {
  json entry = {
      {"id", id},
      {"for", {{"player", {"v1"}}}},
      {"show",
       {{"titlebar", {{"emphasis", "accent"}}},
        {"start", {{"emphasis", "accent"}}},
        {"auto", {{"as", "notification"}, {"when", "launch"}, {"times", 1}}}}},
      {"label", {{"en", label}, {"ru", label + " (ru)"}}},
      {"tag", {{"en", "New"}}},
      {"short", {{"en", "Serial " + std::to_string(serial) + " is out"}}},
      {"post",
       {{"title", {{"en", label + " " + kHostile}}},
        {"blocks", {{{"type", "text"}, {"md", {{"en", "**Faster** start " + kHostile}}}}}},
        {"actions", {{{"kind", "open"}, {"label", {{"en", "Read more"}}}, {"url", "https://halvane.app/news"}},
                     {{"kind", "dismiss"}}}}}},
  };
  return json{{"format", 1}, {"serial", serial}, {"entries", {entry}}}.dump();
}

// An Ed25519 key of openssl's own making, in a folder of the test.
struct OpensslKey {
  fs::path pem;
  explicit OpensslKey(const fs::path& dir, const std::string& name) : pem(dir / (name + ".pem")) {
    EXPECT_EQ(run_command("openssl genpkey -algorithm ed25519 -out '" + pem.string() + "' 2>&1").status, 0);
  }
  // The raw 32-byte public key in base64: the last 32 bytes of its DER form.
  std::string public_b64() const {
    return command_output("openssl pkey -in '" + pem.string() + "' -pubout -outform DER | tail -c 32 | openssl base64 -A");
  }
  std::string sign(const fs::path& dir, const std::string& text) const {
    const fs::path msg = dir / "msg", sig = dir / "sig";
    std::ofstream(msg, std::ios::binary) << text;
    EXPECT_EQ(run_command("openssl pkeyutl -sign -rawin -inkey '" + pem.string() + "' -in '" + msg.string() + "' -out '" +
                          sig.string() + "' 2>&1")
                  .status,
              0);
    return command_output("openssl base64 -A -in '" + sig.string() + "'");
  }
};

struct FeedServer {
  std::mutex mu;
  std::string body, sig;
  int feed_requests = 0;
  LoopbackServer server{[this](const HttpRequest& req, Conn& c) {
    std::lock_guard lk(mu);
    if (req.target == "/announce/feed.json") {
      ++feed_requests;
      return c.respond(200, body);
    }
    if (req.target == "/announce/feed.json.sig") return c.respond(200, sig + "\n");
    c.respond(404, "");
  }};
  void serve(std::string b, std::string s) {
    std::lock_guard lk(mu);
    body = std::move(b);
    sig = std::move(s);
  }
  int requests() {
    std::lock_guard lk(mu);
    return feed_requests;
  }
};

}  // namespace

using ProgramAnnounce = ProgramOnScreen;

TEST_F(ProgramAnnounce, ASignedFeedIsShownAndOlderOrBadlySignedFeedsAreRefused) {
  const fs::path shots = artifacts("announce");
  OpensslKey live(t.path(), "live"), stranger(t.path(), "stranger");
  const std::string pub = live.public_b64();
  ASSERT_EQ(pub.size(), 44u) << pub;

  FeedServer server;
  const std::string f5 = feed(5, "serial-five", "Halvane 2 beta");
  server.serve(f5, live.sign(t.path(), f5));

  // Not a first start: that blocks every surface.
  const fs::path config = t.path() / "home" / ".config" / "app.halvane";
  fs::create_directories(config);
  std::ofstream(config / "mpv.conf") << "# mine\n";
  const fs::path announce_dir = t.path() / "home" / ".local" / "share" / "app.halvane" / "announce";

  auto run = [&](const std::string& name) {
    return program_files(t.path(), x.name(),
                         {{"LANG", "en_US.UTF-8"}, {"HV_TEST_WATCH", announce_watch},
                          {"HV_ANNOUNCE_FEED", server.server.url("/announce/feed.json")},
                          {"HV_ANNOUNCE_KEYS", R"({"live":[")" + pub + R"("],"test":""})"},
                          // The announcement lines are logged only while verbose logging is on.
                          {"HV_CAST_DEBUG", "1"}},
                         name + ".jsonl", name + ".log");
  };

  // Run 1: the fresh feed, 5 s after start, gives the title-bar button.
  {
    auto [report, log, env] = run("first");
    Proc p({program().string()}, env, log);
    auto win = shown_window(x, report, p.pid);
    ASSERT_TRUE(win) << read_bytes(log);
    // The notification comes with it, once across runs.
    auto w = watch_until(report, [](const json& w) { return w["button"].is_object() && w["toast"].is_string(); });
    ASSERT_TRUE(w) << read_bytes(log);
    EXPECT_EQ((*w)["toast"], "Halvane 2 beta " + kHostile);
    EXPECT_EQ(json::parse((*w)["record"].get<std::string>())["shown"], json({{"serial-five", 1}}));
    EXPECT_EQ((*w)["button"]["label"], "Halvane 2 beta");
    EXPECT_EQ((*w)["button"]["tag"], "New");
    EXPECT_EQ((*w)["button"]["name"], "Halvane 2 beta, New: Serial 5 is out");
    EXPECT_TRUE((*w)["button"]["accent"].get<bool>());
    Pointer ptr(x, *win, shots);
    // The page has them; give the compositor a moment to draw them for the
    // picture (nothing is asserted on it).
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ptr.shot("1-titlebar-button-and-notification");
    ptr.click((*w)["button"]["at"][0].get<int>(), (*w)["button"]["at"][1].get<int>());
    auto post = watch_until(report, [](const json& w) { return w["post"].is_object() && w["toast"].is_null(); });
    ASSERT_TRUE(post) << read_bytes(log);
    // The title with its tag after it.
    EXPECT_EQ((*post)["post"]["title"], "Halvane 2 beta " + kHostile + "New");
    EXPECT_EQ((*post)["post"]["text"], "Faster start " + kHostile);
    EXPECT_EQ((*post)["post"]["marked"], 1);
    EXPECT_FALSE((*post)["post"]["injected"].get<bool>());
    EXPECT_EQ((*post)["post"]["actions"], json({"Read more", "Not now"}));
    ptr.shot("2-post");
    ptr.key("Escape");
    EXPECT_TRUE(watch_until(report, [](const json& w) { return w["post"].is_null() && w["button"].is_object(); }))
        << read_bytes(log);
    EXPECT_TRUE(fs::exists(announce_dir / "feed.json"));
  }

  // Run 2: the kept copy at start gives the badge too; a correctly signed
  // but older serial keeps what was verified before.
  const std::string f4 = feed(4, "serial-four", "Older news");
  server.serve(f4, live.sign(t.path(), f4));
  {
    auto [report, log, env] = run("second");
    const int before = server.requests();
    Proc p({program().string()}, env, log);
    auto win = shown_window(x, report, p.pid);
    ASSERT_TRUE(win) << read_bytes(log);
    auto w = watch_until(report, [](const json& w) { return w["button"].is_object() && w["badge"].is_object(); });
    ASSERT_TRUE(w) << read_bytes(log);
    EXPECT_EQ((*w)["badge"]["text"], "NewSerial 5 is out→");
    ASSERT_TRUE(file_shows(log, "[announce] refused serial 4: 5 was verified before", std::chrono::seconds(40))) << read_bytes(log);
    EXPECT_GT(server.requests(), before);
    Pointer ptr(x, *win, shots);
    ptr.shot("3-badge-after-older-serial");
    // Whatever the page showed came from serial 5 (folded or not while the
    // window found its size), and its one notification was had in run 1.
    for (const json& j : read_report(report)) {
      if (j.value("event", "") != "watch" || !j["value"].is_object()) continue;
      const json& v = j["value"];
      if (v["button"].is_object()) EXPECT_EQ(v["button"]["name"], "Halvane 2 beta, New: Serial 5 is out");
      EXPECT_TRUE(v["toast"].is_null());
    }
  }

  // Run 3: a feed signed with a key nobody trusts is refused, the button goes
  // and the kept copy is dropped.
  const std::string f6 = feed(6, "serial-six", "Forged news");
  server.serve(f6, stranger.sign(t.path(), f6));
  {
    auto [report, log, env] = run("third");
    Proc p({program().string()}, env, log);
    auto win = shown_window(x, report, p.pid);
    ASSERT_TRUE(win) << read_bytes(log);
    ASSERT_TRUE(watch_until(report, [](const json& w) { return w["button"].is_object(); })) << read_bytes(log);
    ASSERT_TRUE(file_shows(log, "[announce] refused (signature); nothing is drawn", std::chrono::seconds(40))) << read_bytes(log);
    ASSERT_TRUE(watch_until(report, [](const json& w) { return w["button"].is_null(); })) << read_bytes(log);
    Pointer ptr(x, *win, shots);
    ptr.shot("4-after-bad-signature");
    EXPECT_FALSE(fs::exists(announce_dir / "feed.json"));
    for (const json& j : read_report(report))
      if (j.value("event", "") == "watch" && j["value"].is_object() && j["value"]["button"].is_object())
        EXPECT_EQ(j["value"]["button"]["name"], "Halvane 2 beta, New: Serial 5 is out");
  }
}
