// The real program playing a clip while the web process of its page is
// killed: the page loads again over the file that played on, at the same
// place and as paused as it was, and its keys answer again.
#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <set>

#include "tests/support/page_driver.h"
#include "tests/support/program_harness.h"
#include "tests/support/x_pointer.h"

namespace {

using namespace hv::test;
using namespace std::chrono_literals;

// The player as the page sees it through the bridge, and whether the page
// shows its start screen.
const std::string kWatch = std::string("(async () => {") + kWatchHelpers + R"js(
  return { path: await get('path'), pause: await get('pause'), pos: Number(await get('time-pos')),
           start: !!document.querySelector('.overlay.start') };
})())js";

// The web processes among the program's descendants (the web engine may
// start them through a sandbox).
std::set<pid_t> web_processes(pid_t program) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> names;
  DIR* d = opendir("/proc");
  if (d == nullptr) return {};
  while (dirent* e = readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string stat = read_bytes(fs::path("/proc") / e->d_name / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || state == 'Z') continue;
    children[parent].push_back(pid);
    names[pid] = stat.substr(open + 1, close - open - 1);
  }
  closedir(d);
  std::set<pid_t> out;
  std::vector<pid_t> todo = {program};
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    for (pid_t c : children[at]) {
      if (names[c].rfind("WebKitWebProc", 0) == 0) out.insert(c);
      todo.push_back(c);
    }
  }
  return out;
}

int count_of(const fs::path& report, const char* command) {
  int n = 0;
  for (const json& j : read_report(report)) n += is_command(j, command);
  return n;
}

struct Case {
  const char* name;
  bool paused;  // when the page's process is killed
};

}  // namespace

using PageLost = ProgramOnScreen;

TEST_F(PageLost, ThePageComesBackOverTheFileWhereItWas) {
  const fs::path clip = t.path() / "clip.mp4";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=25 -t 300 -c:v libx264 "
                         "-preset ultrafast -g 50 -pix_fmt yuv420p '" + clip.string() + "'").c_str()),
            0);
  const fs::path shots = artifacts("page_lost");
  for (const Case& c : {Case{"playing", false}, Case{"paused", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = t.path() / c.name;
    fs::create_directories(dir);
    auto f = program_files(dir, x.name(), {{"HV_TEST_WATCH", kWatch},
                                           {"HV_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json"}});
    Proc run({program().string(), clip.string()}, f.env, f.log);
    auto win = shown_window(x, f.report, run.pid, "Halvane", 60s);
    ASSERT_TRUE(win) << read_bytes(f.log);
    auto player = [&](const std::function<bool(const json&)>& ok) {
      return watch_until(f.report, [&](const json& w) {
        return w["path"] == clip.string() && w["start"] == false && w["pos"].is_number() && ok(w);
      }, 90s);
    };
    ASSERT_TRUE(player([](const json& w) { return w["pos"].get<double>() > 3 && w["pause"] == "no"; }))
        << watched(f.report).dump() << read_bytes(f.log);
    ASSERT_EQ(count_of(f.report, "open_file_ready"), 1);
    auto placed = viewable_window(x.dpy(), run.pid, 10s);
    ASSERT_TRUE(placed);
    Pointer hands(x, *placed, shots);
    x.activate(placed->id);
    if (c.paused) {
      hands.key("space");
      ASSERT_TRUE(player([](const json& w) { return w["pause"] == "yes"; })) << watched(f.report).dump();
    }
    hands.shot(std::string(c.name) + "-1-before");

    // The page's web process dies; the player plays on meanwhile.
    const std::set<pid_t> first = web_processes(run.pid);
    ASSERT_FALSE(first.empty()) << "no web process of the program:\n"
                                << command_output("ps -o pid,ppid,comm --forest -g " + std::to_string(run.pid));
    const std::optional<json> before = player([](const json&) { return true; });
    ASSERT_TRUE(before);
    const std::size_t reported = read_report(f.report).size();
    for (pid_t pid : first) ::kill(pid, SIGKILL);
    ASSERT_TRUE(file_shows(f.log, "[webview2] the page of window main lost its web process (it crashed)", 30s))
        << read_bytes(f.log);

    // The page started again (its start asks for the pending open once more)
    // and shows the same file, not the start screen.
    ASSERT_TRUE(eventually([&] { return count_of(f.report, "open_file_ready") == 2; }, 90s, every(100ms)))
        << read_bytes(f.log);
    std::optional<json> after =
        player([&](const json& w) { return w["pause"] == (c.paused ? "yes" : "no") && w["pos"].get<double>() > 0; });
    ASSERT_TRUE(after) << watched(f.report).dump() << read_bytes(f.log);
    EXPECT_TRUE(web_processes(run.pid) != first);
    hands.shot(std::string(c.name) + "-2-after");

    // The same place: paused, where it stopped; playing, never back before
    // it (a reopened file would start over, or a few seconds early).
    const double at = (*before)["pos"].get<double>();
    if (c.paused) EXPECT_NEAR((*after)["pos"].get<double>(), at, 2.0) << after->dump();
    std::vector<json> since = read_report(f.report);
    since.erase(since.begin(), since.begin() + static_cast<std::ptrdiff_t>(std::min(reported, since.size())));
    for (const json& j : since)
      if (j.value("event", "") == "mpv" && j["payload"].value("name", json()) == "time-pos" &&
          j["payload"]["data"].is_number())
        EXPECT_GE(j["payload"]["data"].get<double>(), at - 1.0) << "the file went back to " << j.dump();

    // Its keys answer again.
    x.activate(placed->id);
    hands.key("space");
    ASSERT_TRUE(player([&](const json& w) { return w["pause"] == (c.paused ? "no" : "yes"); }))
        << watched(f.report).dump() << read_bytes(f.log);
    hands.shot(std::string(c.name) + "-3-key-answers");
    close_window(x.dpy(), placed->id);
    EXPECT_TRUE(run.wait_exit(60s)) << read_bytes(f.log);
  }
}
