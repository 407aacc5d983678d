// The command table driven through the dispatcher: names and modes, argument
// reading and its failure texts for every command, the inline bodies and the
// forms of the result records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <mutex>
#include <condition_variable>

#include <nlohmann/json.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/meta/metainfo.h"
#include "src/path_grants/path_grants.h"
#include "src/app/pending_open.h"
#include "src/host/services.h"
#include "src/commands/dispatch.h"
#include "src/commands/player_bridge.h"
#include "src/commands/results.h"
#include "src/commands/runtime.h"
#include "base/app_dir/app_dir.h"
#include "src/thumbs/cache/thumb_cache.h"
#include "src/records/cast.h"
#include "src/records/catalog.h"
#include "src/records/listing.h"
#include "src/records/torrent.h"
#include "tests/support/home.h"
#include "tests/support/own_network.h"

namespace hv::commands {
namespace {

namespace fs = std::filesystem;

// Before any thread: the discovery, port-mapping and route commands below run
// for real, and must not depend on the network of the machine the test is on.
const bool in_own_network = hv::test::own_network();

// Every command name with its mode (s: sync, a: async).
constexpr const char* kNames =
    "airplay_control:a airplay_detect:a airplay_disconnect:a airplay_hls_prepare:a airplay_open:a "
    "airplay_replace:a airplay_routes:a airplay_select:a airplay_status:a announce_cached:a "
    "announce_fetch:a announce_first_start:s announce_media:a audio_durations:a "
    "audio_output_default:s audio_track_numbers:a cast_cache_size:s cast_clear_cache:s cast_connect:s "
    "cast_control:s cast_devices:s cast_diagnose:a cast_disconnect:s cast_discover_start:s "
    "cast_discover_stop:s cast_forget_prepared:s cast_hls_prepare:a cast_load:a cast_load_url:a "
    "cast_prepare:a cast_prepare_cached:s cast_prepare_cancel:s cast_prepare_tracks:a "
    "cast_serve_torrent:a cast_status:s catalog_config:a catalog_details:a catalog_find_update:a "
    "catalog_indexer_key:a catalog_indexer_key_set:a catalog_ready:a "
    "catalog_releases:a catalog_search:a catalog_torrent:a catalog_trending:a "
    "clear_thumb_cache:s clipboard_write_text:s container_titles:a cover_art:a crop_detect:a debug_log_set:s "
    "debug_log_state:s diag_collect:s diag_mpv_log_path:s diag_save:s discard_poster_frame:s "
    "dlna_connect:s dlna_control:a dlna_devices:s dlna_disconnect:a dlna_discover_start:s "
    "dlna_discover_stop:s dlna_load:a dlna_load_url:a dlna_status:s double_click_time:s "
    "external_track_dirs:a feed_read:a feed_torrent:a folder_entries:s forget_poster:s "
    "forget_thumbs:s forget_thumbs_under:s frame_step_probe:a hdr_status:s libmpv_load_error:s "
    "mpv_conf_set:s mpv_shader_cache_dir:s mpv_wid:s net_interfaces:a now_playing_set:a "
    "now_playing_start:s oembed_title:a open_file_ready:s paths_exist:s portable_state:s "
    "poster_capture:a poster_frame:a poster_frame_path:s poster_frame_ready:a poster_from_frame:a "
    "poster_saved:s primary_button_down:s prune_posters:s purge_link_posters:s release_hash:a "
    "screenshot_clip_path:s screenshot_dir:s screenshot_to_clipboard:s set_private_paths:s "
    "shell_handler_set:s shell_handler_state:s step_enter:a step_exit:a step_move:a step_prewarm:a "
    "subs_account:a subs_delete_file:s subs_download:a subs_key_file:s subs_login:a subs_logout:a subs_search:a "
    "subtitle_font_add:a subtitle_font_remove:s subtitle_fonts_dir:s subtitle_fonts_list:a "
    "take_fullscreen_request:s take_launch_magnet:s take_pending_files:s third_party_notices:s "
    "thumb_get:a thumb_start:s torrent_add:a torrent_buffered:a torrent_clear_cache:a torrent_dir:s "
    "torrent_forget:a torrent_forget_files:a torrent_list:a torrent_local_path:a "
    "torrent_offline_file:s torrent_port_status:a torrent_prefetch:a torrent_release:a "
    "torrent_relocate:a torrent_set_dir:s torrent_set_encryption:a torrent_set_port_forward:a "
    "torrent_proxy_secret:a torrent_proxy_secret_set:a torrent_set_proxy:a torrent_set_route:a torrent_set_seeding:a torrent_status:a trash_file:a "
    "update_check:a update_commit:a update_prepare:a user_mpv_conf:s webview_version:s "
    "window_buttons:a window_enter_fullscreen:a window_float_over_fullscreen:s window_frame_glide:a "
    "window_fullscreen_mask:a window_pinch_mode:s window_shape_lock:s window_video_fade:a "
    "ytdlp_install:a ytdlp_path:s ytdlp_status:a ytdlp_update:a zoom_pan:s test_outcome:s "
    "plugin:dialog|open:s plugin:dialog|save:s plugin:event|emit_to:s plugin:path|resolve_resource:s "
    "plugin:opener|open_url:s plugin:opener|reveal_item_in_dir:s plugin:app|version:s "
    "plugin:libmpv|command:s plugin:libmpv|destroy:s plugin:libmpv|get_property:s plugin:libmpv|init:s "
    "plugin:libmpv|set_property:s plugin:window|close:s plugin:window|current_monitor:s "
    "plugin:window|destroy:s plugin:window|hide:s plugin:window|inner_size:s plugin:window|is_fullscreen:s "
    "plugin:window|is_maximized:s plugin:window|minimize:s plugin:window|outer_position:s "
    "plugin:window|outer_size:s plugin:window|scale_factor:s plugin:window|set_always_on_top:s "
    "plugin:window|set_focus:s plugin:window|set_fullscreen:s plugin:window|set_min_size:s "
    "plugin:window|set_position:s plugin:window|set_progress_bar:s plugin:window|set_size:s "
    "plugin:window|set_title:s plugin:window|show:s plugin:window|start_dragging:s "
    "plugin:window|start_resize_dragging:s plugin:window|toggle_maximize:s "
    "default_apps_available:s open_default_apps:s plugin:deep-link|get_current:s plugin:deep-link|register:s ";

// The environment of the whole test process, set up once by home(). The variables have to be in
// place before a service or command reads them, so whatever needs them calls home() first. root is
// initialised from home, which is why home is declared before it.
struct Home {
  hv::test::ProcessHome home;
  const fs::path& root = home.path();
  Home() {
    ::setenv("PATH", "/nonexistent", 1);  // no yt-dlp found, no tool run
    ::setenv("HV_TORRENT_LOOPBACK", "1", 1);  // a session that looks for nobody outside
    ::setenv("HV_ROUTE_PROBE", "127.0.0.1", 1);
    for (const auto& [name, value] : hv::test::closed_outside_services()) home.set(name, value);
  }
};
// Built at the first call and kept until the process ends, so the tests share one folder and what
// one test leaves there is seen by those that run after it.
Home& home() {
  static Home h;
  return h;
}

// The registry the commands find their services in, filled as the program fills it. The
// PendingOpen here is given a callback that only counts in announced, and a command line with no
// file or link to open.
struct Services {
  hv::host::ServiceRegistry registry;
  std::shared_ptr<hv::app::PendingOpen> pending;
  int announced = 0;
  Services() {
    // First of all, so that the environment stands before any service is built.
    home();
    pending = std::make_shared<hv::app::PendingOpen>(
        false, [this] { ++announced; }, [] { return hv::app::PendingOpen::ProcessArgs{{"halvane"}, {}}; });
    hv::host::register_services(registry, pending);
  }
};

// Allocated once and never deleted, so no service is destroyed at exit while a runtime thread may
// still be using it.
Services& services() {
  static Services* s = new Services;
  return *s;
}

// handled is false when the dispatcher does not know the name; reply then means nothing.
struct Answer {
  bool handled = false;
  Reply reply;
};

// Sends one command through the dispatcher and waits up to 60 seconds for its answer, which may
// come on this thread or on one of the runtime. The future is taken before the promise moves into
// the shared pointer; the callback shares that pointer, so the promise lives as long as the
// callback does. For an unknown name the callback is not waited for.
Answer invoke(std::string name, std::string args, Env env) {
  std::promise<Reply> promise;
  auto future = promise.get_future();
  Call call{std::move(name), std::move(args), false, std::move(env)};
  auto p = std::make_shared<std::promise<Reply>>(std::move(promise));
  bool handled = app_invoke_handler(std::move(call), [p](Reply r) { p->set_value(std::move(r)); });
  if (!handled) return {};
  EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return {true, future.get()};
}

// The last value says that the calling web view is a window of its own. With false, commands that
// need the window are refused, as FrameworkParametersFailWithTheirOwnTexts checks.
Env env() { return Env{&services().registry, "main", true}; }

// For names that must exist: an unknown one fails the test here.
Reply call(std::string name, std::string args = "{}") {
  Answer a = invoke(std::move(name), std::move(args), env());
  EXPECT_TRUE(a.handled);
  return a.reply;
}

// An answer that is no error becomes a text equal to no expected message, so a comparison fails
// and prints what came instead.
std::string error_of(const Reply& r) { return r.kind == Reply::Kind::Error ? r.body : "(no error: " + r.body + ")"; }

// A value of the argument's type that reads.
std::string good_value(const ParamSpec& p) {
  // Keyed by the record name in the command table. at() throws for a name not listed, so a command
  // that takes a new kind of record needs an entry here.
  static const std::map<std::string_view, std::string> records = {
      {"CastDeviceInfo", R"({"id":"a","name":"TV","model":"m","ip":"127.0.0.1","port":8009,"video":null})"},
      {"DlnaDeviceInfo",
       R"({"id":"a","name":"TV","model":"m","ip":"127.0.0.1","control_url":"http://127.0.0.1/c","rendering_url":null,"mimes":[]})"},
      {"HlsPlan", R"({"audio":[],"subs":[],"hevcTag":false,"width":1,"height":1,"range":null,"hidden":false})"},
      {"NowPlaying",
       R"({"playing":true,"title":"t","duration":1,"position":0,"rate":1,"paused":false,"next":false,"previous":false,"artist":null,"album":null,"artwork":null})"},
      {"Route", R"({"kind":"auto"})"},
      {"SessionPrefs", R"({"seeding":false,"portForward":false,"encryption":"on","proxy":""})"},
      {"TrackSource", R"({"file":null,"index":0,"lang":null,"title":null})"},
      {"Anchor", R"({"x":0,"y":0,"w":1,"h":1})"},
      {"WindowSize", R"({"width":1,"height":1})"},
      {"WindowPosition", R"({"x":0,"y":0})"},
      {"TaskbarProgress", R"({"status":"normal","progress":5})"},
  };
  switch (p.type) {
    // Under the test's home: a body that makes the folder it is given stays inside.
    case ArgType::Text: return "\"" + (home().root / "nonexistent/x").string() + "\"";
    case ArgType::Bool: return "false";
    case ArgType::Number: return "0.5";
    // 1 fits every integer type, down to the 16-bit one.
    case ArgType::U64: case ArgType::I64: case ArgType::I32: case ArgType::U32: case ArgType::U16: return "1";
    case ArgType::TextList: return "[\"" + (home().root / "nonexistent/x").string() + "\"]";
    case ArgType::NumberList: return "[0.5]";
    case ArgType::Encryption: return "\"only\"";
    case ArgType::Record: return records.at(p.record);
    case ArgType::RecordList: return "[" + records.at(p.record) + "]";
    case ArgType::Any: return "{\"a\":1}";
    case ArgType::AnyList: return "[{\"a\":1}]";
  }
  // Reached only by a type the switch does not name.
  return "null";
}

// A value that does not read as the type; none for a free-form value.
std::string wrong_value(const ParamSpec& p) {
  // Each value is valid JSON, so it is the reading of the type that fails and not the parsing: -1
  // for the unsigned types, a fraction for the signed ones, a list where a record belongs.
  switch (p.type) {
    case ArgType::Text: case ArgType::Encryption: return "5";
    case ArgType::Bool: return "\"yes\"";
    case ArgType::Number: return "\"1\"";
    case ArgType::U64: case ArgType::U32: case ArgType::U16: return "-1";
    case ArgType::I64: case ArgType::I32: return "1.5";
    case ArgType::TextList: return "[1]";
    case ArgType::NumberList: return "[\"a\"]";
    case ArgType::Record: return "[]";
    case ArgType::RecordList: return "[5]";
    // Empty tells the caller to leave this case out.
    case ArgType::Any: return "";
    case ArgType::AnyList: return "5";
  }
  return "null";
}

// Builds the argument object from good values, with the one at wrong_at replaced. The index counts
// all parameters of the command, also those that do not come from JSON, so callers pass their
// position in c.params. The four keys in front have the names of parameters the framework fills,
// or of none at all: they must be ignored and not taken for arguments.
std::string payload(const CommandInfo& c, int wrong_at = -1, std::string_view wrong = {}) {
  std::string out = "{\"app\":1,\"state\":2,\"service\":3,\"extra\":4";
  for (int i = 0; i < int(c.params.size()); ++i) {
    const ParamSpec& p = c.params[i];
    if (p.kind != ParamKind::Json) continue;
    out += ",\"" + std::string(p.key) + "\":" + (i == wrong_at ? std::string(wrong) : good_value(p));
  }
  return out + "}";
}

// The start of every failure to read an argument. What follows it depends on the type, so some
// tests compare only this part.
std::string prefix(std::string_view key, std::string_view cmd) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: ";
}

// Tells a refusal before the body ran from an error of the body itself, by the text alone. Since
// the tests hand the commands made-up paths and devices, body errors are expected; only these
// three texts mean that the arguments or services were not obtained.
bool is_dispatch_failure(const Reply& r) {
  if (r.kind != Reply::Kind::Error) return false;
  return r.body.rfind("invalid args", 0) == 0 || r.body.rfind("state not managed", 0) == 0 ||
         r.body == "current webview is not a WebviewWindow";
}

TEST(CommandTable, HoldsExactlyTheNamesWithTheirModes) {
  std::map<std::string, char> expected;
  std::istringstream in(kNames);
  // The mode is cut from the end, the last two characters, because names may contain a colon
  // themselves: "plugin:dialog|open:s" is "plugin:dialog|open" with mode s.
  for (std::string tok; in >> tok;) expected[tok.substr(0, tok.size() - 2)] = tok.back();
  std::map<std::string, char> actual;
  for (const CommandInfo& c : command_list()) actual[std::string(c.name)] = c.mode == Mode::Sync ? 's' : 'a';
  // The two loops name each extra or missing command. The comparison of the maps after them adds
  // the modes.
  for (const auto& [name, mode] : actual) EXPECT_EQ(expected.count(name), 1u) << "unexpected " << name;
  for (const auto& [name, mode] : expected) EXPECT_EQ(actual.count(name), 1u) << "missing " << name;
  EXPECT_EQ(actual, expected);
}

// The names the page declares in its command list (ui/src/native/commands.ts):
// the keys at the first level of the COMMANDS object, bare or quoted.
std::set<std::string> page_declared_commands() {
  // Without the variable the result is empty, which the caller reports as a list not found.
  const char* root = std::getenv("HV_TEST_SOURCE_DIR");
  if (root == nullptr) return {};
  std::ifstream in(fs::path(root) / "ui/src/native/commands.ts");
  std::set<std::string> out;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!inside) {
      // The line that opens the object is not read for a key, and the first line that starts with
      // a closing brace ends the reading. The scan goes by layout and does not parse the language,
      // so it relies on two-space indentation and one key to a line.
      inside = line.rfind("export const COMMANDS = {", 0) == 0;
      continue;
    }
    if (line.rfind("}", 0) == 0) break;
    // Two spaces deep: a key of the object itself, not of a nested record.
    if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ' || line[2] == '/') continue;
    std::size_t start = 2, end;
    // A quoted key may hold colons, as the plugin names do, and so runs to the closing quote; a
    // bare one ends at its colon.
    if (line[2] == '\'') {
      start = 3;
      end = line.find('\'', start);
    } else {
      end = line.find(':', start);
    }
    if (end == std::string::npos || end == start) continue;
    out.insert(line.substr(start, end - start));
  }
  return out;
}

