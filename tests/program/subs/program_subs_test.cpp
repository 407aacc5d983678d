// A person with a mouse finds subtitles for a file that has none: the real
// program plays a generated clip under a private X server, talks to a
// loopback stand-in of the subtitle service, lists its answer with the
// release's hash match first, downloads the chosen file beside the video,
// shows its line on the picture and lists it in the subtitle menu.
// Screenshots of each step are kept beside the test's binary.
#include "src/movie_hash/movie_hash.h"
#include "tests/src/subs/fake_service.h"
#include "tests/support/page_driver.h"

using namespace hv::test;

namespace {

constexpr const char* kLine = "HELLO FROM THE SERVICE";

// What the page shows: the context menu's entries, the panel's rows, the
// subtitle button and menu, and mpv's sid and sub-text as the page's own
// transport reads them.
const std::string watch = std::string("(async () => {") + kWatchHelpers + R"js(
  const items = [...document.querySelectorAll('.ctx-menu > .ctx-item')].map((e) => [e.textContent, ...at(e)]);
  const rows = [...document.querySelectorAll('.subs-row')].map((e) => [e.querySelector('.subs-release').textContent,
    !!e.querySelector('.subs-badge.hash'), ...at(e.querySelector('.subs-download'))]);
  const subs = document.querySelector('button[aria-label="Subtitles"]');
  return { items, rows, panel: !!document.querySelector('.subs-panel'), subs: subs ? at(subs) : null,
    menu: [...document.querySelectorAll('.track-menu .menu-row')].map((e) =>
      [e.querySelector('.menu-label')?.textContent ?? '', e.classList.contains('marked')]),
    sid: await get('sid'), text: await get('sub-text') };
})())js";

// Waits until the watched value satisfies `ok`; gives it, or null.
json wait_watch(const fs::path& report, const std::function<bool(const json&)>& ok,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
  return watch_until(report, ok, limit).value_or(json());
}

}  // namespace

using SubsProgram = ProgramOnScreen;

TEST_F(SubsProgram, FindsDownloadsAndShowsSubtitlesForAFileWithoutThem) {
  fs::create_directories(t.path() / "media");
  const fs::path clip = t.path() / "media" / "Clip.mkv";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 60 -c:v libx264 "
                         "-preset ultrafast '" + clip.string() + "'").c_str()),
            0);
  auto release = hv::movie_hash::release_hash(clip.string());
  ASSERT_TRUE(release.ok()) << release.error();
  const std::string hash = release->hash;

  FakeSubs fake;
  {
    auto lk = fake.lock();
    fake.by_hash[hash] = {{41, "Clip.2024.Exact.Release", "en", "exact.srt", "Clip", 12, true},
                                {42, "Clip.2024.Exact.Other", "en", "other.srt", "Clip", 3, true}};
    fake.by_query["Clip"] = {{43, "Clip.Title.Only", "en", "title.srt", "Clip", 500, false}};
    fake.files[41] = std::string("1\n00:00:00,500 --> 00:00:59,000\n") + kLine + "\n";
    fake.file_name = "exact.srt";
  }

  const fs::path shots = artifacts("subs");
  auto [report, log, env] = program_files(t.path(), x.name(), {{"HV_TEST_WATCH", watch}, {"HV_SUBS_BASE", fake.base()},
                                                               {"HV_SUBS_API_KEY", "test-key"}});
  // No secret service: the account stays signed out and nothing reaches a keyring outside the test.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (t.path() / "no-bus").string();
  Proc program_run({program().string(), clip.string()}, env, log);

  // The caption names the clip before the program: "Clip — Halvane".
  std::optional<XWin> win = shown_window(x, report, program_run.pid, "Halvane", std::chrono::seconds(20));
  ASSERT_TRUE(win) << "no window of the program\n" << read_bytes(log);
  Pointer mouse(x, *win, shots);
  ASSERT_FALSE(wait_watch(report, [](const json& w) { return w["subs"].is_array(); }, std::chrono::seconds(60)).is_null())
      << read_bytes(log);

  // The context menu's entry opens the panel, which searches the playing file at once.
  json w;
  for (int attempt = 0; attempt < 3 && w.is_null(); ++attempt) {
    mouse.click(500, 300, 3);
    w = wait_watch(report, [](const json& v) {
      for (const json& i : v["items"]) if (i[0] == "Find subtitles…") return true;
      return false;
    }, std::chrono::seconds(5));
  }
  ASSERT_FALSE(w.is_null()) << "no context menu: " << watched(report).dump();
  // The web view paints a moment after its document changed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  mouse.shot("1-context-menu");
  for (const json& i : w["items"])
    if (i[0] == "Find subtitles…") mouse.click(i[1].get<int>(), i[2].get<int>());
  w = wait_watch(report, [](const json& v) { return v["rows"].size() >= 2; });
  ASSERT_FALSE(w.is_null()) << "no results: " << watched(report).dump() << read_bytes(log);
  EXPECT_EQ(w["rows"][0][0], "Clip.2024.Exact.Release");
  EXPECT_EQ(w["rows"][0][1], true);
  EXPECT_EQ(w["rows"][1][0], "Clip.2024.Exact.Other");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  mouse.shot("2-results");
  auto searches = fake.requests();
  auto asked = std::find_if(searches.begin(), searches.end(), [](const HttpRequest& r) {
    return r.target.rfind("/api/v1/subtitles", 0) == 0;
  });
  ASSERT_NE(asked, searches.end());
  EXPECT_EQ(FakeSubs::query_of(asked->target)["moviehash"], hash);

  // The chosen one downloads beside the video and its line is on the picture.
  mouse.click(w["rows"][0][2].get<int>(), w["rows"][0][3].get<int>());
  w = wait_watch(report, [](const json& v) { return v["text"] == kLine && !v["panel"].get<bool>(); });
  ASSERT_FALSE(w.is_null()) << "the subtitle is not shown: " << watched(report).dump() << read_bytes(log);
  EXPECT_EQ(read_bytes(t.path() / "media" / "Clip.en.srt"), fake.files[41]);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  mouse.shot("3-subtitle-on-screen");

  // The subtitle menu lists it, chosen.
  mouse.move(520, 320);
  mouse.move(540, 340);
  json now = wait_watch(report, [](const json& v) { return v["subs"].is_array(); });
  ASSERT_FALSE(now.is_null());
  mouse.click(now["subs"][0].get<int>(), now["subs"][1].get<int>());
  w = wait_watch(report, [](const json& v) {
    for (const json& r : v["menu"]) if (r[1] == true && r[0] != "Off") return true;
    return false;
  });
  ASSERT_FALSE(w.is_null()) << "not in the subtitle menu: " << watched(report).dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  mouse.shot("4-subtitle-menu");
  bool listed = false;
  for (const json& r : w["menu"]) listed = listed || (r[1] == true && r[0] == "Clip.en.srt");
  EXPECT_TRUE(listed) << w["menu"].dump();
}
