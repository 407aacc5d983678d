// Start-up, player-window, system and settings commands, and the bodies kept
// in the dispatcher itself.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/utf8/utf8.h"
#include "src/host/install_entry.h"
#include "src/host/process_args.h"
#include "src/host/test_report.h"
#include "src/audio_outputs/audio_outputs.h"
#include "src/commands/params.h"
#include "src/commands/player_bridge.h"
#include "src/external_dirs/external_dirs.h"
#include "src/commands/results.h"
#include "src/commands/conf_files.h"
#include "src/diag/diag.h"
#include "base/json/writer.h"
#include "src/logs/native_log.h"
#include "src/mpv_conf/mpv_conf.h"
#include "src/net_route/net_route.h"
#include "base/app_dir/app_dir.h"
#include "src/platform/clipboard/clipboard.h"
#include "src/commands/page_paths.h"
#include "src/path_grants/path_grants.h"
#include "src/platform/dialogs/dialogs.h"
#include "src/platform/input/input.h"
#include "src/platform/mpv_bridge/mpv_bridge.h"
#include "src/platform/mpv_bridge/mpv_guard.h"
#include "src/platform/player_lib/player_lib.h"
#include "src/platform/trash/trash.h"
#include "src/platform/webview_runtime/webview_runtime.h"
#include "src/records/listing.h"
#include "src/commands/screenshots.h"
#include "src/subtitle_fonts/subtitle_fonts.h"
#include "src/thumbs/service/thumb_service.h"
#include "src/torrent/offline_file/offline_file.h"
#include "src/torrent/service/service.h"
#include "src/update/check/update_check.h"
#include "src/update/check/update_prepare.h"
#include "src/update/files/update_files.h"
#include "base/log/log.h"
#include "src/shell/entry.h"
#include "src/cast/service/cast_service.h"
#include "src/shell/shell.h"
#include "src/window_shape/window_shape.h"
#include "src/ytdlp/locate/locate.h"