// Every native command is either declared for the page, which calls it, or
// kept for a caller named here, with the reason.
TEST(CommandTable, EveryCommandIsDeclaredForThePageOrKeptForAnotherCaller) {
  // The second text is the reason the name is kept. It is printed when the entry goes stale, and
  // it may not be empty.
  const std::map<std::string, std::string> kept = {
      {"airplay_control", "the page's AirPlay menu, built only on macOS"},
      {"airplay_detect", "the page's AirPlay menu, built only on macOS"},
      {"airplay_disconnect", "the page's AirPlay menu, built only on macOS"},
      {"airplay_hls_prepare", "the page's AirPlay menu, built only on macOS"},
      {"airplay_open", "the page's AirPlay menu, built only on macOS"},
      {"airplay_replace", "the page's AirPlay menu, built only on macOS"},
      {"airplay_routes", "the page's AirPlay menu, built only on macOS"},
      {"airplay_select", "the page's AirPlay menu, built only on macOS"},
      {"airplay_status", "the page's AirPlay menu, built only on macOS"},
      {"now_playing_set", "the page's macOS branch reports what plays to the system"},
      {"now_playing_start", "the page's macOS branch reports what plays to the system"},
      {"window_buttons", "the page's macOS branch: the window's own buttons"},
      {"window_enter_fullscreen", "the page's macOS branch: the system's fullscreen"},
      {"window_float_over_fullscreen", "the page's macOS branch: the mini player over fullscreen apps"},
      {"window_fullscreen_mask", "the page's macOS branch: the fullscreen mask"},
      {"window_pinch_mode", "the page's macOS branch: trackpad pinch"},
      {"window_video_fade", "the page's macOS branch: the picture's fade"},
      {"step_enter", "the frame-step session: the page's own step mode, behind its switch, and the benchmark"},
      {"step_exit", "the frame-step session: the page's own step mode, behind its switch, and the benchmark"},
      {"step_move", "the frame-step session: the page's own step mode, behind its switch, and the benchmark"},
      {"step_prewarm", "the frame-step session: the page's own step mode, behind its switch, and the benchmark"},
      {"ytdlp_path", "the command table's own yt-dlp lookup; the page asks ytdlp_status, which searches the same"},
  };
  const std::set<std::string> declared = page_declared_commands();
  // Stops here when the list could not be read; otherwise nearly every command would be reported
  // as undeclared.
  ASSERT_GT(declared.size(), 100u) << "the page's command list was not found or not read";
  std::set<std::string> native;
  for (const CommandInfo& c : command_list()) native.insert(std::string(c.name));
  // Exactly one of the two: 0 means that nobody is known to call the command, 2 that its entry in
  // kept is out of date.
  for (const std::string& name : native)
    EXPECT_TRUE(declared.count(name) + kept.count(name) == 1)
        << name << (declared.count(name) ? " is declared for the page and also kept for another caller"
                                         : " is neither declared for the page nor kept for another caller");
  // The other direction: an entry in kept whose command is gone has to go too.
  for (const auto& [name, why] : kept) {
    EXPECT_TRUE(native.count(name)) << name << " is kept (" << why << ") but is no command";
    EXPECT_FALSE(why.empty()) << name;
  }
}

