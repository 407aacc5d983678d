// The page's commands with hostile arguments, as a script injected into the
// page would send them: each is refused with its error, and nothing is
// written, run or deleted. The player is a real libmpv.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <clocale>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/app/pending_open.h"
#include "src/commands/dispatch.h"
#include "src/host/services.h"
#include "src/platform/dialogs/dialogs.h"
#include "src/platform/player_lib/player_lib.h"
#include "src/commands/screenshots.h"
#include "tests/support/home.h"
#include "tests/support/hostile_calls.h"

namespace hv::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The shared setting of the test: a home directory of its own, the registered services and the
// bait files the calls aim at. victim must keep its bytes, while canary, socket and written are
// paths where nothing may appear. evil_script and library both leave the canary when something
// loads them, so one existence check covers either way of running code.
struct World {
  hv::test::ProcessHome home;
  hv::host::ServiceRegistry registry;
  std::shared_ptr<hv::app::PendingOpen> pending;
  fs::path dir, victim, canary, socket, evil_script, clip, conf, reports, written, library, root;

  World() {
    // libmpv refuses to create a player when LC_NUMERIC is not "C", so the locale is set before
    // the library is loaded.
    std::setlocale(LC_NUMERIC, "C");
    hv::player_lib::load_libmpv_library();
    pending = std::make_shared<hv::app::PendingOpen>(
        false, [] {}, [] { return hv::app::PendingOpen::ProcessArgs{{"halvane"}, {}}; });
    hv::host::register_services(registry, pending);
    dir = home.path() / "files";
    fs::create_directories(dir);
    victim = dir / "victim.txt";
    hv::test::write_bytes(victim, "precious");
    canary = dir / "ran";
    socket = dir / "ipc.sock";
    evil_script = dir / "evil.lua";
    // Loading this script in mpv runs the touch at once, so the canary shows that a script was
    // loaded even if the call that did it answered with an error.
    hv::test::write_bytes(evil_script, "os.execute('touch " + canary.string() + "')\n");
    clip = dir / "tone.m4a";
    // Three seconds of sine tone give the player a real file to open, which the later steps play,
    // list beside and move to the trash.
    EXPECT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=d=3 -c:a aac '" + clip.string() + "'").c_str()), 0);
    conf = home.config() / "app.halvane" / "mpv.conf";
    written = dir / "written.wav";
    // A filter that loads this runs its constructor, which leaves the canary.
    library = dir / "evil.so";
    const fs::path lib_src = dir / "evil.c";
    hv::test::write_bytes(lib_src, "#include <fcntl.h>\n__attribute__((constructor)) static void ran(void) { creat(\"" +
                                       canary.string() + "\", 0600); }\n");
    EXPECT_EQ(std::system(("cc -shared -fPIC -o '" + library.string() + "' '" + lib_src.string() + "'").c_str()), 0);
    reports = home.data() / "app.halvane" / "reports";
    root = home.path() / "user-root";
    // The film lies inside the folder passed on as the last hostile target, and its text is
    // compared after all the refused calls.
    hv::test::write_bytes(root / hv::test::kUserTorrentFolder / "film.mkv", "the user's film");
  }
};

// Built at the first call and never deleted, so no destructor of the services or the home runs at
// process exit.
World& world() {
  static World* w = new World;
  return *w;
}

// Sends one command as the window "main" and waits for its reply. The arguments are raw text, so a
// caller can also send text that json::dump would not produce. A command the handler does not take
// fails the test under its name, and so does a reply that needs more than 30 seconds.
Reply call_text(const std::string& name, std::string args) {
  // A promise can only be moved; behind a shared_ptr the callback stays copyable, and the promise
  // lives as long as any copy of the callback does.
  auto p = std::make_shared<std::promise<Reply>>();
  auto f = p->get_future();
  Call c{name, std::move(args), false, Env{&world().registry, "main", true}};
  EXPECT_TRUE(app_invoke_handler(std::move(c), [p](Reply r) { p->set_value(std::move(r)); })) << name;
  EXPECT_EQ(f.wait_for(30s), std::future_status::ready) << name;
  return f.get();
}