namespace hv::commands {
namespace {

namespace fs = std::filesystem;
using hv::host::OpenRequests;
using S = std::string;
using Texts = std::vector<std::string>;
constexpr Mode Sync = Mode::Sync;
constexpr Mode Async = Mode::Async;

// Drops the error text, so it suits callers that can go on without the folder. Those that must
// report the cause call app_dir themselves.
std::optional<fs::path> folder(hv::app_dir::Kind kind) { return hv::app_dir::app_dir(kind).path; }

hv::ytdlp::SearchEnv ytdlp_env() {
  return hv::ytdlp::SearchEnv::from_process(folder(hv::app_dir::Kind::data), hv::app_dir::exe_dir().path);
}

// The JSON text of a number for the player: null when not finite.
std::string number_text(double v) {
  std::string out;
  hv::json::append_double(out, v);
  return out;
}

// The mpv bridge of this program, unless the registry holds another.
struct BridgeProperties : PlayerProperties {
  // Builds the argument object by hand. The window and the name are escaped, but `value` is
  // inserted as it is, so it must already be JSON text. With window `main`, name `video-zoom` and
  // value `0.5` the result is {"windowLabel":"main","name":"video-zoom","value":0.5}.
  std::optional<std::string> set_property(std::string_view window, std::string_view name,
                                          const std::string& value) override {
    std::string args = "{\"windowLabel\":";
    hv::json::append_string(args, window);
    args += ",\"name\":";
    hv::json::append_string(args, name);
    args += ",\"value\":" + value + "}";
    std::optional<hv::mpv_bridge::Reply> r = hv::mpv_bridge::call("set_property", args);
    // An empty result means that the bridge gave no reply at all, which is told apart from a reply
    // that reports a failure and carries its own text.
    if (!r) return std::string("the player has no set_property");
    if (!r->ok) return r->text;
    return std::nullopt;
  }
};

Reply zoom_pan(const Env* app, std::string_view window, double z, double x, double y) {
  static BridgeProperties own;
  // Both a missing registry and a registry without a PlayerProperties lead to the static bridge,
  // so `bridge` is never null in the loop below.
  PlayerProperties* bridge = app->services ? app->services->get<PlayerProperties>() : nullptr;
  if (bridge == nullptr) bridge = &own;
  const std::pair<const char*, double> props[] = {{"video-zoom", z}, {"video-pan-x", x}, {"video-pan-y", y}};
  // Applied in the order zoom, pan x, pan y. The first failure ends the call with its error, and
  // properties set before it keep their new values.
  for (const auto& [name, value] : props)
    if (auto err = bridge->set_property(window, name, number_text(value))) return Reply::error(*err);
  return Reply::null();
}

Reply cast_discover_start(const std::optional<Texts>& hints, hv::host::CastService* cast) {
  // Absent hints count as an empty list, so the service sees no difference between the two.
  auto err = hv::cast::cast_discover_start(*cast, hints.value_or(Texts{}));
  return err ? Reply::error(*err) : Reply::null();
}

Reply cast_discover_stop(hv::host::CastService* cast) {
  hv::cast::cast_discover_stop(*cast);
  return Reply::null();
}

// A place the page may not probe answers true, what the page assumes when
// it cannot know: nothing about the disk is told, and a file of an earlier
// run stays in the recent list.
Reply paths_exist(const Texts& paths) {
  // Holds one answer per path in the order asked, so the page can match them by index; each branch
  // of the loop must push exactly one value.
  std::vector<bool> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    struct stat st {};
    // Only absolute paths: a relative one would be read against the program's own folder.
    if (p.empty() || p.front() != '/') out.push_back(false);
    else if (!page_may_look(fs::path(p).parent_path())) out.push_back(true);
    else out.push_back(::stat(p.c_str(), &st) == 0);
  }
  return json_reply(out);
}

// Answers the full paths of the files in the folder that holds `path`: for `/v/a.mkv` that is the
// content of `/v`. The order is whatever the directory iterator yields, which is unspecified, so a
// caller that needs an order must sort.
Reply folder_entries(const S& path) {
  fs::path p(path);
  if (!p.is_absolute()) return Reply::error("not an absolute path");
  // The root has no parent; a bare name has the empty path as its parent,
  // which cannot be listed.
  if (!p.has_relative_path()) return Reply::error("the file has no parent directory");
  // Asked before the folder is opened, so a refused folder gets this one text whether or not it
  // could have been listed.
  if (!page_may_look(p.parent_path())) return Reply::error(std::string(kNotOpenedFolder));
  fs::path parent = p.parent_path();
  std::error_code ec;
  Texts out;
  fs::directory_iterator it(parent, ec);
  if (ec) return Reply::error(ec.message());
  // Uses the increment that reports through `ec` instead of throwing. A read error partway ends
  // the loop, and the entries gathered until then are still answered.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Separate from `ec`, so trouble with one entry skips that entry and does not end the listing.
    std::error_code sec;
    // A link to a folder is not a folder here.
    if (it->is_directory(sec) && !it->is_symlink(sec)) continue;
    if (sec) continue;
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.front() == '.') continue;
    // An empty file can never play: it is no neighbour to offer (the file
    // asked about stays, so it is found in its own folder).
    if (it->is_regular_file(sec) && it->file_size(sec) == 0 && !sec && it->path() != p) continue;
    // File names on Linux may hold any bytes, while JSON text must be valid Unicode; a name that
    // is not valid UTF-8 is left out of the answer.
    std::string full = it->path().string();
    if (hv::utf8::valid(full)) out.push_back(std::move(full));
  }
  return json_reply(out);
}

// The custom subtitle font folder, created when missing.
hv::json::Result<fs::path> font_dir() {
  auto data = hv::app_dir::app_dir(hv::app_dir::Kind::data);
  if (!data.ok()) return Failure{data.error};
  return hv::subtitle_fonts::font_dir(*data.path);
}

Reply subtitle_font_remove(const Env*, const S& name) {
  auto dir = font_dir();
  if (!dir) return Reply::error(dir.error());
  // Must come before the join below: the path operator `/` drops its left side when the right side
  // is absolute, so an unchecked name could lead out of the font folder.
  if (!hv::subtitle_fonts::is_font_file_name(name)) return Reply::error("invalid font name");
  fs::path file = *dir / name;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link in the font folder is not taken for a
  // font, even when it points to a regular file.
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return Reply::error("font does not exist");
  // remove returns false without an error when the file has vanished since the check above; the
  // fixed text `not removed` covers that case, where `ec` has no message to give.
  if (!fs::remove(file, ec) || ec)
    return Reply::error("cannot remove custom font: " + (ec ? ec.message() : std::string("not removed")));
  return Reply::null();
}