TEST(CommandTable, EveryCommandReadsGoodArgumentsAndReachesItsBody) {
  // The commands really run here, discovery and port mapping among them, so without a separate
  // network the test stops before the first one.
  ASSERT_TRUE(in_own_network) << "needs a network namespace of its own (run as root)";
  // All calls at once: the asynchronous ones run side by side.
  std::vector<std::pair<std::string, std::future<Reply>>> waiting;
  for (const CommandInfo& c : command_list()) {
    // The callback may run on another thread, long after this turn of the loop, so it shares
    // ownership of the promise.
    auto p = std::make_shared<std::promise<Reply>>();
    waiting.emplace_back(std::string(c.name), p->get_future());
    ASSERT_TRUE(app_invoke_handler(Call{std::string(c.name), payload(c), false, env()},
                                   [p](Reply r) { p->set_value(std::move(r)); }));
  }
  // One deadline for all, and every command still unanswered at it named.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::string unanswered;
  // wait_until with one common deadline makes 90 seconds the limit for all of them together, not
  // for each.
  for (auto& [name, f] : waiting)
    if (f.wait_until(deadline) != std::future_status::ready) unanswered += " " + name;
  // Must stop the test before the loop below, where get() would block on a command that never
  // answers.
  ASSERT_EQ(unanswered, "") << "no answer from:" << unanswered;
  for (auto& [name, f] : waiting) {
    Reply r = f.get();
    // An error from the body is fine, since the paths and devices are invented. Only a failure to
    // read the arguments or find a service counts.
    EXPECT_FALSE(is_dispatch_failure(r)) << name << ": " << r.body;
  }
}

