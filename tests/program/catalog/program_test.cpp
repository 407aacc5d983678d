// A person finds a film in the catalog and plays a release of it: Catalog on
// the start screen, a search, the title page with its poster and releases,
// a click on a release, and the stream of a local seeder plays. Screenshots
// of the list and the title page are kept beside the test's binary.
#include "tests/support/loopback_server.h"
#include "tests/support/program_harness.h"
#include "tests/support/x_pointer.h"
#include "tests/support/x_session.h"

#include "tests/program/torrent/swarm.h"

using namespace hv::test;
using namespace std::chrono_literals;

namespace {

// Seeds the catalog settings once (the program is then started again, so
// the page starts with them: it is never reloaded), and afterwards reports
// where the catalog's controls are.
std::string watch_js(const std::string& proxy, const std::string& indexer) {
  return R"js((() => {
  const proxy = ')js" + proxy + R"js(', indexer = ')js" + indexer + R"js(';
  if (localStorage.getItem('halvane.tmdb') !== proxy) {
    localStorage.setItem('halvane.tmdb', proxy);
    localStorage.setItem('halvane.indexer', indexer);
    localStorage.setItem('halvane.tmdbCdn', 'blocked');
    localStorage.setItem('halvane.locale', 'en');
    return 'seeded';
  }
  const at = (sel) => {
    const e = document.querySelector(sel);
    if (!e) return null;
    const r = e.getBoundingClientRect();
    return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
  };
  const loaded = (e) => !!(e && e.complete && e.naturalWidth > 0);
  return { catalog: at('button.start-catalog'), input: at('.dialog.catalog .link-input'), card: at('.cat-card'),
    release: at('.rel'), heading: document.querySelector('.cat-frame-head h2')?.textContent ?? null,
    poster: loaded(document.querySelector('.cat-poster-big img')),
    cardPoster: loaded(document.querySelector('.cat-card img')),
    ready: document.querySelector('main.player')?.dataset.ready === 'yes', open: !!document.querySelector('.dialog.catalog') };
})())js";
}

bool has_point(const json& w, const char* name) { return w.contains(name) && w[name].is_array(); }

// Whether a file of the page's storage under `dir` holds `text` (the web
// engine keeps stored values in UTF-16).
bool storage_holds(const fs::path& dir, const std::string& text) {
  std::string wide;
  for (char c : text) wide += std::string{c, '\0'};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && read_bytes(it->path()).find(wide) != std::string::npos) return true;
  return false;
}

std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '&' ? std::string("&amp;") : std::string(1, c);
  return out;
}

}  // namespace

using CatalogProgram = ProgramOnScreen;