// Hands over both the config folder and its error text and leaves it to the reader to decide
// between them. When reading fails, the call ends before any option is allowed to the player.
Reply user_mpv_conf(const Env*) {
  auto config = hv::app_dir::app_dir(hv::app_dir::Kind::config);
  auto r = hv::mpv_conf::user_mpv_conf(config.path, config.error);
  if (!r) return Reply::error(r.error());
  // What the user wrote there is theirs to run, guarded names included.
  for (const auto& [key, value] : r->options) hv::mpv_bridge::allow_value(key, value);
  return json_reply(MpvConfFile{r->path, r->options});
}

// For helpers that yield a path or an error text: the path becomes a JSON reply, the error fails
// the call.
Reply text_or_error(const hv::json::Result<fs::path>& r) {
  return r ? json_reply(*r) : Reply::error(r.error());
}

// For helpers that return an error text or nothing. Here an empty optional means success and
// answers null.
Reply opt_error(const std::optional<std::string>& err) { return err ? Reply::error(*err) : Reply::null(); }

// A folder that cannot be found does not stop the report: the config folder is then simply absent,
// and the cache folder travels with its error text.
hv::diag::Inputs diag_inputs() {
  hv::diag::Inputs in;
  in.config_dir = folder(hv::app_dir::Kind::config);
  auto cache = hv::app_dir::app_dir(hv::app_dir::Kind::cache);
  in.cache_dir = cache.path;
  in.cache_dir_error = cache.error;
  hv::records::InstallState st = hv::host::portable_state(hv::shell::program_env().registry.get());
  in.portable = st.portable;
  in.installed = st.installed;
  return in;
}

Reply mpv_conf_set(const S& key, const std::optional<S>& value, const Env*) {
  // Checked before the config folder is looked up, so a value that is too long touches nothing.
  // Without a value there is no length to check, since that call only comments the key's line out.
  if (value)
    if (auto err = kept_too_long("mpv_conf_set", "value", *value, kMaxKeptConfValue)) return Reply::error(*err);
  auto config = hv::app_dir::app_dir(hv::app_dir::Kind::config);
  if (!config.ok()) return Reply::error(config.error);
  return opt_error(hv::conf_files::mpv_conf_set(*config.path / "mpv.conf", key, value));
}

// The uninstall entry of this copy gets the committed version and size.
std::optional<std::string> record_install(const fs::path& install, const std::string& version, std::uint32_t kib) {
  // Holds its own reference, so the store outlives the entry lookup and the open key used below.
  std::shared_ptr<hv::registry::Store> store = hv::shell::program_env().registry;
  std::optional<hv::host::InstallEntry> entry =
      store ? hv::host::find_install_entry(*store, hv::host::kProductName, install) : std::nullopt;
  if (!entry) return "no uninstall entry points at " + install.string();
  hv::registry::Key key;
  // The error codes returned here are true on failure, so each condition enters its branch only
  // when the step failed. The version is written before the size; if the size fails, the new
  // version is already in place.
  if (auto ec = store->open_key(entry->hive, entry->key_path, hv::registry::Access::read_write, key))
    return "opening the uninstall entry for writing: " + ec.message();
  if (auto ec = key.set_string("DisplayVersion", version)) return "DisplayVersion: " + ec.message();
  if (auto ec = key.set_dword("EstimatedSize", kib)) return "EstimatedSize: " + ec.message();
  return std::nullopt;
}

// Starts the new copy beside the swapped files and ends this one; the new
// copy waits for this process to be gone before it takes over.
std::optional<std::string> relaunch_after_update(const fs::path& program, std::size_t swapped) {
  const fs::path install = program.parent_path();
  // Tells the new copy which process to wait for: with process id 4242 the argument is
  // `--after-update=4242`.
  const std::string arg = "--after-update=" + std::to_string(::getpid());
  // Started before anything is shut down, so if the start fails this copy returns the error and
  // keeps running with its torrent session intact.
  if (auto err = hv::update_files::spawn_detached(program, {arg}, install))
    return "relaunching " + program.string() + ": " + *err;
  hv::log::line("update", "swapped " + std::to_string(swapped) + " file(s), relaunching");
  // The pieces verified since the last flush are kept, as at a normal quit.
  hv::torrent::stop_process_torrent_session();
  // Done by hand, like the torrent stop above, because _Exit runs no destructors and no atexit
  // handlers. Anything else that must survive the relaunch has to be finished before the next
  // line.
  hv::logs::stderr_capture_drain(1000);
  std::_Exit(0);
}