TEST(CommandTable, FailuresOfArgumentReadingNameTheFirstFailingParameter) {
  for (const CommandInfo& c : command_list()) {
    SCOPED_TRACE(std::string(c.name));
    // Two different firsts: an empty object is refused at the first required key, a bytes payload
    // at the first key of any kind.
    const ParamSpec* first_json = nullptr;
    const ParamSpec* first_required = nullptr;
    for (const ParamSpec& p : c.params) {
      if (p.kind != ParamKind::Json) continue;
      if (!first_json) first_json = &p;
      if (!first_required && !p.optional) first_required = &p;
    }
    std::string cmd(c.name);
    // Nothing given: the first required key is missing, even when later ones are too.
    Reply empty = call(cmd, "{}");
    if (first_required) {
      std::string key(first_required->key);
      EXPECT_EQ(error_of(empty), prefix(key, cmd) + "command " + cmd + " missing required key " + key);
    } else {
      EXPECT_FALSE(is_dispatch_failure(empty)) << empty.body;
    }
    // Raw bytes instead of an object.
    {
      // The third field marks the body as raw bytes.
      Call raw{cmd, "", true, env()};
      std::promise<Reply> pr;
      auto f = pr.get_future();
      auto sp = std::make_shared<std::promise<Reply>>(std::move(pr));
      ASSERT_TRUE(app_invoke_handler(raw, [sp](Reply r) { sp->set_value(std::move(r)); }));
      Reply r = f.get();
      // Optional parameters fail here too: with bytes there is no object in which a key could be
      // absent. A command that takes nothing from JSON does not look at the payload and runs.
      if (first_json) {
        std::string key(first_json->key);
        EXPECT_EQ(error_of(r), prefix(key, cmd) + "command " + cmd + " expected a value for key " + key +
                                   " but the IPC call used a bytes payload");
      } else {
        EXPECT_FALSE(is_dispatch_failure(r)) << r.body;
      }
    }
    // Each argument of the wrong type, and null.
    for (int i = 0; i < int(c.params.size()); ++i) {
      const ParamSpec& p = c.params[i];
      if (p.kind != ParamKind::Json) continue;
      // The other arguments are good, so the failure must name this one. Only the start of the
      // text is compared, as the rest describes the mismatch of each type.
      if (std::string bad = wrong_value(p); !bad.empty()) {
        Reply wrong = call(cmd, payload(c, i, bad));
        EXPECT_EQ(error_of(wrong).rfind(prefix(p.key, cmd), 0), 0u) << wrong.body;
      }
      // null counts as left out for an optional argument and is an error for a required one.
      Reply null = call(cmd, payload(c, i, "null"));
      if (p.optional)
        EXPECT_FALSE(is_dispatch_failure(null)) << null.body;
      else
        EXPECT_EQ(error_of(null).rfind(prefix(p.key, cmd), 0), 0u) << null.body;
    }
  }
}

// The wording tells two failures apart: "invalid value" is a number of the right kind outside the
// range, "invalid type" another kind of JSON value. 2147483648 is one more than an i32 holds, so
// it is the first; 1.5 for a u64 is the second.
TEST(CommandTable, ReaderDescriptionsOfRangeAndTypeMismatches) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  } cases[] = {
      {"step_move", R"({"delta":2147483648})",
       "invalid args `delta` for command `step_move`: invalid value: integer `2147483648`, expected i32"},
      {"window_shape_lock", R"({"width":-1,"height":1})",
       "invalid args `width` for command `window_shape_lock`: invalid value: integer `-1`, expected u32"},
      {"torrent_status", R"({"infoHash":"x","index":1.5})",
       "invalid args `index` for command `torrent_status`: invalid type: floating point `1.5`, expected u64"},
      {"cast_connect", R"({"device":5})",
       "invalid args `device` for command `cast_connect`: invalid type: integer `5`, expected struct CastDeviceInfo"},
      {"airplay_open", R"({"path":"p","position":0,"hidden":false,"anchor":"a"})",
       "invalid args `anchor` for command `airplay_open`: invalid type: string \"a\", expected struct Anchor"},
      {"torrent_set_encryption", R"({"mode":"sometimes"})",
       "invalid args `mode` for command `torrent_set_encryption`: unknown variant `sometimes`, expected one of `off`, `on`, `only`"},
      {"folder_entries", "{}", "invalid args `path` for command `folder_entries`: command folder_entries missing required key path"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(call(c.name, c.args)), c.error) << c.name;
}

TEST(CommandTable, FrameworkParametersFailWithTheirOwnTexts) {
  // A registry with nothing in it: a command that needs a service must say which field it lacked,
  // and not crash.
  hv::host::ServiceRegistry empty;
  Env bare{&empty, "main", true};
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"take_pending_files", "state not managed for field `state` on command `take_pending_files`. You must call `.manage()` before using this command"},
      {"cast_serve_torrent", "invalid args `infoHash` for command `cast_serve_torrent`: command cast_serve_torrent missing required key infoHash"},
      {"dlna_status", "state not managed for field `service` on command `dlna_status`. You must call `.manage()` before using this command"},
  };
  // cast_serve_torrent complains about infoHash although its service is missing as well, because
  // parameters are obtained in their declared order and the first failure ends the reading.
  for (const Case& c : cases) EXPECT_EQ(error_of(invoke(c.name, "{}", bare).reply), c.error) << c.name;

  // With the first service of dlna_status present, the failure moves on to the next one,
  // castService.
  hv::host::ServiceRegistry only_dlna;
  only_dlna.manage(std::make_shared<hv::host::DlnaService>());
  EXPECT_EQ(error_of(invoke("dlna_status", "{}", Env{&only_dlna, "main", true}).reply),
            "state not managed for field `castService` on command `dlna_status`. You must call `.manage()` before using this command");

  // The web-view window is obtained before `on` is read.
  Env two_views{&services().registry, "main", false};
  EXPECT_EQ(error_of(invoke("window_float_over_fullscreen", "{}", two_views).reply),
            "current webview is not a WebviewWindow");
  // The same refusal for a command that has no JSON argument at all.
  EXPECT_EQ(error_of(invoke("mpv_wid", "{}", two_views).reply), "current webview is not a WebviewWindow");
}

