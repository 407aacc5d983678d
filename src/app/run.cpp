#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/log.h>
}

#include "src/cast/service/cast_service.h"
#include "src/dlna/headless/headless.h"
#include "src/dlna/runtime/runtime.h"
#include "src/dlna/service/service.h"
#include "src/external_dirs/external_dirs.h"
#include "src/audio_outputs/audio_outputs.h"
#include "src/host/install_entry.h"
#include "src/app/intake.h"
#include "src/app/pending_open.h"
#include "src/host/process_args.h"
#include "src/host/services.h"
#include "src/app/startup.h"
#include "src/host/test_hooks.h"
#include "src/host/test_report.h"
#include "src/update/files/update_files.h"
#include "src/commands/conf_files.h"
#include "src/commands/dispatch.h"
#include "src/commands/transport_glue.h"
#include "src/install_count/install_count.h"
#include "src/logs/native_log.h"
#include "src/mpv_conf/mpv_conf.h"
#include "base/app_dir/app_dir.h"
#include "src/platform/close_request/close_request.h"
#include "src/platform/drop/drop.h"
#include "src/platform/file_limit/file_limit.h"
#include "src/platform/main_loop/main_loop.h"
#include "src/platform/mpv_bridge/mpv_bridge.h"
#include "base/log/log.h"
#include "src/platform/player_lib/player_lib.h"
#include "src/platform/single_instance/single_instance.h"
#include "src/platform/transport/transport.h"
#include "src/platform/webview/webview.h"
#include "src/platform/webview_runtime/webview_runtime.h"
#include "src/shell/entry.h"
#include "src/thumbs/cache/thumb_cache.h"
#include "src/torrent/service/service.h"
#include "src/platform/window/window.h"
#include "src/window_shape/window_shape.h"

extern "C" void hv_ui_register(void);