Reply debug_log_reply(const hv::logs::DebugLogState& st) {
  // The reply record has no empty state for `since`: a missing start time is sent as 0.
  return json_reply(hv::records::DebugLogState{st.verbose, st.since.value_or(0), st.from_env});
}

// Start-up, installation and self-update.
Reply audio_output_default() {
  std::optional<hv::audio_outputs::AudioOutput> out = hv::audio_outputs::current_audio_output();
  // The unqualified AudioOutput is the record for the reply, not the type of the same name in
  // hv::audio_outputs. Null tells the page that no current output was found.
  return out ? json_reply(AudioOutput{out->id, out->name}) : Reply::null();
}

Reply portable_state(const Env*) { return json_reply(hv::host::portable_state(hv::shell::program_env().registry.get())); }
Reply shell_handler_set(bool on, const Env*) { return opt_error(hv::shell::shell_handler_set(hv::shell::program_env(), on)); }
Reply shell_handler_state(const Env*) { return json_reply(hv::shell::shell_handler_state(hv::shell::program_env())); }
Reply take_launch_magnet() { return json_reply(hv::host::take_launch_magnet(hv::host::process_args().args)); }
Reply deep_link_current() { return json_reply(hv::host::launch_own_links(hv::host::process_args().args)); }
// The shell handler refresh at start registers the scheme; nothing else may be claimed.
Reply deep_link_register(const S& protocol) {
  return protocol == "halvane" ? Reply::null() : Reply::error("unknown protocol: " + protocol);
}

Reply update_check(const Env*) {
  auto offer = hv::updater::update_check(hv::updater::Settings::from_environment());
  return offer ? json_reply(*offer) : Reply::error(offer.error());
}

Reply update_commit(const Env*) {
  // Passes the two steps that depend on this program as callbacks. When the relaunch succeeds the
  // process ends inside this call, so the page gets a reply only when the relaunch fails or is not
  // reached.
  return opt_error(hv::update_files::apply_staged_update({record_install, relaunch_after_update}));
}

Reply update_prepare(const Env*) {
  hv::updater::PrepareInputs in;
  // A failed lookup is not answered here: path and error text both go into the inputs, and
  // update_prepare reports the outcome.
  auto exe = hv::app_dir::exe_dir();
  in.install = exe.path;
  in.install_error = exe.error;
  in.installed = hv::host::portable_state(hv::shell::program_env().registry.get()).installed;
  in.settings = hv::updater::Settings::from_environment();
  // The bare number is already valid JSON, so 42 is sent as the payload `42`. It runs on whichever
  // thread reports the progress, which emit_event allows.
  in.progress = [](std::uint64_t pct) { emit_event("halvane://update-progress", std::to_string(pct)); };
  auto staged = hv::updater::update_prepare(in);
  return staged ? json_reply(*staged) : Reply::error(staged.error());
}

Reply ytdlp_path() { return json_reply(hv::ytdlp::find_ytdlp(ytdlp_env())); }

// Player window. The video is drawn through libmpv's render API, so there
// is no window handle to give the player.
Reply mpv_wid(std::string_view) { return Reply::null(); }
// X11 has no HDR output state: the display is taken as SDR.
Reply hdr_status(std::string_view) { return json_reply(HdrStatus{}); }

Reply open_file_ready(const Env*, OpenRequests* p) {
  p->open_file_ready();
  return Reply::null();
}

Reply double_click_time() { return json_reply(std::uint32_t(hv::input::double_click_time_ms())); }
Reply primary_button_down() { return json_reply(hv::input::primary_button_down()); }
// Takes its arguments and answers null without touching a window, so the page's call succeeds and
// changes nothing.
Reply window_float_over_fullscreen(std::string_view, bool) { return Reply::null(); }