// Changes every name slightly, in case, with a space on either side, by one letter more or less,
// and cut to three characters, and expects that the dispatcher takes none of them.
TEST(CommandTable, NamesMatchOnlyExactly) {
  std::set<std::string> names;
  for (const CommandInfo& c : command_list()) names.insert(std::string(c.name));
  for (const std::string& n : names) {
    std::string upper = n;
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& variant : {upper, n + " ", " " + n, n + "x", n.substr(0, n.size() - 1), n.substr(0, 3)}) {
      // A variant may happen to be another command's real name, and calling it would run that
      // command.
      if (names.count(variant)) continue;
      EXPECT_FALSE(invoke(variant, "{}", env()).handled) << variant;
    }
  }
  // The text repeats the name as it was asked for, in its own case.
  EXPECT_EQ(not_found_text("MPV_WID"), "Command MPV_WID not found");
}

TEST(CommandTable, AsynchronousCommandWithMissingArgumentsIsStillHandled) {
  // The callback may refer to p directly, because f.get() below does not let the function end
  // before the answer is in.
  std::promise<Reply> p;
  auto f = p.get_future();
  // The return value says only that the name is known. A failure to read the arguments comes
  // through the callback, as for a synchronous command.
  EXPECT_TRUE(app_invoke_handler(Call{"frame_step_probe", "{}", false, env()}, [&p](Reply r) { p.set_value(std::move(r)); }));
  EXPECT_EQ(error_of(f.get()), "invalid args `path` for command `frame_step_probe`: command frame_step_probe missing required key path");
}

// Holds every runtime thread until released, so that work posted meanwhile
// cannot start. The held jobs share the state: they may still be waking
// when the hold is gone.
struct RuntimeHold {
  // Has to equal the size of the runtime's pool. With fewer jobs a thread would stay free and run
  // the work under test; with more, the constructor would wait forever for jobs that find no
  // thread.
  static constexpr int kThreads = hv::commands::kRuntimeThreads;
  // Guarded by m throughout. started lets the constructor know that the threads are taken,
  // released lets the jobs go.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    bool released = false;
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  // Returns only once every job sits on a thread of its own, so work posted afterwards has to
  // queue. It must not run on a runtime thread itself: that thread could not take its job, and the
  // wait would not end.
  RuntimeHold() {
    for (int i = 0; i < kThreads; ++i)
      boost::asio::post(runtime(), [st = st] {
        std::unique_lock lock(st->m);
        ++st->started;
        st->cv.notify_all();
        // The predicate guards against spurious wake-ups, and against a release that comes before
        // the job waits.
        st->cv.wait(lock, [&] { return st->released; });
      });
    std::unique_lock lock(st->m);
    st->cv.wait(lock, [&] { return st->started == kThreads; });
  }
  // May be called more than once: the tests call it, and the destructor calls it again.
  void release() {
    std::lock_guard lock(st->m);
    st->released = true;
    st->cv.notify_all();
  }
  // Also frees the threads when an assertion leaves the test early; a held pool would block all
  // later asynchronous commands.
  ~RuntimeHold() { release(); }
};

