// A torrent feed served on loopback, its second item titled with a bare
// "&" as torrent feeds write it, opened in the real program under its own X
// server with the keyboard only: the feed picker lists every item.
#include "tests/support/program_harness.h"
#include "tests/support/loopback_server.h"
#include "tests/support/x_pointer.h"
#include "tests/support/x_session.h"

using namespace hv::test;
using namespace std::chrono_literals;

namespace {

const char* const page_watch = R"js((() => ({
  start: !!document.querySelector('.overlay.start'),
  openLink: [...document.querySelectorAll('.start-actions .btn')].filter((e) => e.textContent.includes('link'))
    .map((e) => { const r = e.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })[0] ?? null,
  input: !!document.querySelector('.link-input'),
  typed: document.activeElement?.classList.contains('link-input') ? document.activeElement.value : null,
  feed: [...document.querySelectorAll('.feed-item .feed-item-name')].map((e) => e.textContent),
}))())js";


}  // namespace

using FeedsProgram = ProgramOnScreen;

TEST_F(FeedsProgram, BareAmpersandInATitleKeepsEveryItem) {
  const std::string magnet = "magnet:?xt=urn:btih:";
  LoopbackServer feeds([&](const HttpRequest& req, Conn& c) {
    if (req.target != "/rss") return c.respond(404, "");
    c.respond(200, "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Cartoons</title>"
                   "<item><title>Looney Tunes S01E01</title><enclosure url=\"" + magnet + std::string(40, 'a') +
                   "\" type=\"application/x-bittorrent\"/></item>"
                   "<item><title>Tom & Jerry S01E01</title><enclosure url=\"" + magnet + std::string(40, 'b') +
                   "\" type=\"application/x-bittorrent\"/></item>"
                   "<item><title>Popeye S01E01</title><enclosure url=\"" + magnet + std::string(40, 'c') +
                   "\" type=\"application/x-bittorrent\"/></item></channel></rss>");
  });
  const fs::path shots = artifacts("feeds");
  auto [report, log, env] = program_files(t.path(), x.name(), {{"HV_TEST_WATCH", page_watch},
                                                               {"HV_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json"}});
  Proc run({program().string()}, env, log);
  auto win = viewable_window(x.dpy(), run.pid, 60s);
  ASSERT_TRUE(win) << read_bytes(log);
  Pointer hands(x, *win, shots);
  json seen;
  // The start screen's button opens the link dialog. Keys reach the box
  // only once it has the focus, and Return waits for the whole text.
  ASSERT_TRUE(page_settles(report, [](const json& v) { return v["start"] == true && v["openLink"].is_array(); }, seen))
      << seen.dump() << read_bytes(log);
  hands.click(seen["openLink"][0].get<int>(), seen["openLink"][1].get<int>());
  ASSERT_TRUE(page_shows(report, [](const json& v) { return v["typed"] == ""; }, seen)) << seen.dump();
  const std::string url = "http://127.0.0.1:" + std::to_string(feeds.port()) + "/rss";
  hands.type(url);
  ASSERT_TRUE(page_shows(report, [&](const json& v) { return v["typed"] == url; }, seen)) << seen.dump();
  hands.key("Return");

  // The picker in place of the dialog, settled, and painted before the
  // picture is taken.
  ASSERT_TRUE(page_settles(report, [](const json& v) { return v["feed"].size() == 3 && v["input"] == false; }, seen))
      << seen.dump() << read_bytes(log);
  std::this_thread::sleep_for(800ms);
  hands.shot("feed-picker");
  EXPECT_EQ(seen["feed"], json::array({"Looney Tunes S01E01", "Tom & Jerry S01E01", "Popeye S01E01"})) << seen.dump();
}