// Window, system services and diagnostics.
Reply debug_log_set(bool on) { return debug_log_reply(hv::logs::debug_log_set(on)); }
Reply debug_log_state() { return debug_log_reply(hv::logs::debug_log_state()); }
Reply diag_collect(bool refused, const Env*) { return json_reply(hv::diag::diag_collect(refused, diag_inputs())); }

Reply diag_mpv_log_path(const Env*) {
  auto cache = hv::app_dir::app_dir(hv::app_dir::Kind::cache);
  auto file = hv::diag::mpv_log_path(cache.path, cache.error);
  // Allowed only once the path is known, and with the same path that the page receives in the
  // reply. A failed lookup allows nothing.
  if (file) hv::mpv_bridge::allow_value("log-file", file->string());
  return text_or_error(file);
}

// The program's own folder for reports it saves without a dialog.
std::optional<fs::path> reports_dir() {
  std::optional<fs::path> data = folder(hv::app_dir::Kind::data);
  if (!data) return std::nullopt;
  return *data / "reports";
}

// A page may write a report only where the user chose in the save dialog,
// or into the program's reports folder.
Reply diag_save(const S& path, const S& text) {
  const fs::path p(path);
  std::optional<fs::path> own = reports_dir();
  // The parent is compared after normalizing, so only files directly in the folder pass. With the
  // folder `/d/reports`, `/d/reports/a.txt` passes, while `/d/reports/../a.txt` becomes `/d/a.txt`
  // and does not. The tests on the last name are needed as well: `/d/reports/.` and
  // `/d/reports/x/..` both normalize to `/d/reports/`, whose parent is the folder itself, though
  // neither names a file.
  const bool in_own = own && p.is_absolute() && p.lexically_normal().parent_path() == own->lexically_normal() &&
                      !p.filename().empty() && p.filename() != "." && p.filename() != "..";
  // The two permissions are alternatives: a path in the reports folder needs no dialog, and any
  // other path must have been chosen in one.
  if (!in_own && !hv::dialogs::chosen_for_save(path)) return Reply::error("not a file chosen in the save dialog");
  if (in_own) {
    std::error_code ec;
    // Only the program's own folder is created on demand. An existing folder is no error here, so
    // repeated reports pass.
    fs::create_directories(*own, ec);
    if (ec) return Reply::error(ec.message());
  }
  return opt_error(hv::diag::diag_save(path, text));
}

Reply external_track_dirs(const S& path) {
  if (!page_may_look(fs::path(path).parent_path())) return Reply::error(std::string(kNotOpenedFolder));
  // The helper returns finished JSON text, so it goes into the reply directly; json_reply would
  // take it for a string to encode.
  return Reply::json(hv::external_dirs::to_json(hv::external_dirs::external_track_dirs(path)));
}

Reply net_interfaces() { return json_reply(hv::net_route::net_interfaces()); }
// The record is not used; like now_playing_start, this answers null and has no other effect.
Reply now_playing_set(const hv::records::NowPlaying&, const Env*) { return Reply::null(); }
// The player may write its screenshots to the folders handed out here.
Reply screenshot_clip_path(const Env*) {
  auto file = hv::screenshots::screenshot_clip_path();
  if (file) hv::mpv_bridge::allow_value("screenshot-to-file", file->string());
  return text_or_error(file);
}
Reply screenshot_dir(const Env*) {
  auto dir = hv::screenshots::screenshot_dir();
  if (dir) hv::mpv_bridge::allow_value("screenshot-directory", dir->string());
  return text_or_error(dir);
}
Reply clipboard_write_text(const S& text) { return opt_error(hv::clipboard::copy_text(text)); }