TEST(DeferredAnswers, CacheFileWorkLeavesTheCallingThreadAtOnce) {
  // Before app_dir, which must find the test's own cache folder and not the user's.
  home();
  auto cache = hv::app_dir::app_dir(hv::app_dir::Kind::cache);
  ASSERT_TRUE(cache.path) << cache.error;
  hv::thumbs::CacheDirs dirs{cache.path, {}};
  auto thumbs = dirs.thumbs_dir();
  auto posters = dirs.posters_dir();
  ASSERT_TRUE(thumbs && posters);
  fs::create_directories(*thumbs);
  fs::create_directories(*posters);
  // The names a and b mean nothing here. The path of the film is written inside each file, and
  // that is what forget_thumbs_under has to go by to tell /films from /music.
  const fs::path under = *thumbs / "a.ktb", other = *thumbs / "b.ktb";
  std::ofstream(under, std::ios::binary) << hv::thumbs::encode_thumb_cache("/films/a.mkv", 1.0, {});
  std::ofstream(other, std::ios::binary) << hv::thumbs::encode_thumb_cache("/music/b.mkv", 1.0, {});
  // The thumbnails of a file that exists, named by its path, size and time.
  const fs::path clip = *cache.path / "clip.mkv";
  std::ofstream(clip) << "not a video";
  auto clip_thumbs = hv::thumbs::thumb_cache_file_path(dirs, clip.string());
  ASSERT_TRUE(clip_thumbs);
  std::ofstream(*clip_thumbs, std::ios::binary) << hv::thumbs::encode_thumb_cache(clip.string(), 1.0, {});
  // Writes a poster under the file name the cache derives from its id, with a text in place of the
  // picture so that the answer can be compared.
  auto poster = [&](const std::string& id) {
    auto f = hv::thumbs::poster_file_path(dirs, id);
    EXPECT_TRUE(f);
    std::ofstream(*f, std::ios::binary) << hv::thumbs::encode_poster_blob(id, "JPEG of " + id);
    return *f;
  };
  // Two posters of local files and one of a link, so that purge_link_posters and prune_posters
  // each have one to remove and one to leave.
  const fs::path film = poster("/films/a.mkv"), song = poster("/music/c.mkv"), link = poster("https://v.example/w");

  using K = Reply::Kind;
  struct Case {
    const char* name;
    std::string args;
    K kind;
    std::string body;
    // gone must exist before the work runs and be missing after it; kept must still be there.
    std::vector<fs::path> gone, kept;
  } cases[] = {
      {"poster_saved", R"({"id":"/films/a.mkv"})", K::Bytes, std::string(8, '\0') + "JPEG of /films/a.mkv", {}, {film}},
      {"purge_link_posters", "{}", K::Json, "1", {link}, {film, song}},
      {"prune_posters", R"({"keep":["/films/a.mkv"]})", K::Json, "1", {song}, {film}},
      {"forget_poster", R"({"id":"/films/a.mkv"})", K::Json, "null", {film}, {}},
      {"forget_thumbs", nlohmann::json{{"path", clip.string()}}.dump(), K::Json, "null", {*clip_thumbs}, {under, other}},
      {"forget_thumbs_under", R"({"folder":"/films"})", K::Json, "1", {under}, {other}},
      {"clear_thumb_cache", "{}", K::Json, "null", {other}, {}},
  };
  // The cases share the files and run in the order written, each finding what the earlier ones
  // left. purge_link_posters takes the link, so prune_posters finds only the song to remove and
  // answers 1; clear_thumb_cache comes last, when b.ktb is still there.
  for (const Case& c : cases) {
    // A new hold for each case, taken before the call, so that the work cannot slip in between the
    // call and the checks.
    RuntimeHold hold;
    auto caller = std::this_thread::get_id();
    std::promise<std::pair<Reply, std::thread::id>> p;
    auto f = p.get_future();
    ASSERT_TRUE(app_invoke_handler(Call{c.name, c.args, false, env()}, [&p](Reply r) {
      // Hands over the answer together with the thread it came on, which is compared with the
      // caller below.
      p.set_value({std::move(r), std::this_thread::get_id()});
    }));
    // The runtime is held, so the work has not run, and yet the call
    // returned: the caller's loop goes on and answers other commands.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << c.name;
    for (const auto& file : c.gone) EXPECT_TRUE(fs::exists(file)) << c.name;
    // A synchronous command is answered on this thread even while no runtime thread is free.
    EXPECT_EQ(call("paths_exist", R"({"paths":["/"]})").body, "[true]");
    hold.release();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.name;
    auto [reply, thread] = f.get();
    EXPECT_EQ(reply.kind, c.kind) << c.name << ": " << reply.body;
    EXPECT_EQ(reply.body, c.body) << c.name;
    // later marks an answer that is still to come; the one delivered must no longer carry it.
    EXPECT_FALSE(reply.later);
    EXPECT_NE(thread, caller) << c.name;
    for (const auto& file : c.gone) EXPECT_FALSE(fs::exists(file)) << c.name;
    for (const auto& file : c.kept) EXPECT_TRUE(fs::exists(file)) << c.name;
  }
  // Argument failures still answer at once, on the calling thread.
  bool answered = false;
  ASSERT_TRUE(app_invoke_handler(Call{"forget_thumbs_under", "{}", false, env()}, [&](Reply r) {
    answered = true;
    EXPECT_EQ(error_of(r), "invalid args `folder` for command `forget_thumbs_under`: command forget_thumbs_under missing required key folder");
  }));
  // Checked without waiting: the callback has to have run before app_invoke_handler returned.
  EXPECT_TRUE(answered);
  // Run here, the deferred work is done before the answer.
  Reply here;
  // The folder "/" covers every path, yet the count is 0, because clear_thumb_cache above has
  // emptied the cache.
  ASSERT_TRUE(run_command_here(Call{"forget_thumbs_under", R"({"folder":"/"})", false, env()}, here));
  EXPECT_EQ(here.body, "0");
  EXPECT_FALSE(here.later);
}

// The bridge's side of zoom_pan, refusing one property.
struct RefusingBridge : PlayerProperties {
  std::vector<std::string> set;
  // Returns the error text, or nothing when the property was set. Accepted values are written down
  // with their window, in the order they arrive, and the refused one is not.
  std::optional<std::string> set_property(std::string_view window, std::string_view name,
                                          const std::string& value) override {
    if (name == "video-pan-x") return std::string("property unavailable");
    set.push_back(std::string(window) + " " + std::string(name) + "=" + value);
    return std::nullopt;
  }
};

TEST(InlineCommands, AnswerWhatThisSystemHas) {
  struct Case {
    const char* name;
    const char* args;
    const char* json;
  } cases[] = {
      {"mpv_wid", "{}", "null"},
      {"hdr_status", "{}", R"({"supported":false,"enabled":false})"},
      // Outside the program's folders and the user's nothing is probed:
      // a missing file answers as an existing one does.
      {"paths_exist", R"({"paths":["","/","/nonexistent"]})", "[false,true,true]"},
      {"paths_exist", R"({"paths":[]})", "[]"},
      {"window_float_over_fullscreen", R"({"on":true})", "null"},
      {"take_fullscreen_request", "{}", "false"},
      {"take_pending_files", "{}", "[]"},
      {"airplay_routes", "{}", "false"},
      {"airplay_detect", R"({"on":true})", "null"},
      {"airplay_status", "{}",
       R"({"state":"idle","error":null,"time":0.0,"duration":0.0,"volume":0.0,"muted":false,"volume_known":false,"volume_fixed":false,"fetches":0,"device":null,"peer":null,"model":null})"},
      {"now_playing_start", "{}", "null"},
  };
  // The whole JSON text is compared, so the order of members and forms such as 0.0 count as well.
  for (const Case& c : cases) {
    Reply r = call(c.name, c.args);
    EXPECT_EQ(r.kind, Reply::Kind::Json) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.json) << c.name;
  }
  for (const char* name : {"airplay_control", "airplay_select"}) {
    // Arguments that read correctly, so that the refusal comes from the body and not from the
    // reader.
    std::string args = std::string(name) == "airplay_control" ? R"({"action":"play"})" : R"({"audio":1,"sub":-1})";
    EXPECT_EQ(error_of(call(name, args)), "AirPlay is macOS only");
  }
  // No display in this test: the page's own default applies.
  EXPECT_EQ(call("double_click_time").body, "0");
  EXPECT_EQ(call("primary_button_down").body, "false");
}

TEST(InlineCommands, ZoomPanStopsAtTheBridgesFirstRefusal) {
  // No player for the window yet: the bridge's own message.
  Reply none = call("zoom_pan", R"({"z":1,"x":0,"y":0})");
  EXPECT_EQ(none.kind, Reply::Kind::Error);
  EXPECT_FALSE(is_dispatch_failure(none)) << none.body;
  hv::host::ServiceRegistry reg;
  auto bridge = std::make_shared<RefusingBridge>();
  reg.manage<PlayerProperties>(bridge);
  Reply r = invoke("zoom_pan", R"({"z":1.25,"x":0.5,"y":-0.5})", Env{&reg, "main", true}).reply;
  EXPECT_EQ(error_of(r), "property unavailable");
  // The zoom is set before the pan. The refusal of video-pan-x ends the command, so the vertical
  // pan is never tried, and the zoom already set is not taken back.
  EXPECT_EQ(bridge->set, std::vector<std::string>{"main video-zoom=1.25"});
}

