// A new user's road through the real program under its own X server, with
// the keyboard and the mouse only: a magnet of three episodes that a
// rate-limited python3-libtorrent seeder serves through opentracker on
// loopback is pasted into the link dialog, the file picker lists the
// episodes and the chosen one plays while it downloads, a seek lands in a
// part not yet there; feeds served on loopback (RSS 2.0 with enclosures,
// Atom, a Torznab answer) open the feed picker; after a restart the start
// screen shows the episode and the torrent row, the feed gains a newer upload
// that the next re-check finds (the wait between checks shortened by a test
// setting) without another restart, and the row's delete menu removes the
// watched file, then the rest.
#include "tests/support/program_harness.h"
#include "tests/support/loopback_server.h"
#include "tests/support/x_pointer.h"
#include "tests/support/x_session.h"

#include <mutex>

#include "tests/engine/session/net_fixture.h"

using namespace hv::test;
using namespace std::chrono_literals;

namespace {

// What the page shows, as the program reports it every time it changes.
const char* const page_watch = R"js((() => {
  const at = (e) => { const r = e.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
  const all = (sel) => [...document.querySelectorAll(sel)];
  const row = (e) => [e.textContent.trim(), ...at(e)];
  const rect = (sel) => { const e = document.querySelector(sel); if (!e) return null; const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; };
  return {
    start: !!document.querySelector('.overlay.start'),
    openLink: all('.start-actions .btn').filter((e) => e.textContent.includes('link')).map(row)[0] ?? null,
    input: !!document.querySelector('.link-input'),
    typed: document.activeElement?.classList.contains('link-input') ? document.activeElement.value : null,
    status: document.querySelector('.link-status, .link-error, .link-hint')?.textContent ?? null,
    picker: all('.torrent-file').map((e) => [e.querySelector('.torrent-file-name').textContent, ...at(e)]),
    feed: all('.feed-item').map((e) => [e.querySelector('.feed-item-name').textContent, ...at(e)]),
    rail: all('.rail-name').map((e) => e.textContent),
    rows: all('.torrow').map((e) => [e.textContent, ...at(e.querySelector('.torrow-delete'))]),
    menu: all('.rowmenu .menu-item').map(row),
    ctx: all('.ctx-item').map(row),
    toast: document.querySelector('.osd-toast')?.textContent ?? null,
    seek: rect('.seek-wrap'),
    osc: document.querySelector('.osc')?.className ?? null,
    bands: all('.seek-band').map((e) => [parseFloat(e.style.left), parseFloat(e.style.width)]),
    info: all('.info-row').map((e) => [e.querySelector('dt')?.textContent, e.querySelector('dd')?.textContent]),
    watched: Object.values(JSON.parse(localStorage.getItem('halvane.torrents') ?? '{}')).flatMap((r) => r.watched ?? []),
  };
})())js";


std::optional<std::pair<int, int>> where(const json& list, const std::string& text) {
  for (const json& r : list)
    if (r.is_array() && r.size() == 3 && r[0].get<std::string>().find(text) != std::string::npos)
      return std::pair{r[1].get<int>(), r[2].get<int>()};
  return std::nullopt;
}

// The pointer and keys of the test; screenshots after the page has painted.
struct Hands : Pointer {
  using Pointer::Pointer;
  void shot(const std::string& name) {
    std::this_thread::sleep_for(800ms);
    Pointer::shot(name);
  }
};

// Three episodes in one folder, seeded at `rate` bytes per second.
class FolderSwarm {
 public:
  FolderSwarm(const fs::path& folder, std::size_t rate) : port_(free_tcp_udp_port()) {
    tracker_ = "http://127.0.0.1:" + std::to_string(port_) + "/announce";
    const std::string script = std::string(HV_LINKS_TEST_DIR) + "/seed_folder.py";
    std::vector<std::string> argv{"/usr/bin/python3", script, dir_.path().string(), folder.string(), tracker_,
                                  std::to_string(rate)};
    auto make = argv;
    make.push_back("--make");
    { ChildProcess m(make); wait_for_file(dir_.path() / "payload.torrent"); }
    std::ifstream in(dir_.path() / "payload.torrent", std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
    hash_ = hv::engine::id20_fmt_hex(hv::engine::torrent_file_decode(bytes_).meta.info_hash);
    tracker_proc_ = std::make_unique<OpenTracker>(std::vector<hv::engine::Id20>{*hv::engine::Id20::from_hex(hash_)}, port_);
    seeder_ = std::make_unique<ChildProcess>(argv);
    ready_ = tracker_proc_->ready() && wait_for_file(dir_.path() / "port.txt");
  }
  bool ready() const { return ready_; }
  const std::string& hash() const { return hash_; }
  const std::string& torrent() const { return bytes_; }
  std::string magnet() const { return "magnet:?xt=urn:btih:" + hash_ + "&dn=Show&tr=" + tracker_; }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::string tracker_, hash_, bytes_;
  std::unique_ptr<OpenTracker> tracker_proc_;
  std::unique_ptr<ChildProcess> seeder_;
  bool ready_ = false;
};

// A report line saying that mpv's property `name` changed to `value`.
bool mpv_became(const json& j, const char* name, const json& value) {
  if (j.value("event", "") != "mpv" || !j.contains("payload") || !j["payload"].is_object()) return false;
  const json& p = j["payload"];
  return p.contains("name") && p["name"] == name && p.contains("data") && p["data"] == value;
}

std::string rfc822(int day) { return "Mon, " + std::to_string(day) + " Jan 2024 10:00:00 GMT"; }

}  // namespace