// The copy is deleted afterwards: only the program's own clipboard file may be named.
Reply screenshot_to_clipboard(const S& path) {
  auto own = hv::screenshots::screenshot_clip_path();
  if (!own) return Reply::error(own.error());
  // Compares the text and not the file, so the page must send back exactly the path it got from
  // screenshot_clip_path. Another spelling of the same place, such as one with `/./` in it, is
  // refused.
  if (path != own->string()) return Reply::error("not the screenshot clipboard file");
  struct stat st {};
  // lstat does not follow links, so a link lying at this path fails the regular-file test below
  // instead of being read through. errno is read at once, before another call can change it.
  if (::lstat(path.c_str(), &st) != 0) return Reply::error(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Reply::error("not a file");
  return opt_error(hv::screenshots::screenshot_to_clipboard(path));
}

// Only a font file the user picked: the page may not copy the user's other files.
Reply subtitle_font_add(const S& path, const Env*) {
  // Comes before font_dir, which creates the folder when missing, so a refused call leaves no
  // trace on the disk.
  if (!hv::path_grants::file_given(path)) return Reply::error("not a file chosen in the open dialog");
  auto dir = font_dir();
  if (!dir) return Reply::error(dir.error());
  auto font = hv::subtitle_fonts::install_custom_font(path, *dir);
  return font ? json_reply(*font) : Reply::error(font.error());
}

Reply subtitle_fonts_dir(const Env*) {
  auto dir = font_dir();
  // Lets the player use this folder as its font folder, under the same path that the page is
  // given.
  if (dir) hv::mpv_bridge::allow_value("sub-fonts-dir", dir->string());
  return dir ? json_reply(*dir) : Reply::error(dir.error());
}

Reply subtitle_fonts_list(const Env*) {
  auto dir = font_dir();
  if (!dir) return Reply::error(dir.error());
  auto fonts = hv::subtitle_fonts::list_custom_fonts(*dir);
  return fonts ? json_reply(*fonts) : Reply::error(fonts.error());
}

// Only a file the player has open, holds in its queue or just let go of:
// the page may not send the user's other files to the trash.
Reply trash_file(const S& path, hv::host::ThumbState* st) {
  // The first callback makes the thumbnail service let go of the file, and the second returns an
  // error text unless the player holds it. Both borrow `path` and `st` by reference, so they may
  // be used only while this call is running.
  return opt_error(hv::trash::trash_file(path, [&] { hv::thumbs::thumb_release_path(*st, path); }, [&] {
    return hv::mpv_bridge::holds_file(path) ? std::nullopt
                                            : std::optional<std::string>("not a file the player has open: " + path);
  }));
}

// Effects of another system's window manager: read and answered, nothing done.
Reply window_buttons(bool, std::string_view) { return json_reply(false); }
Reply window_enter_fullscreen(std::string_view) { return json_reply(false); }
Reply window_fullscreen_mask(std::string_view) { return Reply::null(); }
Reply window_pinch_mode(bool) { return Reply::null(); }

Reply window_frame_glide(double x, double y, double w, double h, std::uint32_t ms, std::string_view window) {
  // Filled in by the glide through the pointer. It serves the test report alone and is not part of
  // the page's answer.
  int steps = 0;
  bool r = hv::window_shape::window_frame_glide(std::string(window), {x, y, w, h}, ms, &steps);
  // Writes one JSON line when test reports are on, for instance
  // {"event":"glide","ms":200,"steps":12,"moved":true}. All values are numbers or booleans, so no
  // escaping is needed.
  if (hv::host::test_report_on())
    hv::host::test_report(R"({"event":"glide","ms":)" + std::to_string(ms) + R"(,"steps":)" + std::to_string(steps) +
                          R"(,"moved":)" + (r ? "true" : "false") + "}");
  return json_reply(r);
}

Reply window_shape_lock(std::uint32_t w, std::uint32_t h, std::string_view window) {
  hv::window_shape::window_shape_lock(std::string(window), w, h);
  return Reply::null();
}

// Fails, so that the page draws its own curtain.
Reply window_video_fade(double, std::uint32_t, std::string_view) { return Reply::error("null"); }

// Settings, localization and diagnostics screens.
Reply announce_first_start() { return json_reply(hv::mpv_conf::announce_first_start()); }

Reply libmpv_load_error() {
  const auto& err = hv::player_lib::libmpv_load_error();
  // Null means that no load error is recorded; otherwise the page gets the code, the message and
  // what was missing.
  if (!err) return Reply::null();
  return json_reply(hv::records::MpvLoadError{err->code, err->message, err->missing});
}

Reply now_playing_start(const Env*) { return Reply::null(); }
Reply take_pending_files(OpenRequests* p) { return json_reply(p->take_pending_files()); }

Reply torrent_offline_file(const S& hash, std::uint64_t index, const Env*) {
  // Receives the whole lookup result for the cache folder, error included. Whatever the reason, an
  // empty result answers null and not an error, so the page cannot tell a missing folder from a
  // missing file.
  auto f = hv::torrent::torrent_offline_file(hv::app_dir::app_dir(hv::app_dir::Kind::cache), hash, index);
  if (!f) return Reply::null();
  return json_reply(LocalFile{f->path, f->complete});
}

Reply webview_version() { return json_reply(hv::webview_runtime::runtime_version()); }

// Library and casting screens: the host's own.
Reply mpv_shader_cache_dir(const Env*) {
  auto cache = hv::app_dir::app_dir(hv::app_dir::Kind::cache);
  if (!cache.ok()) return Reply::error(cache.error);
  auto dir = hv::conf_files::mpv_shader_cache_dir(*cache.path);
  // As with the other folders handed out here, the player is allowed this value only after the
  // folder has been obtained.
  if (dir) hv::mpv_bridge::allow_value("gpu-shader-cache-dir", dir->string());
  return text_or_error(dir);
}

Reply take_fullscreen_request(OpenRequests* p) { return json_reply(p->take_fullscreen_request()); }

Reply third_party_notices(const Env*) {
  // The notices are looked up in the folder of the executable, so the file has to be installed
  // beside the program.
  auto exe = hv::app_dir::exe_dir();
  if (!exe.ok()) return Reply::error(exe.error);
  auto text = hv::conf_files::third_party_notices(*exe.path);
  return text ? json_reply(*text) : Reply::error(text.error());
}

}  // namespace