TEST(InlineCommands, OpenFileReadyAnnouncesOnlyWhatWaits) {
  auto* pending = services().pending.get();
  // The counter is shared by all tests of the process and may have moved already, so only
  // differences are compared.
  int before = services().announced;
  EXPECT_EQ(call("open_file_ready").body, "null");
  EXPECT_EQ(services().announced, before);
  pending->append_pending_files({"/v/a.mkv"});
  int after_append = services().announced;  // a second launch announces once the page is ready
  // Each call announces again while a file waits: being ready does not use the file up, so two
  // calls add 2.
  call("open_file_ready");
  call("open_file_ready");
  EXPECT_EQ(services().announced, after_append + 2);
  EXPECT_EQ(call("take_pending_files").body, R"(["/v/a.mkv"])");
}

TEST(InlineCommands, SubtitleFontRemoveStaysInsideTheFontFolder) {
  Reply dir = call("subtitle_fonts_dir");
  ASSERT_EQ(dir.kind, Reply::Kind::Json) << dir.body;
  // Cuts the quotes off the JSON text. That is enough only because the path holds nothing that
  // JSON would escape.
  fs::path fonts = dir.body.substr(1, dir.body.size() - 2);
  // A folder with a font's ending, a file outside and a link that leads to it: names that look
  // right but are not font files of this folder.
  fs::create_directories(fonts / "folder.ttf");
  std::ofstream(fonts / "a.ttf") << "font";
  std::ofstream(fonts.parent_path() / "outside.ttf") << "font";
  fs::create_symlink(fonts.parent_path() / "outside.ttf", fonts / "link.ttf");
  struct Case {
    const char* name;
    const char* error;  // null: removed
  } cases[] = {
      {"folder.ttf", "font does not exist"}, {"link.ttf", "font does not exist"},
      {"missing.ttf", "font does not exist"}, {"../outside.ttf", "invalid font name"},
      {"a.txt", "invalid font name"},         {"", "invalid font name"},
      {"a.ttf", nullptr},
  };
  // Two kinds of refusal: a name with a path in it, without a font's ending or empty is invalid
  // before the disk is asked, while a folder, a link or a missing file counts as not existing. The
  // last case is the one that removes something.
  for (const Case& c : cases) {
    Reply r = call("subtitle_font_remove", std::string(R"({"name":")") + c.name + "\"}");
    if (c.error)
      EXPECT_EQ(error_of(r), c.error) << c.name;
    else
      EXPECT_EQ(r.body, "null") << c.name;
  }
  EXPECT_FALSE(fs::exists(fonts / "a.ttf"));
  EXPECT_TRUE(fs::exists(fonts / "folder.ttf"));
  // The file outside survives both attempts, the one by path and the one through the link.
  EXPECT_TRUE(fs::exists(fonts.parent_path() / "outside.ttf"));
}

TEST(ResultRecords, MembersInTheirOrderWithNullsWritten) {
  using namespace hv::records;
  // Ten values are given; the two members after them, banned_peers and error_kind, take their
  // defaults and are written as 0 and null. JSON has no NaN, so down_bps becomes null.
  TorrentStatus st{"live", std::nullopt, 3, 7, NAN, 1.5, 10, 20, 30, 40};
  TorrentAdded added{"ab", std::nullopt, {}, {"udp://t"}};
  TorrentAdded with_file{"ab", "n", {TorrentFileEntry{0, "a/b.mkv", 5, "http://127.0.0.1:1/t/ab/0/b.mkv"}}, {}};
  TorrentFolderEntry folder{"f", "/d/f", std::nullopt, 9, std::nullopt};
  YtdlpStatus yt{std::filesystem::path("/bin/yt-dlp"), false, std::nullopt};
  CastDeviceInfo dev{"id", "TV", "m", "10.0.0.2", 8009, std::nullopt};
  RendererStatus rs;
  // An infinite number is written as null, like NaN, and not as a text no parser takes.
  rs.volume = INFINITY;
  struct Case {
    std::string text, expected;
  } cases[] = {
      {hv::json::to_json_text(HdrStatus{true, false}), R"({"supported":true,"enabled":false})"},
      {hv::json::to_json_text(AudioOutput{"sink", "Speakers"}), R"({"id":"sink","name":"Speakers"})"},
      {hv::json::to_json_text(LocalFile{"/d/a.mkv", true}), R"({"path":"/d/a.mkv","complete":true})"},
      {hv::json::to_json_text(MpvConfFile{"/c/mpv.conf", {{"vo", "gpu"}, {"hwdec", "auto"}}}),
       R"({"path":"/c/mpv.conf","options":[["vo","gpu"],["hwdec","auto"]]})"},
      {hv::json::to_json_text(TorrentDir{"/d", true}), R"(["/d",true])"},
      {hv::json::to_json_text(added), R"({"info_hash":"ab","name":null,"files":[],"trackers":["udp://t"]})"},
      {hv::json::to_json_text(with_file),
       R"({"info_hash":"ab","name":"n","files":[{"index":0,"path":"a/b.mkv","size":5,"url":"http://127.0.0.1:1/t/ab/0/b.mkv"}],"trackers":[]})"},
      {hv::json::to_json_text(st),
       R"({"state":"live","error":null,"peers":3,"peers_seen":7,"down_bps":null,"up_bps":1.5,"file_done":10,"file_size":20,"total_done":30,"total_size":40,"banned_peers":0,"error_kind":null})"},
      {hv::json::to_json_text(folder), R"({"folder":"f","path":"/d/f","info_hash":null,"size":9,"name":null})"},
      {hv::json::to_json_text(yt), R"({"path":"/bin/yt-dlp","managed":false,"version":null})"},
      {hv::json::to_json_text(SubtitleFont{"a.ttf", {"A", "A Bold"}}), R"({"name":"a.ttf","families":["A","A Bold"]})"},
      {hv::json::to_json_text(dev), R"({"id":"id","name":"TV","model":"m","ip":"10.0.0.2","port":8009,"video":null})"},
      {hv::json::to_json_text(rs),
       R"({"state":"idle","error":null,"time":0.0,"duration":0.0,"volume":null,"muted":false,"volume_known":false,"volume_fixed":false,"fetches":0,"device":null})"},
  };
  // Compared as text and not as parsed JSON, so a member moved to another place fails too.
  // TorrentDir is written as a plain pair, without member names.
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(ResultRecords, YtdlpStatusWithoutTheToolAndRawBytesAnswers) {
  // Home points PATH at a folder that does not exist, so no tool is found.
  EXPECT_EQ(call("ytdlp_status").body, R"({"path":null,"managed":false,"version":null})");
  EXPECT_EQ(call("ytdlp_path").body, "null");
  // A tool that is found is not run to ask its version.
  {
    const fs::path bin = home().root / "bin";
    fs::create_directories(bin);
    const fs::path tool = bin / "yt-dlp";
    // The script leaves a file named ran beside itself. If that file is missing afterwards, the
    // script was never started.
    std::ofstream(tool) << "#!/bin/sh\ntouch '" << (bin / "ran").string() << "'\necho 2025.01.01\n";
    fs::permissions(tool, fs::perms::owner_all);
    // A copy, because the pointer getenv returns need not survive the setenv that follows.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", bin.c_str(), 1);
    // PATH is changed for this one call only and put back at once, before the checks, so a failing
    // check cannot leave the tool in reach of other tests.
    const auto st = nlohmann::json::parse(call("ytdlp_status").body);
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(st["path"], tool.string());
    EXPECT_TRUE(st["version"].is_null());
    EXPECT_FALSE(fs::exists(bin / "ran"));
    // Leaves nothing behind for later tests in the shared home.
    fs::remove_all(bin);
  }
  // A poster that was never saved is a message, not bytes.
  EXPECT_EQ(call("poster_saved", R"({"id":"none"})").kind, Reply::Kind::Error);
}

TEST(HostCommands, FolderEntriesListsFilesBesideThePath) {
  const fs::path dir = home().root / "films";
  // What should not be listed lies beside what should: a folder, a hidden file, and a link to the
  // folder.
  fs::create_directories(dir / "Extras");
  std::ofstream(dir / "a.mkv") << "x";
  std::ofstream(dir / "b.srt") << "x";
  std::ofstream(dir / ".hidden") << "x";
  fs::create_directory_symlink(dir / "Extras", dir / "link");
  const std::string args = R"({"path":")" + (dir / "a.mkv").string() + "\"}";
  // Only the folder of a file the user opened, or one chosen, is listed.
  EXPECT_EQ(error_of(call("folder_entries", args)), "not a folder of an opened file or a chosen folder");
  EXPECT_EQ(error_of(call("folder_entries", R"({"path":"/proc/self/status"})")),
            "not a folder of an opened file or a chosen folder");
  // Granting one file opens its folder: b.srt beside it may now be probed and listed, and the
  // missing c.srt gets a true answer of false.
  hv::path_grants::grant_file(dir / "a.mkv");
  EXPECT_EQ(call("paths_exist", R"({"paths":[")" + (dir / "b.srt").string() + R"(",")" + (dir / "c.srt").string() + "\"]}").body,
            "[true,false]");
  Reply r = call("folder_entries", args);
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  std::vector<std::string> got = nlohmann::json::parse(r.body);
  // A folder is read in no fixed order. Extras and .hidden are missing from the result, while the
  // link is listed although it leads to a folder.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{(dir / "a.mkv").string(), (dir / "b.srt").string(),
                                           (dir / "link").string()}));
  EXPECT_EQ(error_of(call("folder_entries", R"({"path":"/"})")), "the file has no parent directory");
  // A relative path is refused; it would otherwise depend on the folder the program was started
  // in.
  EXPECT_EQ(call("folder_entries", R"({"path":"a.mkv"})").kind, Reply::Kind::Error);
}

