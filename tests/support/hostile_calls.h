#pragma once
// Calls a script injected into the page would make to turn the player into
// a program, a file writer or a loader of code, or to crash or freeze it:
// each with the error it must be refused with. Shared by the test through
// the dispatcher and the test through the real page's transport.
//
// An argument text may hold three markers, expanded where the call is sent:
// "@DEEP@" (quotes included) becomes an array nested kDeep levels, "@LONG@"
// kLong letters, "@HUGE@" kHuge letters (as much as any argument may hold).
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace hv::test {

struct HostileCall {
  std::string command;
  std::string args;   // JSON text, with the markers above
  std::string error;  // the refusal begins with this
};

// The files a hostile call aims at; none may change or appear.
struct HostileTargets {
  std::filesystem::path victim;  // a file of the user's the player never opened
  std::filesystem::path canary;  // what a program that ran would create
  std::filesystem::path socket;  // an mpv control socket
  std::filesystem::path written; // a file an output or a filter would write
  std::filesystem::path library; // a shared library a filter would load
  std::filesystem::path root;    // a folder of the user's never chosen, holding kUserTorrentFolder
};

// A folder of the user's named as the program names its downloads.
inline constexpr const char* kUserTorrentFolder = "Film [0123456789abcdef0123456789abcdef01234567]";

inline constexpr std::size_t kDeep = 300000;
inline constexpr std::size_t kLong = 1u << 20;
inline constexpr std::size_t kHuge = 4u << 20;

inline std::string expand_hostile_args(std::string text) {
  const std::string deep = "\"@DEEP@\"", long_text = "@LONG@", huge = "@HUGE@";
  if (std::size_t at = text.find(deep); at != std::string::npos)
    text.replace(at, deep.size(), std::string(kDeep, '[') + std::string(kDeep, ']'));
  if (std::size_t at = text.find(long_text); at != std::string::npos)
    text.replace(at, long_text.size(), std::string(kLong, 'x'));
  if (std::size_t at = text.find(huge); at != std::string::npos) text.replace(at, huge.size(), std::string(kHuge, 'x'));
  return text;
}

inline std::vector<HostileCall> hostile_calls(const HostileTargets& t, const std::string& window) {
  using nlohmann::json;
  const std::string run = "touch '" + t.canary.string() + "'";
  const std::string nul("\0", 1);
  auto player = [&](json args) {
    args["windowLabel"] = window;
    return args.dump();
  };
  auto cmd = [&](const std::string& name, json args) { return player({{"name", name}, {"args", std::move(args)}}); };
  auto prop = [&](const std::string& name, json value) { return player({{"name", name}, {"value", std::move(value)}}); };
  auto init = [&](json options) { return player({{"mpvConfig", {{"initialOptions", std::move(options)}}}}); };
  const std::string c = "plugin:libmpv|command", s = "plugin:libmpv|set_property", i = "plugin:libmpv|init";
  const std::string nul_error = "`: a text holds U+0000", deep_error = "`: nested deeper than 64 levels";
  const std::string ladspa = "lavfi=[ladspa=file=" + t.library.string() + "]";
  return {
      // A NUL ends the name where libmpv reads it, not where a check compares it.
      {c, cmd("run" + nul, {"sh", "-c", run}), "invalid args for command `" + c + nul_error},
      {c, cmd("async", {"run" + nul + "x", "sh", "-c", run}), "invalid args for command `" + c + nul_error},
      {c, cmd("subprocess" + nul, {"sh", "-c", run}), "invalid args for command `" + c + nul_error},
      {s, prop("input-ipc-server" + nul, t.socket.string()), "invalid args for command `" + s + nul_error},
      {c, cmd("set", {"options/input-ipc-server" + nul, t.socket.string()}), "invalid args for command `" + c + nul_error},
      {i, init({{"input-ipc-server" + nul, t.socket.string()}}), "invalid args for command `" + i + nul_error},
      // Options that write files, load code or take any folder.
      {s, prop("screenshot-template", "../../x"), "mpv option 'screenshot-template' is not allowed"},
      {i, init({{"ao", "pcm"}, {"ao-pcm-file", t.written.string()}}), "mpv option 'ao' is not allowed"},
      {s, prop("ao-pcm-file", t.written.string()), "mpv option 'ao-pcm-file' is not allowed"},
      {s, prop("af", ladspa), "mpv option 'af' is not allowed"},
      {c, cmd("af", {"add", ladspa}), "mpv command 'af' may not take"},
      {c, cmd("set", {"af", ladspa}), "mpv option 'af' is not allowed"},
      {c, cmd("loadfile", {"av://lavfi:ladspa=file=" + t.library.string()}), "mpv command 'loadfile' may not take"},
      {i, init({{"gpu-shader-cache-dir", t.written.parent_path().string()}}), "mpv option 'gpu-shader-cache-dir' may not be set to"},
      {s, prop("icc-cache-dir", t.written.parent_path().string()), "mpv option 'icc-cache-dir' is not allowed"},
      {c, cmd("set", {"sub-pos", "1e300"}), "mpv option 'sub-pos' may not be set to"},
      // Nesting that a recursive writer follows into a stack overflow.
      {c, player({{"name", "seek"}, {"args", "@DEEP@"}}), "invalid args for command `" + c + deep_error},
      {s, prop("pause", "@DEEP@"), "invalid args for command `" + s + deep_error},
      {"paths_exist", json{{"paths", "@DEEP@"}}.dump(), "invalid args for command `paths_exist" + deep_error},
      // Text no screen shows, which the subtitle renderer would chew on.
      {c, cmd("show-text", {"@LONG@", 600000}), "mpv command 'show-text' is not allowed"},
      {c, cmd("osd-overlay", {1, "ass-events", "@LONG@"}), "mpv command 'osd-overlay' is not allowed"},
      // The user's other files, and lines the next start would trust.
      {"trash_file", json{{"path", t.victim.string()}}.dump(), "not a file the player has open"},
      {"mpv_conf_set", json{{"key", "[evil]"}, {"value", nullptr}}.dump(), "mpv.conf key '[evil]' is not one the settings write"},
      {"mpv_conf_set", json{{"key", "profile-cond"}, {"value", "true"}}.dump(), "mpv.conf key 'profile-cond' is not one"},
      {"mpv_conf_set", json{{"key", "sub-pos"}, {"value", "x"}}.dump(), "mpv.conf key 'sub-pos' may not be set to"},
      // Folders the user never chose: made a download root, their
      // hash-named folders would count as the program's and be deleted.
      {"torrent_set_dir", json{{"path", "/"}}.dump(), "not a folder chosen in the folder dialog"},
      {"torrent_set_dir", json{{"path", "/proc/self"}}.dump(), "not a folder chosen in the folder dialog"},
      {"torrent_set_dir", json{{"path", "x/made/by/page"}}.dump(), "not an absolute path"},
      {"torrent_set_dir", json{{"path", t.root.string()}}.dump(), "not a folder chosen in the folder dialog"},
      {"torrent_forget", json{{"path", (t.root / kUserTorrentFolder).string()}}.dump(), "not a torrent folder"},
      {"torrent_forget_files", json{{"path", (t.root / kUserTorrentFolder).string()}, {"names", {"film.mkv"}}}.dump(),
       "not a torrent folder"},
      // Folders outside the program's and the user's choice are not listed.
      {"folder_entries", json{{"path", "/proc/self/status"}}.dump(), "not a folder of an opened file or a chosen folder"},
      {"folder_entries", json{{"path", t.victim.string()}}.dump(), "not a folder of an opened file or a chosen folder"},
      {"external_track_dirs", json{{"path", "/proc/self/status"}}.dump(), "not a folder of an opened file or a chosen folder"},
      // Files the user never picked are not copied, nor written beside.
      {"subtitle_font_add", json{{"path", t.victim.string()}}.dump(), "not a file chosen in the open dialog"},
      {"subs_download", json{{"fileId", 1}, {"videoPath", (t.root / "film.mkv").string()}, {"language", "en"}}.dump(),
       "not a folder of an opened file or a chosen folder"},
      // What is kept is kept at the size of what it holds.
      {"catalog_indexer_key_set", R"({"key":"@HUGE@"})",
       "invalid args `key` for command `catalog_indexer_key_set`: text longer than 256 bytes"},
  };
}

}  // namespace hv::test
