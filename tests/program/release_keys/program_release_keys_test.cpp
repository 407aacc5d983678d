// The real program as a build configured with the two key options makes it
// (this build folder's test keys, compiled in): a newer release signed with
// its update key is offered in the title bar, and an announcement signed with
// its announcement key shows, its video a file over 16 MiB that plays from its
// https URL on the maker's media host. The same servers given to the program
// built without keys: no offer, no announcement, nothing fetched, and the log
// says once for each that no channel is set.
//
// The test runs in a network namespace of its own: the media host is nginx on
// its loopback with a certificate of a test authority, and the program sees
// that host and that authority through files laid over /etc/hosts and the
// system's certificate list in a mount namespace of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>

#include "tests/src/update/check/release_signing.h"
#include "tests/support/loopback_server.h"
#include "tests/support/netns.h"
#include "tests/support/program_harness.h"
#include "tests/support/x_pointer.h"
#include "tests/support/x_session.h"

using namespace hv::test;
using namespace std::chrono_literals;

namespace {

const char* const kMediaHost = "media.halvane.app";
constexpr std::uintmax_t kCap = 16u << 20;  // what announce_media takes whole

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// What the page shows of the update offer and the announcement.
const char* const watch = R"js((() => {
  const at = (e) => { const r = e.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
  const up = document.querySelector('.bar-btn.update');
  const ann = document.querySelector('button.annbtn');
  const post = document.querySelector('.ann-post');
  const play = document.querySelector('.ann-video-play');
  const poster = document.querySelector('.ann-video-poster');
  const v = document.querySelector('video.ann-video-file');
  // The poster's picture, decoded from what the page was given.
  const bg = poster?.style.backgroundImage.match(/^url\("(.*)"\)$/)?.[1];
  if (bg && window.__hvPoster?.src !== bg) window.__hvPoster = Object.assign(new Image(), { src: bg });
  return {
    update: up ? { at: at(up), label: up.textContent } : null,
    announcement: ann ? { at: at(ann), name: ann.getAttribute('aria-label') } : null,
    post: post ? { title: post.querySelector('#ann-post-title')?.textContent ?? null,
      play: play ? at(play) : null, poster: bg ? window.__hvPoster.naturalWidth : null } : null,
    video: v ? { src: v.currentSrc, time: v.currentTime, paused: v.paused, ready: v.readyState,
      error: v.error ? v.error.code : null } : null,
  };
})())js";

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether the screen shows a strong colour at (x, y) of the window: the
// test picture drawn there, not the page's grey.
bool colourful_at(const XSession& x, const XWin& w, int px, int py) {
  XImage* img = XGetImage(x.dpy(), x.root(), w.x + px, w.y + py, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) return false;
  const unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  const int r = int(p >> 16 & 0xff), g = int(p >> 8 & 0xff), b = int(p & 0xff);
  return std::max({r, g, b}) - std::min({r, g, b}) > 100;
}