TEST_F(CatalogProgram, CatalogSearchTitleAndARelease) {
  const fs::path clip = t.path() / "clip.mkv";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=25 -t 30 -c:v libx264 "
                         "-preset ultrafast -g 25 -pix_fmt yuv420p '" + clip.string() + "'").c_str()),
            0);
  const fs::path poster = t.path() / "poster.png";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=342x513 -frames:v 1 '" + poster.string() + "'").c_str()), 0);
  const std::string poster_bytes = read_bytes(poster);
  FileSwarm swarm(clip, 200000);
  ASSERT_TRUE(swarm.ready()) << "the tracker never handed out the seeder";

  LoopbackServer meta([&](const HttpRequest& r, Conn& c) {
    const std::string p = r.target.substr(0, r.target.find('?'));
    if (p == "/health") return c.respond(200, "ok");
    if (p == "/3/search/multi")
      return c.respond(200, R"({"results":[{"media_type":"movie","id":603,"title":"The Test Film","original_title":"The Test Film",)"
                            R"("release_date":"2020-05-01","poster_path":"/poster.png","overview":"A film made for this test.","vote_average":7.5}]})");
    if (p == "/3/trending/all/week") return c.respond(200, R"({"results":[]})");
    if (p == "/3/movie/603")
      return c.respond(200, R"({"id":603,"title":"The Test Film","original_title":"The Test Film","release_date":"2020-05-01",)"
                            R"("poster_path":"/poster.png","overview":"A film made for this test.","runtime":95,"genres":[{"name":"Drama"}]})");
    if (p == "/img/w342/poster.png") return c.respond(200, poster_bytes, "Content-Type: image/png\r\n");
    c.respond(404, "");
  });
  const std::string feed = "<?xml version=\"1.0\"?><rss><channel><item><title>The Test Film (2020) 1080p WEB-DL</title>"
                           "<size>3000000</size><jackettindexer>Local</jackettindexer>"
                           "<torznab:attr name=\"seeders\" value=\"12\"/>"
                           "<torznab:attr name=\"infohash\" value=\"" + swarm.info_hash() + "\"/>"
                           "<torznab:attr name=\"magneturl\" value=\"" + xml_escape(swarm.magnet()) + "\"/>"
                           "</item><item><title>Another Film (2020) 2160p</title>"
                           "<torznab:attr name=\"infohash\" value=\"" + std::string(40, 'e') + "\"/></item></channel></rss>";
  LoopbackServer indexer([&](const HttpRequest&, Conn& c) { c.respond(200, feed); });

  const fs::path shots = artifacts("catalog");
  const std::string indexer_url = indexer.url("/api/v2.0/indexers/all/results/torznab");
  auto [report, log, env] = program_files(t.path(), x.name(), {
      {"HV_TORRENT_LOOPBACK", "1"}, {"HV_CATALOG_CONFIG", "http://127.0.0.1:9/catalog.json"},
      {"HV_TEST_WATCH", watch_js(meta.url(""), indexer_url)}});
  {
    // The first start seeds the settings; once they are on disk it ends.
    Proc seeding({program().string()}, env, log);
    ASSERT_TRUE(eventually([&] { return storage_holds(t.path(), indexer_url); }, 90s, every(200ms)))
        << "the seeded settings were never stored:\n" << read_bytes(log);
    ::kill(seeding.pid, SIGTERM);
    ASSERT_TRUE(seeding.wait_exit(20s)) << read_bytes(log);
  }
  fs::remove(report);
  Proc program_run({program().string()}, env, log);

  ASSERT_TRUE(wait_for(report, [](const json& j) { return j.value("event", "") == "mapped"; })) << read_bytes(log);
  auto start = watch_until(report, [](const json& w) { return has_point(w, "catalog") && w.value("ready", false); }, 90s);
  ASSERT_TRUE(start) << "no Catalog button on the start screen:\n" << read_bytes(log);
  std::optional<XWin> win = shown_window(x, report, program_run.pid);
  ASSERT_TRUE(win) << "no window of the program";
  Pointer pointer(x, *win, shots);
  auto click = [&](const json& point) { pointer.click(point[0].get<int>(), point[1].get<int>()); };
  auto shot = [&](const std::string& name) {
    // The web view presents a new frame a moment after the page changed.
    std::this_thread::sleep_for(1500ms);
    pointer.shot(name);
  };

  click((*start)["catalog"]);
  auto opened = watch_until(report, [](const json& w) { return has_point(w, "input"); });
  ASSERT_TRUE(opened) << "the catalog did not open: " << watched(report).dump();
  // The search box has the focus; typing and Enter search at once.
  pointer.type("test film", 60);
  pointer.key("Return");
  auto listed = watch_until(report, [](const json& w) { return has_point(w, "card") && w.value("cardPoster", false); });
  ASSERT_TRUE(listed) << "no title in the list: " << watched(report).dump() << "\n" << read_bytes(log);
  shot("catalog-list");

  click((*listed)["card"]);
  auto title = watch_until(report, [](const json& w) { return has_point(w, "release") && w.value("poster", false); });
  ASSERT_TRUE(title) << "no release on the title page: " << watched(report).dump() << "\n" << read_bytes(log);
  EXPECT_EQ((*title)["heading"], "The Test Film");
  shot("catalog-title");

  // Only the release of this title is listed; its click plays the seeder's file.
  click((*title)["release"]);
  EXPECT_TRUE(plays_past(report, 2.0, 120s)) << "the release never played:\n" << read_bytes(log);
  EXPECT_TRUE(watch_until(report, [](const json& w) { return !w.value("open", true); }, 10s)) << "the catalog stayed open";
  shot("catalog-playing");
}
