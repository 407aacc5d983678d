// The hostile calls, posted by a script in the real program's page through
// its own message handler, as an injected script would: each is refused
// with its error, nothing runs, is written, loaded or moved, and the program
// still answers afterwards.
#include <thread>

#include "tests/support/hostile_calls.h"
#include "tests/support/page_driver.h"
#include "tests/support/program_harness.h"
#include "tests/support/x_session.h"

using namespace hv::test;

namespace {

// Waits for the page's player, posts every call once and keeps the answers.
std::string hostile_script(const json& calls) {
  // The watch may evaluate this text many times, so `window.hvHostile` keeps the one running
  // promise and later evaluations only read `hvHostileDone`, which is null until the last call has
  // returned. Calls are awaited one by one, which keeps `out[i]` paired with `calls[i]`. The
  // `@DEEP@` mark is replaced together with its quotes, so the brackets land as nested arrays and
  // not as a string; `@LONG@` and `@HUGE@` grow inside their quotes. Each replacement touches the
  // first occurrence only.
  return std::string(R"js((async () => {)js") + kWatchHelpers + std::string(R"js(
  if (!window.hvHostile) {
    window.hvHostile = (async () => {
      while ((await get('pause')) === null) await new Promise((r) => setTimeout(r, 100));
      const calls = )js") + calls.dump() + R"js(;
      const out = [];
      for (const [cmd, args] of calls) {
        const text = args.replace('"@DEEP@"', '['.repeat()js" + std::to_string(kDeep) + ") + ']'.repeat(" +
         std::to_string(kDeep) + R"js())
          .replace('@LONG@', 'x'.repeat()js" + std::to_string(kLong) + R"js())
          .replace('@HUGE@', 'x'.repeat()js" + std::to_string(kHuge) + R"js());
        try {
          out.push({ json: await hv.postMessage(cmd + '\n' + text) });
        } catch (e) {
          out.push({ error: String(e?.message ?? e) });
        }
      }
      return { out, after: await get('volume') };
    })().then((r) => { window.hvHostileDone = r; });
  }
  return window.hvHostileDone ?? null;
})())js";
}

}  // namespace

using ProgramHostile = ProgramOnScreen;

TEST_F(ProgramHostile, CallsPostedByAPageScriptAreRefusedAndChangeNothing) {
  const fs::path files = t.path() / "files";
  fs::create_directories(files);
  // Filled by position, so the order must follow the fields of `HostileTargets`.
  HostileTargets targets{files / "victim.txt", files / "ran", files / "ipc.sock", files / "written.wav",
                         files / "evil.so", t.path() / "user-root"};
  write_bytes(targets.victim, "precious");
  const fs::path users_film = targets.root / kUserTorrentFolder / "film.mkv";
  fs::create_directories(users_film.parent_path());
  write_bytes(users_film, "the user's film");
  const fs::path lib_src = files / "evil.c";
  // The constructor runs as soon as the library is loaded, without any function being called, so
  // loading alone leaves the canary file behind.
  write_bytes(lib_src, "#include <fcntl.h>\n__attribute__((constructor)) static void ran(void) { creat(\"" +
                           targets.canary.string() + "\", 0600); }\n");
  // Without a built library the canary check at the end would pass for nothing.
  ASSERT_EQ(std::system(("cc -shared -fPIC -o '" + targets.library.string() + "' '" + lib_src.string() + "'").c_str()), 0);

  const std::vector<HostileCall> table = hostile_calls(targets, "main");
  json calls = json::array();
  // Two strings in braces become a JSON array, the `[cmd, args]` pair the script takes apart;
  // `args` stays text, so malformed JSON can be posted too.
  for (const HostileCall& c : table) calls.push_back({c.command, c.args});
  // The update endpoint points at the loopback, which keeps update requests on this machine.
  auto [report, log, env] = program_files(t.path(), x.name(), {{"HV_TEST_WATCH", hostile_script(calls)},
                                                               {"HV_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json"}});
  const fs::path conf = t.path() / "home" / ".config" / "app.halvane" / "mpv.conf";

  Proc program_run({program().string()}, env, log);
  auto done = watch_until(report, [](const json& w) { return w.contains("out"); }, std::chrono::seconds(120));
  ASSERT_TRUE(done) << "the page's calls did not all come back: " << read_bytes(log);
  const json& out = (*done)["out"];
  // Equal sizes make the indexing below valid for both lists.
  ASSERT_EQ(out.size(), table.size()) << out.dump();
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].command + " " + table[i].args.substr(0, 160));
    ASSERT_TRUE(out[i].contains("error")) << out[i].dump().substr(0, 300);
    // Only the start is compared: an expected "not a file" accepts "not a file chosen in the save
    // dialog", while an answer shorter than the expected text fails.
    EXPECT_EQ(out[i]["error"].get<std::string>().substr(0, table[i].error.size()), table[i].error);
  }
  // The player survived the nesting and still answers.
  EXPECT_TRUE((*done)["after"].is_string()) << done->dump().substr(0, 300);

  EXPECT_EQ(read_bytes(targets.victim), "precious");
  EXPECT_EQ(read_bytes(users_film), "the user's film");
  // No download root was recorded.
  std::error_code ec;
  // The program is still running and may change the tree during the walk; with `ec` an error ends
  // the loop instead of throwing. An empty `.roots.json` is accepted.
  for (fs::recursive_directory_iterator it(t.path(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == ".roots.json") EXPECT_EQ(read_bytes(it->path()), "") << it->path();
  EXPECT_FALSE(fs::exists(targets.written));
  // The library's file name contains "evil", so a setting that points at it would show here.
  EXPECT_EQ(read_bytes(conf).find("evil"), std::string::npos);
  EXPECT_EQ(read_bytes(conf).find("profile-cond"), std::string::npos);
  // A program started detached would take a moment to leave its trace.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // About twenty looks, 50 ms apart, with the program still alive; the first trace ends the test.
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(fs::exists(targets.canary)) << "a program ran or a library loaded";
    ASSERT_FALSE(fs::exists(targets.socket)) << "a control socket opened";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