// The maker's media host: nginx on 127.0.0.1:443 with a certificate for
// kMediaHost from an authority made here, serving `www`.
struct MediaHost {
  fs::path dir, www, ca;
  std::unique_ptr<ChildProcess> nginx;
  explicit MediaHost(const fs::path& d) : dir(d), www(d / "www"), ca(d / "ca.pem") {
    fs::create_directories(www);
    fs::create_directories(dir / "tmp");
    const std::string q = "'" + dir.string() + "/";
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:" << kMediaHost
                                   << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    EXPECT_EQ(run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Test authority' -keyout " + q +
                          "ca.key' -out " + q + "ca.pem' -addext basicConstraints=critical,CA:TRUE -addext "
                          "keyUsage=critical,keyCertSign 2>&1 && openssl req -newkey rsa:2048 -nodes -subj '/CN=" +
                          kMediaHost + "' -keyout " + q + "host.key' -out " + q + "host.csr' 2>&1 && openssl x509 -req -in " +
                          q + "host.csr' -CA " + q + "ca.pem' -CAkey " + q + "ca.key' -CAcreateserial -days 2 -extfile " +
                          q + "ext.cnf' -out " + q + "host.pem' 2>&1")
                  .status,
              0);
    const std::string d_ = dir.string();
    std::ofstream(dir / "nginx.conf") << "daemon off;\nmaster_process off;\npid " << d_
                                      << "/nginx.pid;\nerror_log " << d_ << "/nginx.err;\nevents {}\nhttp {\n  access_log "
                                      << d_ << "/access.log;\n  client_body_temp_path " << d_
                                      << "/tmp;\n  types { video/webm webm; image/png png; }\n  server {\n"
                                         "    listen 127.0.0.1:443 ssl;\n    server_name "
                                      << kMediaHost << ";\n    ssl_certificate " << d_ << "/host.pem;\n    ssl_certificate_key "
                                      << d_ << "/host.key;\n    root " << www.string() << ";\n  }\n}\n";
  }
  bool start() {
    nginx = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string()},
        ChildOptions{{}, (dir / "nginx.out").string(), true});
    return eventually([] { return port_open(443); }, 20s);
  }
  std::string url(const std::string& name) const { return std::string("https://") + kMediaHost + "/" + name; }
  std::string requests() const { return read_bytes(dir / "access.log"); }
};

// The release record and the announcement feed, signed with the test keys.
struct Servers {
  std::mutex mu;
  std::string record, payload, feed, sig;
  int update_requests = 0, feed_requests = 0;
  LoopbackServer server{[this](const HttpRequest& req, Conn& c) {
    std::lock_guard lk(mu);
    if (req.target == "/latest.json") {
      ++update_requests;
      return c.respond(200, record);
    }
    if (req.target == "/p.zip") return c.respond(200, payload);
    if (req.target == "/announce/feed.json") {
      ++feed_requests;
      return c.respond(200, feed);
    }
    if (req.target == "/announce/feed.json.sig") return c.respond(200, sig + "\n");
    c.respond(404, "");
  }};
  int asked() {
    std::lock_guard lk(mu);
    return update_requests + feed_requests;
  }
};

}  // namespace

