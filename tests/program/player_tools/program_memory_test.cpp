// Two runs of the real program: the audio delay, subtitle delay, subtitle
// speed and second subtitle set in the first run come back in the second for
// the same file, and not for another file.
#include "tests/program/player_tools/pointer.h"

using namespace hv::test;

namespace {

// Both subtitle tracks last nearly the whole minute, and their titles, Main and Other, are what
// the menu is searched for later. Every film made here has the same tracks, so two films differ
// only in name and folder.
void make_film(const fs::path& dir, const std::string& name) {
  std::ofstream(dir / "a.srt") << "1\n00:00:00,000 --> 00:00:59,000\nMain line\n\n";
  std::ofstream(dir / "b.srt") << "1\n00:00:00,000 --> 00:00:59,000\nSecond line\n\n";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=f=440 -i '" +
                         (dir / "a.srt").string() + "' -i '" + (dir / "b.srt").string() +
                         "' -t 60 -map 0 -map 1 -map 2 -map 3 -metadata:s:s:0 language=eng -metadata:s:s:0 title=Main "
                         "-metadata:s:s:1 language=rus -metadata:s:s:1 title=Other -c:v libx264 -preset ultrafast "
                         "-c:a aac -c:s srt '" + (dir / name).string() + "'").c_str()), 0);
}

// mpv's own values, read through the page's transport as the page reads them.
std::string watch_script() {
  // page_watch is a complete expression, so it can be spliced in as a value. Its result is spread
  // at the top level because Person looks for rows there, while mpv's values stay apart under
  // their own key.
  return std::string("(async () => {") + kWatchHelpers + "  const page = " + page_watch +
         R"js(;
  return { ...page, mpv: { audio: await get('audio-delay'), sub: await get('sub-delay'), speed: await get('sub-speed'),
    second: await get('secondary-sid'), file: await get('filename') } };
})())js";
}
json mpv_state(const fs::path& report) { return watched(report)["mpv"]; }

// Accepts a number or its text, so "0.200" gives 0.2. A missing value becomes -999, which is far
// from every expected value and so cannot pass for a delay of zero.
double num(const json& v) {
  if (v.is_string()) return std::atof(v.get<std::string>().c_str());
  return v.is_number() ? v.get<double>() : -999;
}

// The whole condition is tested on one snapshot per poll, so values that were right only at
// different moments do not add up to a pass.
bool settles(const fs::path& report, const std::function<bool(const json&)>& ok, std::chrono::seconds limit = std::chrono::seconds(20)) {
  return eventually([&] { json m = mpv_state(report); return m.is_object() && ok(m); }, limit, every(std::chrono::milliseconds(100)));
}

}  // namespace

using PlayerMemory = ProgramOnScreen;