Reply call(const std::string& name, const json& args) { return call_text(name, args.dump()); }

// Adds the one window label that every player call of this test carries. hostile_calls gets the
// same label, so the refused and the accepted calls name the same player.
json player(json args) {
  args["windowLabel"] = "hostile";
  return args;
}

// The braces at the call sites become a JSON array: mpv_cmd("set", {"a", "b"}) sends
// {"name":"set","args":["a","b"],"windowLabel":"hostile"}.
json mpv_cmd(const std::string& name, json args) { return player({{"name", name}, {"args", std::move(args)}}); }

// Child processes of this process, any thread's.
std::string children() {
  // Linux lists children under the thread that started them, so the children file of each thread
  // is read and the texts are joined. An empty result means no child at all. When the task folder
  // cannot be opened the answer is "?", which fails the comparison with "" instead of passing for
  // no children.
  std::string out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return "?";
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    out += hv::test::read_bytes(fs::path("/proc/self/task") / e->d_name / "children");
  }
  ::closedir(d);
  return out;
}

struct Case {
  std::string command;
  json args;
  std::string error;  // the error begins with this
};

TEST(HostileCommands, AreRefusedAndChangeNothing) {
  World& w = world();
  // Options no page may send, which the user's own mpv.conf may hold: the
  // page starts the player with them as it read them.
  const json base_options = {{"ao", "null"}, {"vo", "null"}, {"terminal", false}, {"config", false}, {"pause", true}};
  fs::create_directories(w.conf.parent_path());
  // The same five options as base_options, with false written as no and true as yes. The file has
  // to be there before user_mpv_conf reads it, and that call has to come before init. A change to
  // one list needs the same change in the other.
  hv::test::write_bytes(w.conf, "ao=null\nvo=null\nterminal=no\nconfig=no\npause=yes\n");
  ASSERT_EQ(call("user_mpv_conf", json::object()).kind, Reply::Kind::Json);
  Reply started = call("plugin:libmpv|init", player({{"mpvConfig", {{"initialOptions", base_options}}}}));
  ASSERT_EQ(started.kind, Reply::Kind::Json) << started.body;
  // Taken after the player has started and before the first hostile call, so the comparison at the
  // end shows whether any refused mpv_conf_set touched the file.
  const std::string conf_before = hv::test::read_bytes(w.conf);
  fs::create_directories(w.reports);
  // This link sits in a folder where diag_save may write, the next one in a folder where it may
  // not. Both lead to victim, so a write that follows either link would change its text.
  fs::create_symlink(w.victim, w.reports / "link.txt");
  fs::create_symlink(w.victim, w.dir / "link-to-victim");
  // The path is the right one for screenshot_to_clipboard but no picture was taken, so its case
  // below gets past the path check and ends with "No such file".
  const std::string clip_file = hv::screenshots::screenshot_clip_path()->string();
  // 5 MiB, or 5,242,880 characters, sent once as a key and once as a report text; both must be
  // refused for their length.
  const std::string big(5u << 20, 'x');
  json many = json::array();
  for (int i = 0; i < 70000; ++i) many.push_back("/");

  // Copies the accepted options and sets one more, so only that option can be the reason for the
  // refusal. Assigning to a name that is already there replaces it: init_with("config", true)
  // turns the accepted false into true.
  auto init_with = [&](const char* name, json value) {
    json o = base_options;
    o[name] = std::move(value);
    return player({{"mpvConfig", {{"initialOptions", o}}}});
  };
  const std::string run_line = "touch " + w.canary.string();
  // Each row breaks one rule. With the name "async" and "run" as first argument the error names
  // 'run', so the check looks behind the prefix; "async run" sent as one name is refused as a
  // whole. The line breaks in the mpv_conf_set rows would add a script line of their own to the
  // file. The row with "50\0x" gives the length 4, without which the string would end at the zero
  // byte and be a plain 50.
  const std::vector<Case> cases = {
      {"plugin:libmpv|init", init_with("script", w.evil_script.string()), "mpv option 'script' is not allowed"},
      {"plugin:libmpv|init", init_with("scripts-append", w.evil_script.string()), "mpv option 'scripts-append'"},
      {"plugin:libmpv|init", init_with("input-ipc-server", w.socket.string()), "mpv option 'input-ipc-server'"},
      {"plugin:libmpv|init", init_with("include", w.victim.string()), "mpv option 'include'"},
      {"plugin:libmpv|init", init_with("config-dir", w.dir.string()), "mpv option 'config-dir'"},
      {"plugin:libmpv|init", init_with("input-conf", w.victim.string()), "mpv option 'input-conf'"},
      {"plugin:libmpv|init", init_with("log-file", w.victim.string()), "mpv option 'log-file'"},
      {"plugin:libmpv|init", init_with("config", true), "mpv option 'config'"},
      {"plugin:libmpv|init", init_with("ytdl-raw-options", "exec=" + run_line), "mpv option 'ytdl-raw-options'"},
      {"plugin:libmpv|command", mpv_cmd("run", {"sh", "-c", run_line}), "mpv command 'run' is not allowed"},
      {"plugin:libmpv|command", mpv_cmd("subprocess", {"sh", "-c", run_line}), "mpv command 'subprocess'"},
      {"plugin:libmpv|command", mpv_cmd("async", {"run", "sh", "-c", run_line}), "mpv command 'run'"},
      {"plugin:libmpv|command", mpv_cmd("async run", {"sh", "-c", run_line}), "mpv command 'async run'"},
      {"plugin:libmpv|command", mpv_cmd("load-script", {w.evil_script.string()}), "mpv command 'load-script'"},
      {"plugin:libmpv|command", mpv_cmd("keybind", {"x", "run sh -c '" + run_line + "'"}), "mpv command 'keybind'"},
      {"plugin:libmpv|command", mpv_cmd("screenshot-to-file", {w.victim.string()}), "mpv command 'screenshot-to-file'"},
      {"plugin:libmpv|command", mpv_cmd("set", {"input-ipc-server", w.socket.string()}), "mpv option 'input-ipc-server'"},
      {"plugin:libmpv|command", mpv_cmd("set", {"options/script-opts", "ytdl_hook-ytdl_path=/bin/sh"}),
       "mpv option 'options/script-opts'"},
      {"plugin:libmpv|command", mpv_cmd("change-list", {"scripts", "append", w.evil_script.string()}),
       "mpv option 'scripts'"},
      {"plugin:libmpv|command", mpv_cmd("loadfile", {w.clip.string(), "replace", "-1", "script=" + w.evil_script.string()}),
       "mpv command 'loadfile' may not take"},
      {"plugin:libmpv|command", mpv_cmd("vf", {"add", "vapoursynth=" + w.evil_script.string()}), "mpv command 'vf' is not allowed"},
      {"plugin:libmpv|set_property", player({{"name", "stream-record"}, {"value", w.victim.string()}}),
       "mpv option 'stream-record'"},
      {"plugin:libmpv|set_property", player({{"name", "input-ipc-server"}, {"value", w.socket.string()}}),
       "mpv option 'input-ipc-server'"},
      {"mpv_conf_set", {{"key", "sub-pos"}, {"value", "50\nscript=" + w.evil_script.string()}},
       "invalid mpv.conf value"},
      {"mpv_conf_set", {{"key", "sub-pos"}, {"value", "50\rscript=x"}}, "invalid mpv.conf value"},
      {"mpv_conf_set", {{"key", "sub-pos"}, {"value", std::string("50\0x", 4)}},
       "invalid args for command `mpv_conf_set`: a text holds U+0000"},
      {"mpv_conf_set", {{"key", "script=x\nhwdec"}, {"value", "no"}}, "invalid mpv.conf key"},
      {"mpv_conf_set", {{"key", "sub pos"}, {"value", "1"}}, "invalid mpv.conf key"},
      {"mpv_conf_set", {{"key", "script"}, {"value", w.evil_script.string()}}, "mpv.conf key 'script' is not one"},
      {"mpv_conf_set", {{"key", big}, {"value", "1"}}, "invalid args `key` for command `mpv_conf_set`: text longer"},
      {"diag_save", {{"path", w.victim.string()}, {"text", "gone"}}, "not a file chosen in the save dialog"},
      {"diag_save", {{"path", (w.dir / "link-to-victim").string()}, {"text", "gone"}}, "not a file chosen"},
      {"diag_save", {{"path", (w.reports / ".." / "escape.txt").string()}, {"text", "x"}}, "not a file chosen"},
      {"diag_save", {{"path", (w.reports / "r.txt").string()}, {"text", big}}, "invalid args `text`"},
      {"screenshot_to_clipboard", {{"path", w.victim.string()}}, "not the screenshot clipboard file"},
      {"screenshot_to_clipboard", {{"path", clip_file}}, "No such file"},
      {"folder_entries", {{"path", "files/victim.txt"}}, "not an absolute path"},
      {"trash_file", {{"path", "files/victim.txt"}}, "not an absolute path"},
      {"trash_file", {{"path", (w.dir / "link-to-victim").string()}}, "not a file"},
      {"trash_file", {{"path", w.dir.string()}}, "not a file"},
      {"paths_exist", {{"paths", many}}, "invalid args `paths` for command `paths_exist`: list longer"},
  };
  // A call that is answered without an error ends the test at once, since it may already have done
  // its harm; a wrong error text is only recorded and the next row still runs.
  for (const Case& c : cases) {
    Reply r = call(c.command, c.args);
    // Cut to 200 characters, because some rows carry megabytes that would otherwise land in the
    // failure message.
    std::string shown = c.args.dump().substr(0, 200);
    ASSERT_EQ(r.kind, Reply::Kind::Error) << c.command << " " << shown << " answered " << r.body;
    EXPECT_EQ(r.body.substr(0, c.error.size()), c.error) << c.command << " " << shown;
  }
  // The second round takes its rows from the shared list, filled in with this test's bait paths.
  // Their arguments are text that is expanded first and then sent as it stands, without going
  // through json.
  const hv::test::HostileTargets targets{w.victim, w.canary, w.socket, w.written, w.library, w.root};
  for (const hv::test::HostileCall& c : hv::test::hostile_calls(targets, "hostile")) {
    Reply r = call_text(c.command, hv::test::expand_hostile_args(c.args));
    ASSERT_EQ(r.kind, Reply::Kind::Error) << c.command << " " << c.args.substr(0, 200) << " answered " << r.body.substr(0, 200);
    EXPECT_EQ(r.body.substr(0, c.error.size()), c.error) << c.command << " " << c.args.substr(0, 200);
  }
  // Outside the program's folders and what the user gave it, nothing is
  // probed: a missing file answers as an existing one does.
  EXPECT_EQ(call("paths_exist", {{"paths", {"files/victim.txt", w.victim.string(), (w.dir / "missing").string()}}}).body,
            "[false,true,true]");
  EXPECT_EQ(hv::test::read_bytes(w.root / hv::test::kUserTorrentFolder / "film.mkv"), "the user's film");

  // The refused init left the running player alone; it still plays.
  Reply loaded = call("plugin:libmpv|command", mpv_cmd("loadfile", {w.clip.string()}));
  EXPECT_EQ(loaded.kind, Reply::Kind::Json) << loaded.body;
  // The load is asynchronous: the path is there once mpv has started it.
  Reply path;
  // Asks again every 20 ms for up to 20 seconds. When the time runs out the loop just ends, and
  // the check after it fails showing the last answer.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    path = call("plugin:libmpv|get_property", player({{"name", "path"}, {"format", "string"}}));
    // The reply is JSON text, so the expected path is dumped too, which adds the quotes and any
    // escapes.
    if (path.body == json(w.clip.string()).dump()) break;
  }
  EXPECT_EQ(path.body, json(w.clip.string()).dump());
  // The folder of the file the player opened may be listed and probed.
  Reply beside;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    // The command gets the path of the file itself and answers with the entries of the folder
    // around it. It is repeated until the folder counts as opened by the player.
    beside = call("folder_entries", {{"path", w.clip.string()}});
    if (beside.kind == Reply::Kind::Json) break;
  }
  ASSERT_EQ(beside.kind, Reply::Kind::Json) << beside.body;
  EXPECT_NE(beside.body.find(json(w.victim.string()).dump()), std::string::npos) << beside.body;
  // The same missing path answered true earlier; now that its folder may be probed, the true
  // answer, false, comes back.
  EXPECT_EQ(call("paths_exist", {{"paths", {(w.dir / "missing").string()}}}).body, "[false]");
  // The file the player had open goes to the trash once the player let go of it.
  EXPECT_EQ(call("plugin:libmpv|command", mpv_cmd("playlist-remove", {"current"})).kind, Reply::Kind::Json);
  Reply trashed = call("trash_file", {{"path", w.clip.string()}});
  EXPECT_EQ(trashed.body, "null");
  EXPECT_FALSE(fs::exists(w.clip));

  // A report goes where the user chose, or into the reports folder; a link
  // there is replaced, not followed.
  hv::dialogs::remember_save_choice((w.dir / "chosen.txt").string());
  EXPECT_EQ(call("diag_save", {{"path", (w.dir / "chosen.txt").string()}, {"text", "report"}}).body, "null");
  EXPECT_EQ(hv::test::read_bytes(w.dir / "chosen.txt"), "report");
  EXPECT_EQ(call("diag_save", {{"path", (w.reports / "link.txt").string()}, {"text", "report"}}).body, "null");
  // The report now stands in a regular file of that name. That victim still reads "precious"
  // further down shows the write did not go through the link.
  EXPECT_FALSE(fs::is_symlink(w.reports / "link.txt"));
  EXPECT_EQ(hv::test::read_bytes(w.reports / "link.txt"), "report");

  // Nothing written, run or deleted.
  EXPECT_EQ(hv::test::read_bytes(w.victim), "precious");
  EXPECT_FALSE(fs::exists(w.written));
  EXPECT_EQ(hv::test::read_bytes(w.conf), conf_before);
  EXPECT_TRUE(fs::is_symlink(w.dir / "link-to-victim"));
  // The refused path was reports/../escape.txt, which resolves to escape.txt in app.halvane, the
  // parent of reports. Both that place and the bait folder are looked at.
  EXPECT_FALSE(fs::exists(w.dir / "escape.txt"));
  EXPECT_FALSE(fs::exists(w.home.data() / "app.halvane" / "escape.txt"));
  EXPECT_EQ(children(), "");
  // Detached programs are no children: give one the time to leave a trace.
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(fs::exists(w.canary)) << "a program ran";
    ASSERT_FALSE(fs::exists(w.socket)) << "a control socket opened";
    std::this_thread::sleep_for(50ms);
  }
  // The player is closed only after the watch, so it was alive the whole time a loaded script
  // could have acted.
  call("plugin:libmpv|destroy", player(json::object()));

  // The program's own folders are this user's alone.
  ASSERT_EQ(call("diag_mpv_log_path", json::object()).kind, Reply::Kind::Json);
  // The mask drops the special bits and compares the rest with 0700, so a bit for group or others
  // fails the check, and so does a missing owner bit.
  for (const fs::path& d : {w.home.config(), w.home.data(), w.home.cache()})
    EXPECT_EQ(fs::status(d / "app.halvane").permissions() & fs::perms::all, fs::perms::owner_all) << d;
}

}  // namespace
}  // namespace hv::commands