// Appends one entry per command. The descriptors after the body must stand in the order of the
// body's parameters. Their text is the key the page sends, which may differ from the C++ name:
// `confRefused` fills `refused`, and `infoHash` fills `hash`. A command name must not occur in any
// other table either, as a duplicate aborts the program when the tables are joined.
void add_host_commands(std::vector<Entry>& t) {
  using D = Arg<double>;
  using U32 = Arg<std::uint32_t>;
  const Arg<S> path{"path"};
  const Arg<bool> on{"on"};
  // Used by open_file_ready, take_pending_files and take_fullscreen_request, which all work on an
  // OpenRequests object. It is passed as a pointer that the bodies use without a null test.
  const Managed<OpenRequests> pending{"state"};
  const Managed<hv::host::CastService> cast{"service"};
  t.push_back(command("audio_output_default", Sync, audio_output_default));
  t.push_back(command("portable_state", Sync, portable_state, AppHandle{}));
  t.push_back(command("shell_handler_set", Sync, shell_handler_set, on, AppHandle{}));
  t.push_back(command("shell_handler_state", Sync, shell_handler_state, AppHandle{}));
  t.push_back(command("take_launch_magnet", Sync, take_launch_magnet));
  t.push_back(command("plugin:deep-link|get_current", Sync, deep_link_current));
  t.push_back(command("plugin:deep-link|register", Sync, deep_link_register, Arg<S>{"protocol"}));
  // The mode decides where the body runs. A Sync body holds up the thread that called the
  // dispatcher until it returns; an Async one runs on a pool thread, possibly beside other
  // commands, so state it shares with them must allow that.
  t.push_back(command("update_check", Async, update_check, AppHandle{}));
  t.push_back(command("update_commit", Async, update_commit, AppHandle{}));
  t.push_back(command("update_prepare", Async, update_prepare, AppHandle{}));
  t.push_back(command("user_mpv_conf", Sync, user_mpv_conf, AppHandle{}));
  t.push_back(command("ytdlp_path", Sync, ytdlp_path));

  t.push_back(command("mpv_wid", Sync, mpv_wid, WebviewWindow{}));
  t.push_back(command("zoom_pan", Sync, zoom_pan, AppHandle{}, CallingWindow{}, D{"z"}, D{"x"}, D{"y"}));
  t.push_back(command("hdr_status", Sync, hdr_status, WebviewWindow{}));
  t.push_back(command("paths_exist", Sync, paths_exist, Arg<Texts>{"paths"}));
  t.push_back(command("open_file_ready", Sync, open_file_ready, AppHandle{}, pending));
  t.push_back(command("double_click_time", Sync, double_click_time));
  t.push_back(command("primary_button_down", Sync, primary_button_down));
  t.push_back(command("window_float_over_fullscreen", Sync, window_float_over_fullscreen, WebviewWindow{}, on));

  t.push_back(command("debug_log_set", Sync, debug_log_set, on));
  t.push_back(command("debug_log_state", Sync, debug_log_state));
  t.push_back(command("diag_collect", Sync, diag_collect, Arg<bool>{"confRefused"}, AppHandle{}));
  t.push_back(command("diag_mpv_log_path", Sync, diag_mpv_log_path, AppHandle{}));
  t.push_back(command("diag_save", Sync, diag_save, path, Arg<S>{"text"}));
  t.push_back(command("external_track_dirs", Async, external_track_dirs, path));
  t.push_back(command("net_interfaces", Async, net_interfaces));
  t.push_back(command("now_playing_set", Async, now_playing_set, Arg<hv::records::NowPlaying>{"info"}, AppHandle{}));
  t.push_back(command("screenshot_clip_path", Sync, screenshot_clip_path, AppHandle{}));
  t.push_back(command("screenshot_dir", Sync, screenshot_dir, AppHandle{}));
  t.push_back(command("screenshot_to_clipboard", Sync, screenshot_to_clipboard, path));
  t.push_back(command("clipboard_write_text", Sync, clipboard_write_text, Arg<S>{"text"}));
  t.push_back(command("subtitle_font_add", Async, subtitle_font_add, path, AppHandle{}));
  t.push_back(command("subtitle_font_remove", Sync, subtitle_font_remove, AppHandle{}, Arg<S>{"name"}));
  t.push_back(command("subtitle_fonts_dir", Sync, subtitle_fonts_dir, AppHandle{}));
  t.push_back(command("subtitle_fonts_list", Async, subtitle_fonts_list, AppHandle{}));
  t.push_back(command("trash_file", Async, trash_file, path, Managed<hv::host::ThumbState>{"state"}));
  t.push_back(command("window_buttons", Async, window_buttons, Arg<bool>{"visible"}, WebviewWindow{}));
  t.push_back(command("window_enter_fullscreen", Async, window_enter_fullscreen, WebviewWindow{}));
  // Six values fill `x`, `y`, `w`, `h`, `ms` and the window. The four doubles have the same type,
  // so swapping two of them would still compile and move the window wrongly.
  t.push_back(command("window_frame_glide", Async, window_frame_glide, D{"x"}, D{"y"}, D{"width"}, D{"height"}, U32{"ms"}, WebviewWindow{}));
  t.push_back(command("window_fullscreen_mask", Async, window_fullscreen_mask, WebviewWindow{}));
  t.push_back(command("window_pinch_mode", Sync, window_pinch_mode, Arg<bool>{"resize"}));
  t.push_back(command("window_shape_lock", Sync, window_shape_lock, U32{"width"}, U32{"height"}, WebviewWindow{}));
  t.push_back(command("window_video_fade", Async, window_video_fade, D{"to"}, U32{"ms"}, WebviewWindow{}));

  t.push_back(command("announce_first_start", Sync, announce_first_start));
  t.push_back(command("cast_discover_start", Sync, cast_discover_start, Opt<Texts>{"hints"}, cast));
  t.push_back(command("cast_discover_stop", Sync, cast_discover_stop, cast));
  t.push_back(command("libmpv_load_error", Sync, libmpv_load_error));
  t.push_back(command("now_playing_start", Sync, now_playing_start, AppHandle{}));
  t.push_back(command("take_pending_files", Sync, take_pending_files, pending));
  t.push_back(command("torrent_offline_file", Sync, torrent_offline_file, Arg<S>{"infoHash"}, Arg<std::uint64_t>{"index"}, AppHandle{}));
  t.push_back(command("webview_version", Sync, webview_version));

  t.push_back(command("folder_entries", Sync, folder_entries, path));
  // The optional value carries meaning: with it the key is set, without it the key's line in the
  // file is commented out.
  t.push_back(command("mpv_conf_set", Sync, mpv_conf_set, Arg<S>{"key"}, Opt<S>{"value"}, AppHandle{}));
  t.push_back(command("mpv_shader_cache_dir", Sync, mpv_shader_cache_dir, AppHandle{}));
  t.push_back(command("take_fullscreen_request", Sync, take_fullscreen_request, pending));
  t.push_back(command("third_party_notices", Sync, third_party_notices, AppHandle{}));
}

}  // namespace hv::commands