TEST_F(PlayerMemory, DelaysSpeedAndTheSecondSubtitleComeBackForTheSameFile) {
  const fs::path media = t.path() / "media";
  fs::create_directories(media);
  make_film(media, "Film.mkv");
  fs::create_directories(media / "other");
  make_film(media / "other", "Other.mkv");
  const fs::path shots = artifacts("player_memory");
  // Both launches of Film.mkv get this same environment, so the second can find what the first one
  // stored.
  auto [report, log, env] = program_files(t.path(), x.name(), {{"HV_TEST_WATCH", watch_script()}});

  {
    Proc first({program().string(), (media / "Film.mkv").string()}, env, log);
    std::optional<XWin> win = playing_window(x, first.pid, report, "Film.mkv");
    ASSERT_TRUE(win) << "no window playing Film.mkv\n" << read_bytes(log);
    Person me(x, first.pid, *win, report, shots);
    ASSERT_TRUE(settles(report, [](const json& m) { return m["file"] == "Film.mkv"; }));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    me.move(300, 300);
    // Audio later by 0.2 s and subtitles later by 0.3 s, from the keys.
    me.key("ctrl+equal");
    me.key("ctrl+equal");
    // Two presses above make 0.2 s and three here make 0.3 s, a step of 0.1 s each. The totals
    // differ on purpose of the check: delays swapped between audio and subtitles would fail it.
    for (int i = 0; i < 3; ++i) me.key("shift+z");
    // The subtitles menu: the frame-rate fit, then a second line.
    me.move(300, 320);
    ASSERT_TRUE(me.press("Subtitles")) << me.state().dump();
    ASSERT_TRUE(me.press("25 → 23.976 fps")) << me.state()["rows"].dump();
    me.key("Escape");
    me.move(300, 330);
    ASSERT_TRUE(me.press("Subtitles"));
    ASSERT_TRUE(me.press("Second subtitles")) << me.state()["rows"].dump();
    me.shot("1-second-page");
    // The title make_film gives to the second subtitle track.
    ASSERT_TRUE(me.press("Other")) << me.state()["rows"].dump();
    // 23.976 stands for 24000/1001, so the fit is 25 × 1001 / 24000, about 1.042708. For the
    // second subtitle any selected track will do, as the track's number is not compared.
    ASSERT_TRUE(settles(report, [](const json& m) {
      return std::abs(num(m["audio"]) - 0.2) < 0.001 && std::abs(num(m["sub"]) - 0.3) < 0.001 &&
             std::abs(num(m["speed"]) - 25.0 * 1001 / 24000) < 1e-4 && m["second"] != "no" && !m["second"].is_null();
    })) << mpv_state(report).dump();
    me.shot("2-first-run");
    // The delays are kept 400 ms after the last step.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    close_window(x.dpy(), win->id);
    // A launch made while the program runs hands its file over and exits, as the last one below
    // does, so the first run must be gone before the second starts.
    ASSERT_TRUE(first.wait_exit(std::chrono::seconds(30))) << read_bytes(log);
  }

  // The first run's report also names Film.mkv; left in place, it could satisfy the waits below
  // before the second run has played anything.
  fs::remove(report);
  Proc second({program().string(), (media / "Film.mkv").string()}, env, log);
  std::optional<XWin> win = playing_window(x, second.pid, report, "Film.mkv");
  ASSERT_TRUE(win) << "no window playing Film.mkv\n" << read_bytes(log);
  Person me(x, second.pid, *win, report, shots);
  // No key or menu is used in this run before the check, so these values can only come from what
  // the first run kept.
  EXPECT_TRUE(settles(report, [](const json& m) {
    return m["file"] == "Film.mkv" && std::abs(num(m["audio"]) - 0.2) < 0.001 && std::abs(num(m["sub"]) - 0.3) < 0.001 &&
           std::abs(num(m["speed"]) - 25.0 * 1001 / 24000) < 1e-4 && m["second"] != "no" && !m["second"].is_null();
  })) << mpv_state(report).dump();
  me.shot("3-second-run-same-file");

  // Another file, opened by a later launch: none of it.
  Env later = env;
  // The short launch gets a report of its own, because the running program's report is still being
  // read below.
  later["HV_TEST_REPORT"] = (t.path() / "other.jsonl").string();
  Proc other({program().string(), (media / "other" / "Other.mkv").string()}, later, t.path() / "other.log");
  // Exits by itself once the file is handed over; the window of the second run stays and plays it,
  // which is why the old report and window are used from here on.
  EXPECT_TRUE(other.wait_exit(std::chrono::seconds(20)));
  // Other.mkv has a second subtitle track to choose as well, so finding none selected means the
  // choice was not carried over. The delays must be back at 0 and the speed at 1.
  EXPECT_TRUE(settles(report, [](const json& m) {
    return m["file"] == "Other.mkv" && std::abs(num(m["audio"])) < 0.001 && std::abs(num(m["sub"])) < 0.001 &&
           std::abs(num(m["speed"]) - 1) < 1e-6 && (m["second"] == "no" || m["second"].is_null());
  })) << mpv_state(report).dump();
  me.shot("4-another-file");
  close_window(x.dpy(), win->id);
  EXPECT_TRUE(second.wait_exit(std::chrono::seconds(30))) << read_bytes(log);
}