namespace hv::app {
namespace fs = std::filesystem;
using nlohmann::json;
using hv::host::find_install_entry;
using hv::host::kProductName;
using hv::host::process_args;
using hv::host::register_services;
using hv::host::ServiceRegistry;
using hv::host::set_process_args;
using hv::host::test_report;
using hv::host::test_report_on;
namespace win = hv::window;

namespace {

struct App {
  ServiceRegistry services;
  std::shared_ptr<PendingOpen> pending;
  std::unique_ptr<single_instance::Listener> listener;
  bool preloading = false;  // the launch file opens ahead of the page
  bool page_after_paint = false;  // and the page is made after the window's first paint
};

App& app() {
  static App* a = new App;
  return *a;
}

const char* env(const char* name) { return std::getenv(name); }

void report_pending(const PendingOpen& p) {
  if (!test_report_on()) return;
  test_report(json{{"event", "pending"}, {"files", p.peek_files()}, {"fullscreen", p.fullscreen_waiting()}}.dump());
}

// A later launch, on the main thread.
void on_second_launch(single_instance::Launch launch) {
  PendingOpen* pending = app().pending.get();
  hv::window::unminimize_and_focus(hv::window::main_label);
  std::vector<std::string> after(launch.args.empty() ? launch.args.end() : launch.args.begin() + 1,
                                 launch.args.end());
  if (has_fullscreen_flag(after)) pending->request_fullscreen();
  std::optional<std::string> cwd;
  if (!launch.cwd.empty()) cwd = launch.cwd;
  pending->append_pending_files(collect_cli_open_args(after, cwd));
  std::vector<std::string> links = collect_launch_links(after);
  if (!links.empty()) hv::transport::emit("deep-link://new-url", json(links).dump());
  report_pending(*pending);
}

hv::webview::SessionDirs webview_dirs() {
  if (const auto& root = hv::app_dir::portable_root()) return {*root / "webview", *root / "webview" / "cache"};
  hv::app_dir::DirResult data = hv::app_dir::app_dir(hv::app_dir::Kind::data);
  hv::app_dir::DirResult cache = hv::app_dir::app_dir(hv::app_dir::Kind::cache);
  fs::path d = data.ok() ? *data.path / "webview" : fs::path();
  fs::path c = cache.ok() ? *cache.path / "webview" : d / "cache";
  return {d, c};
}

bool this_copy_installed() {
  hv::app_dir::DirResult dir = hv::app_dir::exe_dir();
  const auto& env = hv::shell::program_env();
  return dir.ok() && env.registry && find_install_entry(*env.registry, kProductName, *dir.path).has_value();
}

// Hands the window layer to the shape and glide commands and reports the
// main window's moves to its page; after the windows exist.
void install_window_shape() {
  hv::window_shape::Platform p;
  p.read = [](const std::string& label) -> std::optional<hv::window_shape::RectD> {
    auto r = win::outer_rect_of(label);
    if (!r) return std::nullopt;
    return hv::window_shape::RectD{double(r->x), double(r->y), double(r->w), double(r->h)};
  };
  p.place = [](const std::string& label, const hv::window_shape::RectD& r) {
    win::set_outer(label, {hv::window_shape::trunc_i32(r.x), hv::window_shape::trunc_i32(r.y),
                           hv::window_shape::trunc_i32(r.width), hv::window_shape::trunc_i32(r.height)});
  };
  p.set_aspect = [](const std::string& label, std::uint32_t w, std::uint32_t h) { win::set_aspect(label, w, h); };
  p.on_ui = hv::main_loop::run_on_ui;
  p.emit = [](const std::string& event, const std::string& json_text) { hv::transport::emit(event, json_text); };
  p.after = [](unsigned ms, std::function<void()> fn) { hv::main_loop::after(ms, std::move(fn)); };
  p.min_size = [](const std::string& label) {
    auto m = win::min_size_of(label);
    return m ? hv::window_shape::Size{m->x, m->y} : hv::window_shape::Size{};
  };
  p.fills_screen = [](const std::string& label) { return win::is_maximized(label) || win::is_fullscreen(label); };
  hv::window_shape::set_platform(std::move(p));
  win::on_resized_outside([](std::string_view label, const win::Rect& before, const win::Rect& now) {
    auto rect = [](const win::Rect& r) { return hv::window_shape::RectI{r.x, r.y, r.x + r.w, r.y + r.h}; };
    hv::window_shape::window_resized(std::string(label), rect(before), rect(now));
  });
  win::on_moved([](std::string_view label, int x, int y) {
    hv::transport::emit_to(label, "halvane://window-moved", json{{"x", x}, {"y", y}}.dump());
  });
}

// A cast the lost page ran has nobody left to follow or control it.
void stop_casting_for_lost_page() {
  auto* cast = app().services.get<hv::host::CastService>();
  auto* dlna = app().services.get<hv::host::DlnaService>();
  bool casting = false, renderer = false;
  if (cast) {
    std::lock_guard lk(cast->mutex);
    casting = cast->session != nullptr;
  }
  if (dlna) {
    std::lock_guard lk(dlna->mutex);
    renderer = dlna->session != nullptr;
  }
  if (!casting && !renderer) return;
  hv::log::line("cast", "casting stopped: the page that ran it lost its web process");
  if (casting) hv::cast::cast_disconnect(*cast);
  if (renderer && cast) {
    try {
      // Its renderer is told to stop over the network: not on the main thread.
      std::thread([dlna, cast] {
        try {
          hv::dlna::run_to_end(hv::dlna::dlna_disconnect(*dlna, *cast));
        } catch (const std::exception& e) {
          hv::log::line("cast", std::string("could not stop the renderer: ") + e.what());
        }
      }).detach();
    } catch (const std::system_error&) {
      hv::log::line("cast", "could not stop the renderer: no thread for it");
    }
  }
}

// The restore a page leaves itself when it loads again on purpose (after an
// update), here for the page that lost its process.
std::string restore_marker_script(const hv::mpv_bridge::Playing& playing) {
  const json marker = {{"path", playing.path}, {"pos", playing.position}, {"paused", playing.paused}};
  return "try { localStorage.setItem('halvane.resume', " + hv::transport::js_string(marker.dump()) +
         "); } catch (e) {}";
}

// A page that lost its web process loads again; the main window's comes
// back to the file that plays on, where it is and as paused as it was.
void reload_lost_page(const std::string& label, hv::webview::Reload reload) {
  if (test_report_on()) test_report(json{{"event", "page-lost"}, {"window", label}}.dump());
  if (label != hv::window::main_label) return reload("");
  stop_casting_for_lost_page();
  auto again = std::make_shared<hv::webview::Reload>(std::move(reload));
  hv::mpv_bridge::keep_for_next_page(label, [again](std::optional<hv::mpv_bridge::Playing> playing) {
    std::string script = playing ? restore_marker_script(*playing) : std::string();
    hv::main_loop::post([again, script = std::move(script)] { (*again)(script); });
  });
}

void setup_app() {
  avdevice_register_all();
  {
    hv::app_dir::DirResult cache = hv::app_dir::app_dir(hv::app_dir::Kind::cache);
    hv::thumbs::remove_stale_poster_frames(
        {cache.ok() ? std::optional<fs::path>(*cache.path) : std::nullopt, cache.ok() ? "" : cache.error});
  }
  hv::audio_outputs::start_audio_output_watcher(
      [](const std::string& json) { hv::transport::emit("halvane://audio-output", json); });
  SetupSwitches switches = read_setup_switches(env);
  hv::dlna::start_headless(*app().services.get<hv::host::DlnaService>(), *app().services.get<hv::host::CastService>(),
                           switches.dlna_probe, switches.dlna_play, switches.dlna_target);
  try {
    std::thread([] { hv::shell::refresh_shell_registration(hv::shell::program_env(), this_copy_installed); }).detach();
  } catch (const std::system_error&) {
    hv::log::line("startup", "failed to spawn thread");
    std::exit(1);
  }
  hv::shell::shell_handler_from_environment(hv::shell::program_env());
  av_log_set_level(AV_LOG_ERROR);

  hv::app_dir::DirResult config = hv::app_dir::app_dir(hv::app_dir::Kind::config);
  std::optional<fs::path> config_dir = config.ok() ? std::optional<fs::path>(*config.path) : std::nullopt;
  hv::install_count::install_count_start(config_dir, HV_VERSION, hv::install_count::Options::from_environment(),
                                         [](std::function<void()> job) { std::thread(std::move(job)).detach(); });
  hv::mpv_conf::record_first_start(config_dir);

  hv::webview::on_page_lost(reload_lost_page);
  // The web engine's processes would take the CPU the preloaded file's
  // first picture needs.
  if (app().page_after_paint)
    hv::window::after_first_paint([] { hv::webview::init("/app/halvane/ui", webview_dirs()); });
  else
    hv::webview::init("/app/halvane/ui", webview_dirs());
  if (std::string err = hv::window::create_main(hv::webview::page_uri("index.html")); !err.empty())
    hv::log::line("startup", "could not create the window: " + err);
  if (std::string err = hv::window::create_veil(hv::webview::page_uri("veil")); !err.empty())
    hv::log::line("veil", "could not create the shutter window: " + err);
  if (!hv::window::exists(hv::window::main_label)) return;
  install_window_shape();
  hv::drop::attach(hv::window::gtk_window(hv::window::main_label), [](std::string payload) {
    if (test_report_on()) test_report(R"({"event":"drag-drop","payload":)" + payload + "}");
    hv::transport::emit_to(hv::window::main_label, hv::drop::event_name, std::move(payload));
  });
  hv::close_request::attach(hv::window::gtk_window(hv::window::main_label), [] {
    if (test_report_on()) test_report(R"({"event":"close-requested"})");
    hv::transport::emit_to(hv::window::main_label, hv::close_request::event_name, "null");
  });
  hv::window::ensure_on_screen(hv::window::main_label);
  // The preloaded file's picture shows as soon as it is drawn.
  if (app().preloading) hv::window::show_without_focus(hv::window::main_label);
  // Shown by the page once it runs; this makes it appear even if it never
  // does. (A whole-second timer may fire most of a second late.)
  hv::main_loop::after(3000, [] { hv::window::show_without_focus(hv::window::main_label); });
}

// The one file given at launch opens while the window and its page are made,
// with what the page would set before opening it (the page sets them again
// and takes the file over), so its first frame shows before the page runs.
std::optional<hv::mpv_bridge::Preload> launch_preload() {
  const auto& launch = process_args();
  std::vector<std::string> after(launch.args.empty() ? launch.args.end() : launch.args.begin() + 1, launch.args.end());
  std::vector<std::string> files = collect_cli_open_args(after, launch.cwd);  // as the page will take them
  std::error_code ec;
  if (files.size() != 1 || !fs::is_regular_file(files[0], ec)) return std::nullopt;
  hv::mpv_bridge::Preload preload;
  preload.path = files[0];
  preload.options = [path = files[0]] {
    hv::external_dirs::TrackDirs dirs = hv::external_dirs::external_track_dirs(path);
    std::vector<std::string> subs = dirs.subs;
    for (const char* d : {"Subs", "subs", "Subtitles", "subtitles"})
      if (std::find(subs.begin(), subs.end(), d) == subs.end()) subs.emplace_back(d);
    hv::mpv_bridge::Preload::Options o = {{"hwdec", "auto-safe"},           {"osc", "no"},
                                          {"input-default-bindings", "no"}, {"audio-display", "no"},
                                          {"sub-auto", "fuzzy"},            {"audio-file-auto", "fuzzy"},
                                          {"sub-file-paths", subs},           {"audio-file-paths", dirs.audio}};
    hv::app_dir::DirResult cache = hv::app_dir::app_dir(hv::app_dir::Kind::cache);
    if (cache.ok())
      if (auto shaders = hv::conf_files::mpv_shader_cache_dir(*cache.path); shaders.ok())
        o.emplace_back("gpu-shader-cache-dir", shaders->string());
    return o;
  };
  return preload;
}

// A portable copy leaves nothing behind on the machine: the caches and
// runtime files of the libraries it uses go under its own cache folder too.
void keep_libraries_portable() {
  const auto& root = hv::app_dir::portable_root();
  if (!root) return;
  fs::path libs = *root / "cache" / "libraries";
  std::error_code ec;
  fs::create_directories(libs / "runtime", ec);
  fs::permissions(libs / "runtime", fs::perms::owner_all, ec);
  setenv("XDG_CACHE_HOME", libs.c_str(), 1);
  if (env("XDG_RUNTIME_DIR") == nullptr) setenv("XDG_RUNTIME_DIR", (libs / "runtime").c_str(), 1);
}

}  // namespace

int run(int argc, char** argv) {
  set_process_args(argc, argv);
  std::vector<std::string> after(argv + (argc > 0 ? 1 : 0), argv + argc);

  if (ShellFlag flag = shell_flag(after); flag != ShellFlag::none) {
    hv::shell::run_shell_flag(flag == ShellFlag::register_shell);
    return 0;
  }

  std::string limit_line = "open-file limit: " + std::to_string(hv::file_limit::raise_open_file_limit());
  hv::logs::stderr_capture_start();
  hv::log::line("startup", limit_line);
  keep_libraries_portable();

  // A copy started by an in-place update lets the previous one end first.
  hv::update_files::wait_previous_copy(after);
  if (!hv::webview_runtime::ensure_runtime()) return 0;
  hv::player_lib::load_libmpv_library();

  // Window placement, always-on-top and taskbar hints need X11.
  setenv("GDK_BACKEND", "x11", 0);

  app().pending = std::make_shared<PendingOpen>(
      has_fullscreen_flag(after), [] { hv::transport::emit("halvane://open-file", "null"); }, process_args);
  hv::app_dir::DirResult thumb_cache = hv::app_dir::app_dir(hv::app_dir::Kind::cache);
  register_services(app().services, app().pending,
                    {thumb_cache.ok() ? std::optional<fs::path>(*thumb_cache.path) : std::nullopt,
                     thumb_cache.ok() ? "" : thumb_cache.error});

  hv::mpv_bridge::set_event_sink([](const std::string& label, const std::string& payload) {
    hv::mpv_bridge::emit_to_page(label, payload);
    if (test_report_on()) test_report(R"({"event":"mpv","window":")" + label + R"(","payload":)" + payload + "}");
  });
  hv::transport::set_handler([](const hv::transport::Call& call) {
    if (test_report_on())
      test_report(json{{"event", "command"}, {"window", call.window}, {"name", call.name}}.dump());
    if (call.name == "open_file_ready") {
      hv::host::test_calls_on_page_ready(call.window);
      hv::host::test_settings_on_page_ready(call.window);
    }
    if (!hv::commands::dispatch(app().services, call))
      hv::transport::reply_err(call.id, hv::commands::not_found_text(call.name));
  });
  hv_ui_register();

  // One copy per user: a later launch hands over and ends before any window.
  hv::app_dir::DirResult cache = hv::app_dir::app_dir(hv::app_dir::Kind::cache);
  fs::path channel = hv::single_instance::channel_dir(env("XDG_RUNTIME_DIR"), cache.ok() ? *cache.path : fs::path("/tmp"));
  hv::single_instance::Launch self = {process_args().args, process_args().cwd.value_or("")};
  hv::single_instance::Claim claim = hv::single_instance::claim(channel, self, [](hv::single_instance::Launch l) {
    auto launch = std::make_shared<hv::single_instance::Launch>(std::move(l));
    hv::main_loop::post([launch] { on_second_launch(std::move(*launch)); });
  });
  if (claim.role == hv::single_instance::Role::handed_off) {
    hv::logs::stderr_capture_drain(500);
    return 0;
  }
  if (claim.role == hv::single_instance::Role::busy) {
    // A second full copy on the same folders would be worse than no start.
    hv::log::line("startup", "a running copy holds the instance: " + claim.error);
    hv::logs::stderr_capture_drain(500);
    return 1;
  }
  if (claim.role == hv::single_instance::Role::alone)
    hv::log::line("startup", "no single-instance channel: " + claim.error);
  app().listener = std::move(claim.listener);
  // Only the copy that keeps running finishes an update: the update lock is
  // per process, so a copy that only hands its file over could remove
  // `.update` or replay the journal while the running one commits.
  hv::update_files::start_swap_finisher(hv::app_dir::exe_dir().path);

  // The user's locale with C numbers, which libmpv needs, set before its
  // player starts on a thread of its own while GTK starts here.
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  app().preloading = hv::mpv_bridge::prestart(hv::window::main_label, launch_preload());
  if (!hv::main_loop::open_display()) {
    hv::log::line("startup", "cannot open the display");
    hv::logs::stderr_capture_drain(500);
    return 1;
  }

  // The renderer, and with it the launch file, starts before the window.
  if (app().preloading) app().page_after_paint = hv::window::prepare_video_context();
  hv::window::on_main_destroyed(hv::main_loop::quit);
  hv::main_loop::quit_on_terminate();
  if (test_report_on())
    hv::window::on_mapped([](std::string_view label, int w, int h) {
      test_report(json{{"event", "mapped"}, {"window", label}, {"width", w}, {"height", h}}.dump());
    });
  setup_app();
  hv::host::test_watch_start();
  hv::main_loop::run();
  // Pieces verified since the last have-bitfield flush are kept.
  hv::torrent::stop_process_torrent_session();
  return 0;
}

}  // namespace hv::app