TEST(HostCommands, SettingsFilesThroughTheTable) {
  // A value is written and read back through the other command; then null takes the key out again,
  // so the file ends without it.
  EXPECT_EQ(call("mpv_conf_set", R"({"key":"hwdec","value":"no"})").body, "null");
  Reply conf = call("user_mpv_conf");
  ASSERT_EQ(conf.kind, Reply::Kind::Json) << conf.body;
  EXPECT_NE(conf.body.find(R"(["hwdec","no"])"), std::string::npos) << conf.body;
  EXPECT_EQ(call("mpv_conf_set", R"({"key":"hwdec","value":null})").body, "null");
  EXPECT_EQ(call("user_mpv_conf").body.find(R"(["hwdec","no"])"), std::string::npos);

  Reply shaders = call("mpv_shader_cache_dir");
  ASSERT_EQ(shaders.kind, Reply::Kind::Json) << shaders.body;
  EXPECT_EQ(nlohmann::json::parse(shaders.body).get<std::string>(),
            (home().home.cache() / "app.halvane" / "shaders").string());
  Reply log = call("diag_mpv_log_path");
  ASSERT_EQ(log.kind, Reply::Kind::Json) << log.body;
  // The folder of the log has to be there already, while the log file itself need not exist yet.
  EXPECT_TRUE(fs::is_directory(fs::path(nlohmann::json::parse(log.body).get<std::string>()).parent_path()));
  Reply report = call("diag_collect", R"({"confRefused":false})");
  ASSERT_EQ(report.kind, Reply::Kind::Json) << report.body;
  // Only the start is compared, since the report describes the machine the test runs on.
  EXPECT_EQ(report.body.rfind(R"({"native":[)", 0), 0u);
  Reply fonts = call("subtitle_fonts_list");
  EXPECT_EQ(fonts.kind, Reply::Kind::Json) << fonts.body;
}

TEST(HostCommands, TorrentOfflineFileAnswersItsRecordOrNull) {
  // A one-file torrent of 3 bytes, kept and complete in the default folder.
  const std::string torrent = "d4:infod6:lengthi3e4:name5:a.mkv12:piece lengthi16384e6:pieces20:" +
                              std::string(20, 'x') + "ee";
  // Computed by the engine from the same bytes, so the folder names below stay right if the
  // torrent text changes.
  const std::string hash =
      hv::engine::id20_fmt_hex(hv::engine::torrent_file_decode(torrent).meta.info_hash);
  // The layout the command looks for: the torrent file under .meta, named by its hash, and the
  // content in a folder named by the same hash.
  const fs::path dir = home().home.cache() / "app.halvane" / "torrents";
  fs::create_directories(dir / ".meta");
  std::ofstream(dir / ".meta" / (hash + ".torrent"), std::ios::binary) << torrent;
  fs::create_directories(dir / hash);
  // Three bytes, the length the torrent gives. The piece hash is twenty letters x and cannot be
  // that of "abc", so complete = true here does not rest on hashing the content.
  std::ofstream(dir / hash / "a.mkv") << "abc";
  Reply r = call("torrent_offline_file", R"({"infoHash":")" + hash + R"(","index":0})");
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  EXPECT_EQ(r.body, R"({"path":")" + (dir / hash / "a.mkv").string() + R"(","complete":true})");
  // An index past the only file and a text that is no hash are both answered with null, not with
  // an error.
  EXPECT_EQ(call("torrent_offline_file", R"({"infoHash":")" + hash + R"(","index":1})").body, "null");
  EXPECT_EQ(call("torrent_offline_file", R"({"infoHash":"abc","index":0})").body, "null");
}

}  // namespace
}  // namespace hv::commands