using LinksProgram = ProgramOnScreen;

TEST_F(LinksProgram, MagnetPickerFeedsAndTheStartScreenAfterARestart) {
  const fs::path show = t.path() / "media" / "Show";
  fs::create_directories(show);
  // Small episodes with a keyframe every second; the middle one is long
  // enough to seek ahead in.
  for (auto [name, secs] : {std::pair{"Show.E01.mkv", 6}, {"Show.E02.mkv", 60}, {"Show.E03.mkv", 6}})
    ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=25 -t " + std::to_string(secs) +
                           " -c:v libx264 -preset veryfast -crf 32 -g 25 -pix_fmt yuv420p '" + (show / name).string() + "'")
                              .c_str()),
              0);
  std::size_t total = 0;
  for (auto& e : fs::directory_iterator(show)) total += fs::file_size(e.path());
  // Twice what the middle episode plays at: it plays while it downloads, and
  // three quarters along is not there yet when the seek comes.
  FolderSwarm swarm(show, std::max<std::size_t>(fs::file_size(show / "Show.E02.mkv") / 30, 16384));
  ASSERT_TRUE(swarm.ready()) << "no seeder or tracker";
  const std::string other = std::string(40, 'd'), newer = std::string(40, 'e');

  // The feeds: RSS with enclosures (the first item's is the .torrent behind a
  // passkey), Atom, and a Torznab answer; the RSS feed gains a newer upload
  // of the show while the second run shows the start screen.
  std::mutex mu;
  bool grown = false;
  int rss_reads = 0;
  LoopbackServer feeds([&](const HttpRequest& req, Conn& c) {
    std::lock_guard lk(mu);
    if (req.target == "/get/1.torrent?passkey=secret") return c.respond(200, swarm.torrent());
    if (req.target == "/rss") {
      ++rss_reads;
      std::string items = "<item><title>Show S01 1-3 of 6</title><pubDate>" + rfc822(2) +
                          "</pubDate><enclosure url=\"http://" + req.get("host") + "/get/1.torrent?passkey=secret\" type=\"application/x-bittorrent\" length=\"" +
                          std::to_string(total) + "\"/></item><item><title>Other Thing 720p</title><pubDate>" +
                          rfc822(1) + "</pubDate><enclosure url=\"magnet:?xt=urn:btih:" + other +
                          "\" type=\"application/x-bittorrent\"/></item>";
      if (grown)
        items = "<item><title>Show S01 1-4 of 6</title><pubDate>" + rfc822(3) + "</pubDate><enclosure url=\"magnet:?xt=urn:btih:" +
                newer + "&amp;dn=Show\" type=\"application/x-bittorrent\"/></item>" + items;
      return c.respond(200, "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Show feed</title>" + items +
                                "</channel></rss>");
    }
    if (req.target == "/atom")
      return c.respond(200, "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Atom shows</title><entry><title>Atom One</title>"
                            "<link rel=\"enclosure\" href=\"magnet:?xt=urn:btih:" + other + "\"/><updated>2024-01-02T00:00:00Z</updated>"
                            "</entry><entry><title>Atom Two</title><link rel=\"enclosure\" href=\"magnet:?xt=urn:btih:" + newer +
                            "\"/><updated>2024-01-03T00:00:00Z</updated></entry></feed>");
    if (req.target.rfind("/api/v2.0/indexers/test/results/torznab/api?t=search", 0) == 0)
      return c.respond(200, "<rss xmlns:torznab=\"http://torznab.com/schemas/2015/feed\"><channel><item><title>Torznab One</title>"
                            "<torznab:attr name=\"infohash\" value=\"" + other + "\"/><torznab:attr name=\"size\" value=\"1000\"/></item>"
                            "<item><title>Torznab Two</title><torznab:attr name=\"infohash\" value=\"" + newer +
                            "\"/></item></channel></rss>");
    c.respond(404, "");
  });

  const fs::path shots = artifacts("links");
  auto [report, log, env] = program_files(t.path(), x.name(), {{"HV_TEST_WATCH", page_watch}, {"HV_TORRENT_LOOPBACK", "1"},
                                                               {"HV_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json"}});
  // A feed may be read again two seconds after its last check, not ten minutes.
  constexpr auto recheck = 2s;
  env["HV_TEST_PAGE_SETTINGS"] = R"({"feedRecheckMs":2000})";
  json seen;

  auto program_window = [&](pid_t pid) { return viewable_window(x.dpy(), pid, 60s); };

  // Keys reach the box only once it has the focus, and Return waits for the
  // whole text: typed any sooner, they go to the player's own keys.
  auto enter_link = [&](Hands& hands, const std::string& text, const char* shot = nullptr) {
    ASSERT_TRUE(page_shows(report, [](const json& v) { return v["typed"] == ""; }, seen)) << seen.dump();
    hands.type(text);
    ASSERT_TRUE(page_shows(report, [&](const json& v) { return v["typed"] == text; }, seen)) << text << seen.dump();
    if (shot) hands.shot(shot);
    hands.key("Return");
  };

  {
    Proc run({program().string()}, env, log);
    auto win = program_window(run.pid);
    ASSERT_TRUE(win) << read_bytes(log);
    Hands hands(x, *win, shots);
    ASSERT_TRUE(page_shows(report, [](const json& v) { return v["start"] == true && v["openLink"].is_array(); }, seen))
        << seen.dump() << read_bytes(log);
    hands.shot("1-start-empty");

    // The magnet, pasted into the link dialog the start screen opens.
    ASSERT_TRUE(page_settles(report, [](const json& v) { return v["openLink"].is_array(); }, seen)) << seen.dump();
    hands.click(seen["openLink"][1].get<int>(), seen["openLink"][2].get<int>());
    ASSERT_NO_FATAL_FAILURE(enter_link(hands, swarm.magnet(), "2-link-dialog"));
    ASSERT_TRUE(page_shows(report, [](const json& v) { return v["picker"].size() == 3; }, seen, 150s))
        << seen.dump() << read_bytes(log);
    EXPECT_EQ(seen["picker"][0][0], "Show E01");
    EXPECT_EQ(seen["picker"][2][0], "Show E03");
    hands.shot("3-picker");

    // The short first episode plays to its end and counts as watched.
    hands.click(*where(seen["picker"], "Show E01"));
    ASSERT_TRUE(page_shows(report, [](const json& v) {
      return v["watched"].is_array() && !v["watched"].empty(); }, seen, 150s)) << seen.dump() << read_bytes(log);
    EXPECT_EQ(seen["watched"], json::array({"Show.E01.mkv"}));
    // Counted as watched shortly before its end: let it reach the end.
    EXPECT_TRUE(wait_for(report, [](const json& j) { return mpv_became(j, "eof-reached", true); }, 60s)) << read_bytes(log);

    // Back to the start screen; the feeds in turn.
    hands.key("ctrl+w");
    ASSERT_TRUE(page_shows(report, [](const json& v) { return v["start"] == true; }, seen)) << seen.dump();
    const std::string host = "http://127.0.0.1:" + std::to_string(feeds.port());
    for (auto [url, first] : {std::pair{host + "/atom", "Atom Two"}, {host + "/api/v2.0/indexers/test/results/torznab/api?t=search&q=show", "Torznab One"}}) {
      hands.key("ctrl+l");
      ASSERT_NO_FATAL_FAILURE(enter_link(hands, url));
      ASSERT_TRUE(page_shows(report, [](const json& v) { return v["feed"].size() == 2; }, seen)) << url << seen.dump();
      EXPECT_TRUE(where(seen["feed"], first)) << seen.dump();
      hands.key("Escape");
      ASSERT_TRUE(page_shows(report, [](const json& v) { return v["feed"].empty(); }, seen)) << seen.dump();
    }
    hands.key("ctrl+l");
    ASSERT_NO_FATAL_FAILURE(enter_link(hands, host + "/rss"));
    ASSERT_TRUE(page_shows(report, [](const json& v) { return v["feed"].size() == 2; }, seen)) << seen.dump();
    hands.shot("4-feed-picker");
    // The show's item: its .torrent comes through feed_torrent, the same
    // torrent opens, and the middle episode plays while it downloads.
    hands.click(*where(seen["feed"], "Show S01"));
    ASSERT_TRUE(page_shows(report, [](const json& v) { return v["picker"].size() == 3; }, seen, 150s))
        << seen.dump() << read_bytes(log);
    hands.click(*where(seen["picker"], "Show E02"));
    ASSERT_TRUE(plays_past(report, 2.0)) << "the second episode never played:\n" << read_bytes(log);
    // The pointer over the picture brings the controls up.
    hands.move(500, 300);
    hands.move(560, 320);
    ASSERT_TRUE(page_settles(report, [](const json& v) {
      return v["seek"].is_array() && v["osc"].is_string() && v["osc"].get<std::string>().find("gone") == std::string::npos;
    }, seen)) << seen.dump();
    const json seek = seen["seek"];
    // The window took the video's shape when it started.
    auto playing = program_window(run.pid);
    ASSERT_TRUE(playing);
    Hands on_video(x, *playing, shots);
    const int sx = int(seek[0].get<double>() + seek[2].get<double>() * 0.75), sy = int(seek[1].get<double>() + seek[3].get<double>() / 2);
    // Three quarters along is not downloaded yet.
    for (const json& b : seen["bands"]) EXPECT_FALSE(b[0].get<double>() <= 75 && b[0].get<double>() + b[1].get<double>() >= 75) << seen.dump();
    on_video.click(sx, sy);
    EXPECT_TRUE(plays_past(report, 46.0, 120s)) << "no playing after the seek ahead to " << sx << "," << sy << " "
                                                 << seen.dump() << "\n" << [&] {
      std::string out;
      for (const json& j : read_report(report))
        if (j.value("event", "") == "mpv" && j.contains("payload") && j["payload"].value("event", "") == "property-change") {
          std::string n = j["payload"].value("name", "");
          if (n == "pause" || n == "seeking" || n == "paused-for-cache" || n == "filename") out += n + "=" + j["payload"]["data"].dump() + " ";
        }
      auto tp = time_positions(report);
      for (std::size_t i = tp.size() > 20 ? tp.size() - 20 : 0; i < tp.size(); ++i) out += std::to_string(tp[i]) + " ";
      return out;
    }();
    on_video.shot("5-playing-after-seek");
    // Paused, so that the episode is still there to continue after the restart.
    hands.key("space");
    EXPECT_TRUE(wait_for(report, [](const json& j) { return mpv_became(j, "pause", true); }, 30s)) << read_bytes(log);
    // The media information of a torrent file: its peers, speed and what is
    // downloaded of it (by now the seeder may have sent it all and left).
    hands.key("i");
    ASSERT_TRUE(page_shows(report, [](const json& v) {
      bool peers = false, done = false;
      for (const json& r : v["info"]) {
        if (!r.is_array() || r.size() != 2 || !r[0].is_string()) continue;
        peers = peers || r[0] == "Peers";
        done = done || (r[0] == "Downloaded" && r[1].is_string() && r[1].get<std::string>().find(" / ") != std::string::npos);
      }
      return peers && done;
    }, seen)) << seen.dump();
    on_video.shot("5b-media-information");
    hands.key("Escape");
    ASSERT_TRUE(page_shows(report, [](const json& v) { return v["info"].empty(); }, seen)) << seen.dump();
    // Geometry › Crop › Auto on the torrent's episode: the frames come from
    // its file on disk, whole or as far as it has come (the clip has no
    // bars), never "too little" once enough is there. The crop's "Auto" is
    // the last of the two in that submenu.
    auto now_playing = program_window(run.pid);
    ASSERT_TRUE(now_playing);
    Hands early(x, *now_playing, shots);
    auto last_auto = [](const json& v) {
      std::optional<std::pair<int, int>> at;
      for (const json& r : v["ctx"])
        if (r.is_array() && r.size() == 3 && r[0] == "Auto") at = std::pair{r[1].get<int>(), r[2].get<int>()};
      return at;
    };
    early.click(200, 200, 3);
    ASSERT_TRUE(page_settles(report, [](const json& v) { return where(v["ctx"], "Geometry").has_value(); }, seen)) << seen.dump();
    const auto geometry = *where(seen["ctx"], "Geometry");
    early.move(geometry.first, geometry.second);
    ASSERT_TRUE(page_settles(report, [&](const json& v) { return last_auto(v).has_value(); }, seen)) << seen.dump();
    early.click(*last_auto(seen));
    ASSERT_TRUE(page_shows(report, [](const json& v) {
      return v["toast"].is_string() && v["toast"].get<std::string>().find("No black bars found") != std::string::npos;
    }, seen, 60s)) << seen.dump() << read_bytes(log);
    early.shot("5c-auto-crop");
    hands.key("Escape");
    // The position is saved every few seconds; the window's close saves it too.
    std::this_thread::sleep_for(6s);
    close_window(x.dpy(), win->id);
    EXPECT_TRUE(run.wait_exit(30s)) << read_bytes(log);
  }

  const auto feed_reads = [&] {
    std::lock_guard lk(mu);
    return rss_reads;
  };
  const int reads_before = feed_reads();
  const fs::path report2 = t.path() / "report2.jsonl";
  env["HV_TEST_REPORT"] = report2.string();
  Proc run({program().string()}, env, log);
  auto win = program_window(run.pid);
  ASSERT_TRUE(win) << read_bytes(log);
  // The episode to continue, and the torrent's row; its feed, read at once,
  // has nothing newer yet.
  ASSERT_TRUE(page_settles(report2, [](const json& v) {
    return v["start"] == true && !v["rows"].empty() && v["rows"][0][0].get<std::string>().find("RSS") != std::string::npos;
  }, seen, 90s)) << seen.dump() << read_bytes(log);
  ASSERT_TRUE(eventually([&] { return feed_reads() > reads_before; }, 30s, every(100ms))) << "the feed was not read at start";
  const auto first_check = std::chrono::steady_clock::now();
  EXPECT_EQ(seen["rows"][0][0].get<std::string>().find("Newer upload out"), std::string::npos) << seen.dump();
  {
    std::lock_guard lk(mu);
    grown = true;
  }
  // The window as it is now (its geometry was restored after it mapped).
  win = program_window(run.pid);
  ASSERT_TRUE(win);
  Hands hands(x, *win, shots);
  ASSERT_EQ(seen["rail"].size(), 1u) << seen.dump();
  EXPECT_NE(seen["rail"][0].get<std::string>().find("E02"), std::string::npos) << seen.dump();
  const std::string row = seen["rows"][0][0];
  for (const char* part : {"Show", "RSS", "3 videos", "E02", "left"}) EXPECT_NE(row.find(part), std::string::npos) << row;
  hands.shot("6-start-after-restart");


  fs::path folder;
  for (auto& e : fs::recursive_directory_iterator(t.path() / "home"))
    if (e.is_directory() && e.path().filename().string().find(swarm.hash()) != std::string::npos) folder = e.path();
  ASSERT_FALSE(folder.empty()) << "no torrent folder on disk";
  auto episode = [&](const std::string& name) {
    for (auto& e : fs::recursive_directory_iterator(folder))
      if (e.path().filename() == name) return true;
    return false;
  };
  ASSERT_TRUE(episode("Show.E01.mkv"));

  // Delete → Watched: only the watched episode goes. The rows are read
  // again after it, and the feed with them, its last check being older than
  // the shortened wait: the newer upload shows, in the same run.
  std::this_thread::sleep_until(first_check + recheck + 500ms);
  hands.click(seen["rows"][0][1].get<int>(), seen["rows"][0][2].get<int>());
  ASSERT_TRUE(page_settles(report2, [](const json& v) { return v["menu"].size() == 2; }, seen)) << seen.dump();
  hands.shot("7-delete-menu");
  hands.click(*where(seen["menu"], "Watched (1)"));
  EXPECT_TRUE(eventually([&] { return !episode("Show.E01.mkv"); }, 30s, every(100ms)));
  EXPECT_TRUE(episode("Show.E02.mkv"));
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_TRUE(page_settles(report2, [](const json& v) {
    return !v["rows"].empty() && v["menu"].empty() && v["rows"][0][0].get<std::string>().find("Newer upload out") != std::string::npos;
  }, seen)) << seen.dump();
  hands.shot("7b-newer-upload-after-recheck");

  // Delete → Everything: the folder goes, and so does the row.
  ASSERT_TRUE(page_settles(report2, [](const json& v) { return !v["rows"].empty() && v["menu"].empty(); }, seen)) << seen.dump();
  hands.click(seen["rows"][0][1].get<int>(), seen["rows"][0][2].get<int>());
  ASSERT_TRUE(page_settles(report2, [](const json& v) { return v["menu"].size() == 2; }, seen)) << seen.dump();
  hands.click(*where(seen["menu"], "Everything"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }, 30s, every(100ms)));
  EXPECT_TRUE(page_shows(report2, [](const json& v) { return v["rows"].empty(); }, seen)) << seen.dump();
  hands.shot("8-start-after-delete");
  close_window(x.dpy(), win->id);
  EXPECT_TRUE(run.wait_exit(30s));
}