TEST(ReleaseKeysProgram, AKeyedBuildOffersTheSignedReleaseAndPlaysTheAnnouncementsVideoAPlainOneShowsNeither) {
  // With an address beside loopback: the web view's resolver (getaddrinfo
  // with AI_ADDRCONFIG) finds no IPv4 address for any name without one.
  Namespace ns({1}, {2}, "hvkeys", "10.96.0");
  ASSERT_TRUE(ns.ok);
  ASSERT_TRUE(ns.enter());
  XSession x;
  ASSERT_EQ(x.error(), "");
  TempDir t;
  const fs::path shots = artifacts("release_keys");

  MediaHost media(t.path() / "media");
  // A film past the cap: a short clip behind 17 MB of reserved index space.
  const fs::path film = media.www / "film.webm";
  ASSERT_EQ(run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=25 -t 6 -c:v libvpx -b:v 300k "
                        "-deadline realtime -cpu-used 8 -reserve_index_space 17000000 '" + film.string() + "' 2>&1")
                .status,
            0);
  ASSERT_GT(fs::file_size(film), kCap);
  ASSERT_EQ(run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180 -frames:v 1 '" +
                        (media.www / "poster.png").string() + "' 2>&1")
                .status,
            0);
  const std::string poster_sha =
      command_output("sha256sum '" + (media.www / "poster.png").string() + "' | cut -c1-64 | tr -d '\\n'");
  ASSERT_EQ(poster_sha.size(), 64u) << poster_sha;
  ASSERT_TRUE(media.start()) << read_bytes(media.dir / "nginx.err") << read_bytes(media.dir / "nginx.out");

  // What the program sees of /etc: the media host on loopback, and the test
  // authority as the only one it trusts.
  std::ofstream(t.path() / "hosts") << "127.0.0.1 localhost\n127.0.0.1 " << kMediaHost << "\n::1 localhost\n";
  const std::string laid = "mount --bind '" + (t.path() / "hosts").string() + "' /etc/hosts && mount --bind '" +
                           media.ca.string() + "' /etc/ssl/certs/ca-certificates.crt && exec \"$0\"";
  auto argv = [&](const std::string& exe) { return std::vector<std::string>{"unshare", "-m", "sh", "-c", laid, exe}; };

  const SigningKey update_key(from_hex(HV_TEST_UPDATE_SEED), 'k');
  const SigningKey announce_key(from_hex(HV_TEST_ANNOUNCE_SEED), 'k');
  Servers s;
  s.payload = std::string(4096, 'p');
  s.record = json{{"version", "1.53.0"},
                  {"notes", "Faster start"},
                  {"platforms",
                   {{"linux-x86_64-zip", {{"url", s.server.url("/p.zip")}, {"signature", update_key.signature_setting(s.payload)}}}}}}
                 .dump();
  const json entry = {
      {"id", "film"},
      {"for", {{"player", {"v1"}}}},
      {"show", {{"titlebar", {{"emphasis", "accent"}}}}},
      {"label", {{"en", "The film"}}},
      {"short", {{"en", "A film of the new version"}}},
      {"post",
       {{"title", {{"en", "The film"}}},
        {"blocks",
         {{{"type", "video"},
           {"poster", media.url("poster.png")},
           {"posterSha256", poster_sha},
           // A file source as the feed's publisher writes it: no digest.
           {"sources", {{{"type", "file"}, {"src", media.url("film.webm")}}}}}}},
        {"actions", {{{"kind", "dismiss"}}}}}},
  };
  s.feed = json{{"format", 1}, {"serial", 3}, {"entries", {entry}}}.dump();
  s.sig = base64(announce_key.sign(s.feed));

  // Not a first start: that holds announcements back.
  auto home = [&](const fs::path& dir) {
    fs::create_directories(dir / "home" / ".config" / "app.halvane");
    std::ofstream(dir / "home" / ".config" / "app.halvane" / "mpv.conf") << "# mine\n";
  };
  const Env channels = {{"LANG", "en_US.UTF-8"},
                        {"HV_TEST_WATCH", watch},
                        {"HV_UPDATE_ENDPOINT", s.server.url("/latest.json")},
                        {"HV_ANNOUNCE_FEED", s.server.url("/announce/feed.json")}};

  // The keyed build.
  {
    const fs::path dir = t.path() / "keyed";
    home(dir);
    auto [report, log, env] = program_files(dir, x.name(), channels);
    Proc p(argv(HV_HALVANE_KEYED_EXE), env, log);
    auto win = shown_window(x, report, p.pid);
    ASSERT_TRUE(win) << read_bytes(log);
    json seen;
    ASSERT_TRUE(page_settles(report, [](const json& w) { return w["update"].is_object() && w["announcement"].is_object(); },
                             seen, 60s))
        << seen.dump() << "\n" << read_bytes(log);
    EXPECT_EQ(seen["update"]["label"], "Update 1.53.0");
    EXPECT_EQ(seen["announcement"]["name"], "The film: A film of the new version");
    Pointer ptr(x, *win, shots);
    ptr.shot("1-keyed-offer-and-announcement");

    ptr.click(seen["announcement"]["at"][0].get<int>(), seen["announcement"]["at"][1].get<int>());
    // The poster comes through the native side's media download, over TLS
    // to the media host.
    ASSERT_TRUE(page_settles(report, [](const json& w) {
      return w["post"].is_object() && w["post"]["play"].is_array() && w["post"]["poster"] == 320;
    }, seen, 30s)) << seen.dump() << "\n" << read_bytes(log);
    EXPECT_EQ(seen["post"]["title"], "The film");
    // And the window shows it (the first bar of the picture, left of the
    // play button).
    const int bar_x = seen["post"]["play"][0].get<int>() - 240, bar_y = seen["post"]["play"][1].get<int>() + 40;
    EXPECT_TRUE(eventually([&] { return colourful_at(x, *win, bar_x, bar_y); }, 20s, every(100ms)));
    ptr.shot("2-keyed-post");
    ptr.click(seen["post"]["play"][0].get<int>(), seen["post"]["play"][1].get<int>());
    // The page's web view streams the film from its URL and plays it.
    ASSERT_TRUE(page_shows(report, [](const json& w) {
      return w["video"].is_object() && w["video"]["time"].get<double>() > 1.0;
    }, seen, 60s)) << seen.dump() << "\n" << read_bytes(log) << media.requests();
    EXPECT_EQ(seen["video"]["src"], media.url("film.webm"));
    EXPECT_TRUE(seen["video"]["error"].is_null());
    ptr.shot("3-keyed-video-playing");
    EXPECT_NE(media.requests().find("GET /film.webm"), std::string::npos) << media.requests();
    EXPECT_EQ(count(read_bytes(log), "no update channel is set"), 0) << read_bytes(log);
    EXPECT_EQ(count(read_bytes(log), "no announcement channel is set"), 0) << read_bytes(log);
  }

  // The build without keys, with the same servers: its page asks for both
  // twice more itself, and the page's own checks run too.
  {
    const int asked_before = s.asked();
    const fs::path dir = t.path() / "plain";
    home(dir);
    fs::create_directories(dir / "out");
    const json calls = json::array({{{"cmd", "update_check"}}, {{"cmd", "announce_cached"}}, {{"cmd", "announce_fetch"}},
                                    {{"cmd", "update_check"}}, {{"cmd", "announce_fetch"}}});
    std::ofstream(dir / "out" / "calls.json") << calls.dump();
    Env more = channels;
    more["HV_TEST_INVOKE"] = (dir / "out" / "calls.json").string();
    auto [report, log, env] = program_files(dir, x.name(), more);
    Proc p(argv(program().string()), env, log);
    auto win = shown_window(x, report, p.pid);
    ASSERT_TRUE(win) << read_bytes(log);
    json outcomes;
    ASSERT_TRUE(wait_for(report, [&](const json& j) {
      if (j.value("event", "") != "test-outcome") return false;
      outcomes = j["outcomes"];
      return true;
    }, 60s)) << read_bytes(log);
    ASSERT_EQ(outcomes.size(), calls.size()) << outcomes.dump();
    // No offer, and empty views that were not refused.
    for (const json& o : outcomes) {
      ASSERT_TRUE(o.contains("json")) << outcomes.dump();
      if (o["cmd"] == "update_check") {
        EXPECT_TRUE(o["json"].is_null()) << outcomes.dump();
      } else {
        EXPECT_EQ(o["json"]["entries"], json::array()) << outcomes.dump();
        EXPECT_EQ(o["json"]["refused"], false) << outcomes.dump();
      }
    }
    // The page's own update check (after 3 s) and feed check come on top.
    auto commands = [&](const char* name) {
      int n = 0;
      for (const json& j : read_report(report)) n += is_command(j, name);
      return n;
    };
    ASSERT_TRUE(eventually([&] { return commands("update_check") >= 3 && commands("announce_fetch") >= 3; }, 60s,
                           every(200ms)))
        << read_bytes(log);
    json seen;
    ASSERT_TRUE(page_settles(report, [](const json& w) { return w.contains("update"); }, seen, 30s)) << read_bytes(log);
    EXPECT_TRUE(seen["update"].is_null()) << seen.dump();
    EXPECT_TRUE(seen["announcement"].is_null()) << seen.dump();
    Pointer(x, *win, shots).shot("4-plain-nothing-offered");
    EXPECT_EQ(s.asked(), asked_before);
    const std::string text = read_bytes(log);
    EXPECT_EQ(count(text, "[update] no update channel is set in this build; no updates are offered"), 1) << text;
    EXPECT_EQ(count(text, "[announce] no announcement channel is set in this build"), 1) << text;
    EXPECT_EQ(count(text, "update check failed"), 0) << text;
  }
}
