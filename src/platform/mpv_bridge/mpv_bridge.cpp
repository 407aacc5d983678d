#include "src/platform/mpv_bridge/mpv_bridge.h"

#include <dlfcn.h>
#include <glib.h>
#include <mpv/client.h>
#include <mpv/render_gl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <variant>
#include <map>
#include <utility>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/log/log.h"
#include "src/path_grants/path_grants.h"
#include "src/platform/mpv_bridge/mpv_guard.h"
#include "src/platform/mpv_bridge/mpv_values.h"
#include "src/platform/player_lib/player_lib.h"
#include "src/platform/transport/transport.h"
#include "src/platform/window/window.h"

namespace hv::mpv_bridge {
using nlohmann::json;

namespace {

// libmpv's functions, looked up in the copy player_lib loaded.
struct Api {
#define HV_MPV_FN(n) decltype(&::n) n = nullptr;
#define HV_MPV_FNS(X)                                                                                      \
  X(mpv_create) X(mpv_initialize) X(mpv_terminate_destroy) X(mpv_set_option_string) X(mpv_set_option)     \
  X(mpv_command_node)                                                                                    \
  X(mpv_set_property) X(mpv_get_property) X(mpv_observe_property) X(mpv_unobserve_property) X(mpv_wait_event)                       \
  X(mpv_set_wakeup_callback) X(mpv_error_string) X(mpv_free) X(mpv_free_node_contents)                    \
  X(mpv_request_log_messages) X(mpv_create_client) X(mpv_destroy)                                         \
  X(mpv_render_context_create) X(mpv_render_context_set_update_callback) X(mpv_render_context_update)    \
  X(mpv_render_context_render) X(mpv_render_context_free)
  HV_MPV_FNS(HV_MPV_FN)
  bool ok = false;
};

const Api& api() {
  static const Api a = [] {
    Api out;
    void* lib = hv::player_lib::libmpv_handle();
    if (lib == nullptr) return out;
    bool all = true;
#define HV_MPV_LOOK(n)                                              \
  out.n = reinterpret_cast<decltype(out.n)>(::dlsym(lib, #n));      \
  all = all && out.n != nullptr;
    HV_MPV_FNS(HV_MPV_LOOK)
    out.ok = all;
    return out;
  }();
  return a;
}

std::string err_text(int code) { return api().mpv_error_string(code); }

// What every player of the program gets, whatever the page asks: the render
// API's output, and its own name in the sound server's mixer (libmpv says
// "mpv" there otherwise).
int set_fixed_options(mpv_handle* h) {
  int r = api().mpv_set_option_string(h, "vo", "libmpv");
  if (r >= 0) r = api().mpv_set_option_string(h, "audio-client-name", "Halvane");
  return r;
}

constexpr std::string_view second_delay_name = "secondary-sub-delay";

bool held_name(std::string_view name) {
  return name.rfind("user-data/", 0) == 0 || name == "video-crop" || name == second_delay_name;
}

// Reply ids of the bridge's own observations: shared-script-properties, and
// what the secondary subtitle's own delay depends on.
constexpr uint64_t shared_props_id = UINT64_MAX;
constexpr uint64_t sub_delay_id = UINT64_MAX - 1;
constexpr uint64_t second_sid_id = UINT64_MAX - 2;

// Draws the player's frames into the main window's GL area.
class Renderer : public hv::window::VideoRenderer, public std::enable_shared_from_this<Renderer> {
 public:
  explicit Renderer(mpv_handle* h) : handle_(h) {}

  // For a player still starting on the worker: its context waits for that
  // start, and `first` runs once the first context is made.
  void after_start(std::shared_future<bool> started, std::function<void()> first) {
    started_ = std::move(started);
    first_ = std::move(first);
  }

  void realize(ProcAddress lookup, void* ctx) override {
    if (started_.valid() && !started_.get()) return;
    lookup_ = lookup;
    lookup_ctx_ = ctx;
    mpv_opengl_init_params gl{};
    gl.get_proc_address = [](void* self, const char* name) -> void* {
      auto* r = static_cast<Renderer*>(self);
      return r->lookup_(r->lookup_ctx_, name);
    };
    gl.get_proc_address_ctx = this;
    // No advanced control: with it the core may wait for this (main) thread, which also
    // makes synchronous player calls for the page, and the two deadlock.
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
        {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
        {MPV_RENDER_PARAM_INVALID, nullptr}};
    int r = api().mpv_render_context_create(&ctx_, handle_, params);
    if (r < 0) {
      ctx_ = nullptr;
      hv::log::line("libmpv", "could not start the video renderer: " + err_text(r));
      return;
    }
    auto* weak = new std::weak_ptr<Renderer>(weak_from_this());
    weak_ctx_.reset(weak);
    api().mpv_render_context_set_update_callback(ctx_, &Renderer::on_update, weak);
    if (auto first = std::exchange(first_, nullptr)) first();
  }

  void render(int fbo, int width, int height) override {
    if (ctx_ == nullptr) return;
    api().mpv_render_context_update(ctx_);
    mpv_opengl_fbo target{fbo, width, height, 0};
    int flip = 1, block = 0;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &target},
                                 {MPV_RENDER_PARAM_FLIP_Y, &flip},
                                 {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    api().mpv_render_context_render(ctx_, params);
  }

  void unrealize() override {
    if (ctx_ == nullptr) return;
    api().mpv_render_context_free(ctx_);  // no update callback after this
    ctx_ = nullptr;
    weak_ctx_.reset();
  }

 private:
  // Any thread: the draw happens on the main thread.
  static void on_update(void* weak) {
    auto self = static_cast<std::weak_ptr<Renderer>*>(weak)->lock();
    if (!self || self->queued_.exchange(true)) return;
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, [](gpointer p) -> gboolean {
      auto* w = static_cast<std::weak_ptr<Renderer>*>(p);
      if (auto r = w->lock()) {
        r->queued_ = false;
        hv::window::queue_video_render();
      }
      return G_SOURCE_REMOVE;
    }, new std::weak_ptr<Renderer>(self), [](gpointer p) { delete static_cast<std::weak_ptr<Renderer>*>(p); });
  }

  mpv_handle* handle_;
  mpv_render_context* ctx_ = nullptr;
  ProcAddress lookup_ = nullptr;
  void* lookup_ctx_ = nullptr;
  std::unique_ptr<std::weak_ptr<Renderer>> weak_ctx_;
  std::atomic<bool> queued_{false};
  std::shared_future<bool> started_;
  std::function<void()> first_;
};

// A launch file the player opened before the page asked for it.
struct Preloaded {
  std::string path;
  bool loaded = false;     // its file-loaded came
  bool restarted = false;  // and its first frame is up
  // A file that played on while its page was loaded again: it stays where
  // it is, whatever start the new page sets.
  bool stays = false;
};

struct Player {
  std::string label;
  mpv_handle* handle = nullptr;
  std::vector<std::string> observed;  // the page's names, by reply id
  std::set<std::string> observed_held;
  std::map<std::string, json> held;  // values this libmpv has no property for
  double second_delay = 0;           // the page's secondary-sub-delay
  // The shifted copy that stands in for an external secondary subtitle file.
  struct Shifted {
    int64_t id = 0;
    std::string url;
    std::string file, title, lang;
    double shift = 0;
  };
  std::optional<Shifted> shifted;
  std::map<std::string, bool, std::less<>> integer_options;  // by name, as this libmpv types them
  std::shared_ptr<Renderer> renderer;
  std::atomic<bool> wake_queued{false};
  std::optional<Preloaded> preload;  // until the page's own loadfile of it
  // The last entries the page took out of the play queue: the page moves
  // the playing file to the trash only after the player let go of it.
  std::deque<std::string> let_go;
  // The player's error messages, on a client of their own: libmpv hands a
  // client its queued events before any log message, so on the player's
  // handle yt-dlp's reason for a failed link came after that link's end.
  mpv_handle* errors = nullptr;
};

// A player started ahead of the page.
struct Warm {
  std::string label;  // the wake-up's context, as long as it is set
  mpv_handle* handle = nullptr;
  std::optional<std::string> to_open;  // the launch file, once the renderer is made
  std::optional<Preloaded> preload;    // opened
  std::shared_ptr<Renderer> renderer;  // drawing it
};

struct State {
  std::map<std::string, std::unique_ptr<Player>, std::less<>> players;
  // Started ahead of the page, not yet taken by an init (worker only).
  std::map<std::string, std::unique_ptr<Warm>, std::less<>> warm;
  EventSink sink = emit_to_page;
};

State& state() {
  static State* s = new State;
  return *s;
}

// Every libmpv call except rendering runs on this one thread: the main
// thread renders, and a render thread must never wait for the player's core
// (which may itself be waiting for a frame to be drawn).
class Worker {
 public:
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

Worker& worker() {
  static Worker* w = new Worker;
  return *w;
}

// From the worker: runs `fn` on the main thread and waits for it.
void on_main_and_wait(std::function<void()> fn) {
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::function<void()> fn;
  };
  auto d = std::make_shared<Done>();
  d->fn = std::move(fn);
  auto* boxed = new std::shared_ptr<Done>(d);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        auto& d = *static_cast<std::shared_ptr<Done>*>(p);
        d->fn();
        {
          std::lock_guard lock(d->m);
          d->done = true;
        }
        d->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::shared_ptr<Done>*>(p); });
  std::unique_lock lock(d->m);
  d->cv.wait(lock, [&] { return d->done; });
}

void set_renderer(std::shared_ptr<hv::window::VideoRenderer> r) {
  on_main_and_wait([r = std::move(r)]() mutable { hv::window::set_video_renderer(std::move(r)); });
}

void send(const Player& p, std::string_view event, json name = nullptr, json data = nullptr,
          json reason = nullptr) {
  json payload = {{"event", event}, {"name", std::move(name)}, {"data", std::move(data)}, {"reason", std::move(reason)}};
  state().sink(p.label, payload.dump());
}

json property_data(const mpv_event_property& prop) {
  switch (prop.format) {
    case MPV_FORMAT_FLAG: return json(*static_cast<int*>(prop.data) != 0);
    case MPV_FORMAT_INT64: return json(*static_cast<int64_t*>(prop.data));
    case MPV_FORMAT_DOUBLE: return json(*static_cast<double*>(prop.data));
    case MPV_FORMAT_STRING: {
      const char* s = *static_cast<char**>(prop.data);
      return s ? json(std::string(s)) : json();
    }
    case MPV_FORMAT_NODE: return node_to_json(*static_cast<mpv_node*>(prop.data));
    default: return json();
  }
}

void reconcile_second_sub(Player& p);

// Whether an event of a preloaded file is kept from the page, which has not
// asked for that file yet. Its end (a failure, or the page opening another
// file over it) ends the preload: a later loadfile of it opens it afresh.
bool held_back(std::optional<Preloaded>& pre, mpv_event_id id) {
  if (!pre) return false;
  switch (id) {
    case MPV_EVENT_FILE_LOADED: pre->loaded = true; return true;
    case MPV_EVENT_PLAYBACK_RESTART: pre->restarted = pre->loaded; return true;
    case MPV_EVENT_END_FILE: pre.reset(); return true;
    default: return false;
  }
}

std::optional<std::string> get_text(Player& p, const std::string& name);
std::optional<int64_t> get_int(Player& p, const char* name);

// What the playlist entry `id` is, for the log: the kind of link or the
// file's extension, never its name, which the log must not keep.
std::string entry_kind(Player& p, int64_t id) {
  const int64_t count = get_int(p, "playlist-count").value_or(0);
  for (int64_t n = 0; n < count; ++n) {
    const std::string at = "playlist/" + std::to_string(n) + "/";
    if (get_int(p, (at + "id").c_str()) != id) continue;
    const std::string file = get_text(p, at + "filename").value_or("");
    if (const std::size_t colon = file.find("://"); colon != std::string::npos && colon > 0 && colon <= 16) {
      const std::string scheme = file.substr(0, colon);
      if (std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) { return std::isalnum(c) || c == '+'; }))
        return "a " + scheme + " link";
      return "a link";
    }
    const std::size_t slash = file.find_last_of('/');
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot - 1 > 5 || dot + 1 == name.size()) return "a file";
    const std::string ext = name.substr(dot + 1);
    if (!std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalnum(c); })) return "a file";
    return "a ." + ext + " file";
  }
  return "an entry no longer listed";
}

// What yt-dlp said since the last end of a file, for the page's message:
// its reason comes before the end it explains.
std::optional<std::string> ytdlp_said(Player& p) {
  std::optional<std::string> said;
  for (;;) {
    mpv_event* ev = p.errors ? api().mpv_wait_event(p.errors, 0) : nullptr;
    if (ev == nullptr || ev->event_id == MPV_EVENT_NONE) break;
    if (ev->event_id != MPV_EVENT_LOG_MESSAGE || said) continue;
    auto* m = static_cast<mpv_event_log_message*>(ev->data);
    said = ytdlp_error(m->prefix, m->level, m->text);
  }
  return said;
}

void drain(Player& p) {
  p.wake_queued = false;
  for (;;) {
    mpv_event* ev = api().mpv_wait_event(p.handle, 0);
    if (ev == nullptr || ev->event_id == MPV_EVENT_NONE) break;
    if (held_back(p.preload, ev->event_id)) continue;
    switch (ev->event_id) {
      case MPV_EVENT_PROPERTY_CHANGE: {
        auto* prop = static_cast<mpv_event_property*>(ev->data);
        if (ev->reply_userdata == sub_delay_id || ev->reply_userdata == second_sid_id) {
          reconcile_second_sub(p);
          break;
        }
        if (ev->reply_userdata == shared_props_id) {
          for (auto& [name, value] : script_property_updates(property_data(*prop), p.observed_held, p.held)) {
            p.held[name] = value;
            send(p, "property-change", name, std::move(value));
          }
          break;
        }
        std::string name = ev->reply_userdata < p.observed.size() ? p.observed[ev->reply_userdata] : prop->name;
        send(p, "property-change", name, property_data(*prop));
        break;
      }
      case MPV_EVENT_FILE_LOADED:
        // A file the player opened: its folder is one the page may list.
        if (auto path = get_text(p, "path"); path && !path->empty() && path->front() == '/')
          hv::path_grants::grant_file(*path);
        send(p, "file-loaded");
        break;
      case MPV_EVENT_END_FILE: {
        auto* end = static_cast<mpv_event_end_file*>(ev->data);
        p.shifted.reset();  // its tracks went with the file
        const std::optional<std::string> said = ytdlp_said(p);
        if (end->reason == MPV_END_FILE_REASON_ERROR) {
          hv::log::line("libmpv", "could not open " + entry_kind(p, end->playlist_entry_id) + ": " +
                                      err_text(end->error) + (said ? " (yt-dlp: " + *said + ")" : ""));
          // Why it failed, for the page's message.
          json payload = {{"event", "end-file"}, {"name", nullptr}, {"data", nullptr},
                          {"reason", std::string(end_reason_name(end->reason))}, {"error", err_text(end->error)}};
          if (said) payload["ytdlp"] = *said;
          state().sink(p.label, payload.dump());
        } else {
          send(p, "end-file", nullptr, nullptr, std::string(end_reason_name(end->reason)));
        }
        break;
      }
      case MPV_EVENT_PLAYBACK_RESTART: send(p, "playback-restart"); break;
      case MPV_EVENT_QUEUE_OVERFLOW: send(p, "queue-overflow"); break;
      default: break;
    }
  }
}

// Any thread (libmpv's own): the events are read on the worker.
void on_wakeup(void* ctx) {
  auto* p = static_cast<Player*>(ctx);
  if (p->wake_queued.exchange(true)) return;
  worker().post([label = p->label] {
    auto& players = state().players;
    auto it = players.find(label);
    if (it != players.end()) drain(*it->second);
  });
}

// The events of a player started ahead of the page, before any init: only
// a preloaded file's progress is kept.
void drain_warm(Warm& w) {
  for (;;) {
    mpv_event* ev = api().mpv_wait_event(w.handle, 0);
    if (ev == nullptr || ev->event_id == MPV_EVENT_NONE) break;
    held_back(w.preload, ev->event_id);
  }
}

void on_warm_wakeup(void* ctx) {
  worker().post([label = *static_cast<const std::string*>(ctx)] {
    auto it = state().warm.find(label);
    if (it != state().warm.end()) drain_warm(*it->second);
  });
}

void end_warm(std::unique_ptr<Warm> w) {
  if (w->renderer) set_renderer(nullptr);
  api().mpv_set_wakeup_callback(w->handle, nullptr, nullptr);
  api().mpv_terminate_destroy(w->handle);
}

void end_player(std::unique_ptr<Player> p) {
  if (p->renderer) set_renderer(nullptr);  // frees the render context first
  // The player's end waits for every client of it.
  if (p->errors) api().mpv_destroy(p->errors);
  api().mpv_set_wakeup_callback(p->handle, nullptr, nullptr);
  api().mpv_terminate_destroy(p->handle);
}

Reply ok(json j = nullptr) { return {true, j.dump()}; }
Reply fail(std::string text) { return {false, std::move(text)}; }

// Sets the page's options on `h`: the video goes to the window's GL area,
// and the secondary subtitle's delay is the bridge's own. The error text of
// the first one refused, or nothing.
std::optional<std::string> set_options(mpv_handle* h, const json& options, double& second_delay) {
  for (auto it = options.begin(); it != options.end(); ++it) {
    const std::string& name = it.key();
    if (name == "wid" || name == "vo") continue;
    if (name == second_delay_name) {
      second_delay = delay_value(*it).value_or(0);
      continue;
    }
    std::string mpv_name(older_name(name));
    if (it->is_array()) {
      // A list as a list: libmpv splits a path list's text on ":".
      NodeHolder list(*it);
      if (int r = api().mpv_set_option(h, mpv_name.c_str(), MPV_FORMAT_NODE, list.get()); r < 0)
        return "Error setting option '" + name + "' to '" + it->dump() + "': " + err_text(r);
      continue;
    }
    std::optional<std::string> text = option_text(*it);
    if (!text) continue;
    int r = api().mpv_set_option_string(h, mpv_name.c_str(), text->c_str());
    if (r == MPV_ERROR_OPTION_NOT_FOUND && newer_option(name)) {
      hv::log::line("libmpv", "leaving out " + name + ": this libmpv does not know it");
      continue;
    }
    if (r < 0) return "Error setting option '" + name + "' to '" + *text + "': " + err_text(r);
  }
  return std::nullopt;
}

// Options this libmpv applies when set on a running player that has not
// opened a file or its video output yet. libmpv takes any option then, but
// some (config, terminal, ...) hold only from its start: a name not listed
// here (a user's mpv.conf, say) gets a fresh player.
bool holds_when_running(std::string_view name) {
  static const std::set<std::string_view> names = {
      "vo", "wid", "hwdec", "force-window", "input-default-bindings", "osc", "hr-seek", "media-controls",
      "sub-clear-on-seek", "sub-auto", "secondary-sub-visibility", "sub-file-paths", "audio-file-auto",
      "audio-display", "volume-max", "screenshot-png-compression", "volume", "ytdl", "keep-open", "loop-file",
      "loop-playlist", "log-file", "gpu-shader-cache-dir", "sub-fonts-dir", second_delay_name};
  return names.count(name) != 0;
}

// The player started ahead of the page, with the page's options set, or
// null (then none was started, or the options need a fresh start).
std::unique_ptr<Warm> take_warm(const std::string& label, const json& options, double& second_delay) {
  auto it = state().warm.find(label);
  if (it == state().warm.end()) return nullptr;
  std::unique_ptr<Warm> w = std::move(it->second);
  state().warm.erase(it);
  for (auto o = options.begin(); o != options.end(); ++o)
    if (!holds_when_running(o.key())) {
      hv::log::line("libmpv", "starting afresh: " + o.key() + " holds only from the player's start");
      end_warm(std::move(w));
      return nullptr;
    }
  if (auto why = set_options(w->handle, options, second_delay)) {
    // Some options hold only from the start; a fresh player says whether
    // the value itself is wrong.
    hv::log::line("libmpv", "starting afresh: the running player took no " + *why);
    end_warm(std::move(w));
    second_delay = 0;
    return nullptr;
  }
  hv::log::line("libmpv", "took over the player started ahead of the page");
  return w;
}

Reply init(const std::string& label, const json& args) {
  if (!api().ok) return fail("libmpv is not loaded");
  const json empty = json::object();
  const json& config = args.contains("mpvConfig") && args["mpvConfig"].is_object() ? args["mpvConfig"] : empty;
  const json& options = config.contains("initialOptions") && config["initialOptions"].is_object()
                            ? config["initialOptions"] : empty;
  const json& observed = config.contains("observedProperties") && config["observedProperties"].is_object()
                             ? config["observedProperties"] : empty;

  if (auto it = state().players.find(label); it != state().players.end()) {
    std::unique_ptr<Player> old = std::move(it->second);
    state().players.erase(it);
    end_player(std::move(old));
  }
  double second_delay = 0;
  std::unique_ptr<Warm> warm = take_warm(label, options, second_delay);
  mpv_handle* h = warm ? warm->handle : nullptr;
  if (h == nullptr) {
    h = api().mpv_create();
    if (h == nullptr) return fail("could not create the mpv instance");
    auto fail_init = [&](std::string text) {
      api().mpv_terminate_destroy(h);
      return fail(std::move(text));
    };
    if (auto why = set_options(h, options, second_delay)) return fail_init(*why);
    int r = set_fixed_options(h);
    if (r >= 0) r = api().mpv_initialize(h);
    if (r < 0) return fail_init("mpv could not start: " + err_text(r));
  }

  auto p = std::make_unique<Player>();
  p->label = label;
  p->handle = h;
  p->second_delay = second_delay;
  if (warm) p->preload = std::move(warm->preload);
  p->held[std::string(second_delay_name)] = second_delay;
  for (auto it = observed.begin(); it != observed.end(); ++it) {
    const std::string& name = it.key();
    std::optional<mpv_format> fmt = it->is_string() ? format_named(it->get<std::string>()) : std::nullopt;
    if (held_name(name)) {
      p->observed_held.insert(name);
      continue;
    }
    p->observed.push_back(name);
    std::string mpv_name(older_name(name));
    api().mpv_observe_property(h, p->observed.size() - 1, mpv_name.c_str(), fmt.value_or(MPV_FORMAT_NODE));
  }
  // What the program's scripts publish reaches the held user-data values.
  if (std::any_of(p->observed_held.begin(), p->observed_held.end(),
                  [](const std::string& n) { return n.rfind("user-data/", 0) == 0; }))
    api().mpv_observe_property(h, shared_props_id, "shared-script-properties", MPV_FORMAT_NODE);
  // Errors only: the yt-dlp hook's reason for a link it could not open.
  p->errors = api().mpv_create_client(h, "errors");
  if (p->errors) api().mpv_request_log_messages(p->errors, "error");
  api().mpv_observe_property(h, sub_delay_id, "sub-delay", MPV_FORMAT_DOUBLE);
  api().mpv_observe_property(h, second_sid_id, "secondary-sid", MPV_FORMAT_STRING);
  if (warm && warm->renderer) {
    p->renderer = std::move(warm->renderer);  // already drawing the preloaded file
  } else if (label == hv::window::main_label) {
    p->renderer = std::make_shared<Renderer>(h);
    set_renderer(p->renderer);
  }
  json reply = p->preload ? json{{"preloaded", p->preload->path}} : json();
  Player* raw = p.get();
  state().players[label] = std::move(p);
  api().mpv_set_wakeup_callback(h, on_wakeup, raw);
  on_wakeup(raw);
  return ok(std::move(reply));
}


std::string arg_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

Reply run_command(Player& p, std::vector<std::string> words) {
  std::vector<const char*> ptrs;
  json list = json::array();
  for (auto& w : words) list.push_back(w);
  NodeHolder node(list);
  mpv_node result{};
  int r = api().mpv_command_node(p.handle, node.get(), &result);
  if (r < 0) return fail(words.empty() ? err_text(r) : words[0] + ": " + err_text(r));
  json out = node_to_json(result);
  api().mpv_free_node_contents(&result);
  return ok(out);
}

std::optional<int64_t> get_int(Player& p, const char* name) {
  int64_t v = 0;
  if (api().mpv_get_property(p.handle, name, MPV_FORMAT_INT64, &v) < 0) return std::nullopt;
  return v;
}

std::optional<std::string> get_text(Player& p, const std::string& name) {
  char* v = nullptr;
  if (api().mpv_get_property(p.handle, name.c_str(), MPV_FORMAT_STRING, &v) < 0 || v == nullptr) return std::nullopt;
  std::string out(v);
  api().mpv_free(v);
  return out;
}

std::optional<double> get_double(Player& p, const char* name) {
  double v = 0;
  if (api().mpv_get_property(p.handle, name, MPV_FORMAT_DOUBLE, &v) < 0) return std::nullopt;
  return v;
}

// The list index of the track of `type` with `id`.
std::optional<int64_t> track_index(Player& p, const std::string& type, int64_t id) {
  int64_t count = get_int(p, "track-list/count").value_or(0);
  for (int64_t n = 0; n < count; ++n) {
    std::string at = "track-list/" + std::to_string(n) + "/";
    if (get_text(p, at + "type") == type && get_int(p, (at + "id").c_str()) == id) return n;
  }
  return std::nullopt;
}

// Adds `url` as a subtitle track without selecting it; its id.
std::optional<int64_t> add_sub(Player& p, const std::string& url, const std::string& title, const std::string& lang) {
  if (!run_command(p, {"sub-add", url, "auto", title, lang}).ok) return std::nullopt;
  int64_t count = get_int(p, "track-list/count").value_or(0);
  if (count <= 0) return std::nullopt;
  return get_int(p, ("track-list/" + std::to_string(count - 1) + "/id").c_str());
}

// Puts `url` in the place of track `old_id` in the roles that track has.
std::optional<int64_t> replace_sub(Player& p, int64_t old_id, const std::string& url, const std::string& title,
                                   const std::string& lang) {
  std::optional<int64_t> id = add_sub(p, url, title, lang);
  if (!id) return std::nullopt;
  const std::string old = std::to_string(old_id);
  if (get_text(p, "secondary-sid") == old) run_command(p, {"set", "secondary-sid", std::to_string(*id)});
  if (get_text(p, "sid") == old) run_command(p, {"set", "sid", std::to_string(*id)});
  run_command(p, {"sub-remove", old});
  return id;
}

// Newer libmpv delays the secondary subtitle on its own; this one applies
// sub-delay to both lines. An external secondary file is replaced by a copy
// shifted by the difference, and put back once the difference is gone or it
// is no longer the secondary. Embedded tracks cannot be shifted: for them the
// main delay holds.
void reconcile_second_sub(Player& p) {
  std::optional<std::string> sid_text = get_text(p, "secondary-sid");
  std::optional<int64_t> sid;
  if (sid_text && !sid_text->empty() && sid_text->find_first_not_of("0123456789") == std::string::npos)
    sid = std::atoll(sid_text->c_str());
  const double main_delay = get_double(p, "sub-delay").value_or(0);
  const double shift = std::round((p.second_delay - main_delay) * 1000) / 1000;

  if (p.shifted && sid != p.shifted->id) {
    Player::Shifted was = *p.shifted;
    p.shifted.reset();
    if (track_index(p, "sub", was.id)) replace_sub(p, was.id, was.file, was.title, was.lang);
  }
  if (!sid) return;
  if (p.shifted) {
    if (std::abs(shift - p.shifted->shift) < 0.0005) return;
    Player::Shifted next = *p.shifted;
    p.shifted.reset();
    if (shift == 0) {
      replace_sub(p, next.id, next.file, next.title, next.lang);
      return;
    }
    next.url = shifted_sub_url(next.file, shift);
    next.shift = shift;
    if (std::optional<int64_t> id = replace_sub(p, next.id, next.url, next.title, next.lang)) {
      next.id = *id;
      p.shifted = next;
    }
    return;
  }
  if (shift == 0) return;
  std::optional<int64_t> n = track_index(p, "sub", *sid);
  if (!n) return;
  const std::string at = "track-list/" + std::to_string(*n) + "/";
  int ext = 0;
  if (api().mpv_get_property(p.handle, (at + "external").c_str(), MPV_FORMAT_FLAG, &ext) < 0 || !ext) return;
  std::optional<std::string> file = get_text(p, at + "external-filename");
  if (!file || file->empty() || file->rfind("edl://", 0) == 0 || file->rfind("memory://", 0) == 0) return;
  Player::Shifted next;
  next.file = *file;
  next.title = get_text(p, at + "title").value_or("");
  next.lang = get_text(p, at + "lang").value_or("");
  next.shift = shift;
  next.url = shifted_sub_url(next.file, shift);
  if (std::optional<int64_t> id = replace_sub(p, *sid, next.url, next.title, next.lang)) {
    next.id = *id;
    p.shifted = next;
  }
}

Reply set_property(Player& p, const json& args);

// This libmpv keeps some options as integers and refuses a fraction for them
// ("must be an integer"); the page's fractional values are rounded there.
json whole_where_integer(Player& p, const std::string& name, json value) {
  std::optional<double> v;
  if (value.is_number_float()) {
    v = value.get<double>();
  } else if (value.is_string()) {
    const std::string& t = value.get_ref<const std::string&>();
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    if (!t.empty() && end != nullptr && *end == '\0' && t.find_first_of(".eE") != std::string::npos) v = d;
  }
  if (!v || !std::isfinite(*v)) return value;
  auto it = p.integer_options.find(name);
  if (it == p.integer_options.end()) {
    std::optional<std::string> type = get_text(p, "option-info/" + name + "/type");
    it = p.integer_options.emplace(name, type && *type == "Integer").first;
  }
  if (!it->second) return value;
  const long long whole = std::llround(*v);
  return value.is_string() ? json(std::to_string(whole)) : json(whole);
}

// The page's loadfile of the file opened ahead of it, once that has loaded:
// the file stays, and the page gets its events as if it had just opened it.
// (One still loading is opened again by the page's own load.)
bool adopt_preload(Player& p, const std::vector<std::string>& words) {
  if (!p.preload || !p.preload->loaded || words.size() < 2 || words.size() > 3 || words[0] != "loadfile" ||
      words[1] != p.preload->path || (words.size() == 3 && words[2] != "replace"))
    return false;
  Preloaded pre = std::move(*p.preload);
  p.preload.reset();  // what comes now is the page's own
  // Where a load would have started it: the page sets `start` for a resume.
  if (std::optional<std::string> start = get_text(p, "start"); !pre.stays && start && *start != "none") {
    char* end = nullptr;
    double at = std::strtod(start->c_str(), &end);
    if (end != start->c_str() && *end == '\0' && at >= 0)
      run_command(p, {"seek", *start, "absolute+exact"});
    else
      hv::log::line("libmpv", "the preloaded file starts where it is: no seek to " + *start);
  }
  worker().post([label = p.label, restarted = pre.restarted] {
    auto it = state().players.find(label);
    if (it == state().players.end()) return;
    send(*it->second, "file-loaded");
    if (restarted) send(*it->second, "playback-restart");
  });
  return true;
}

// Keeps what a playlist-remove is about to take out of the queue.
void note_let_go(Player& p, const std::vector<std::string>& words) {
  if (words.size() != 2 || words[0] != "playlist-remove") return;
  std::optional<int64_t> at = words[1] == "current" ? get_int(p, "playlist-pos") : std::nullopt;
  if (words[1] != "current") {
    char* end = nullptr;
    long long n = std::strtoll(words[1].c_str(), &end, 10);
    if (end != words[1].c_str() && *end == '\0') at = n;
  }
  if (!at || *at < 0) return;
  if (std::optional<std::string> file = get_text(p, "playlist/" + std::to_string(*at) + "/filename")) {
    p.let_go.push_back(*file);
    if (p.let_go.size() > 8) p.let_go.pop_front();
  }
}

Reply command(Player& p, const json& args) {
  std::vector<std::string> words;
  words.push_back(args.value("name", ""));
  if (args.contains("args") && args["args"].is_array())
    for (const json& a : args["args"]) words.push_back(arg_text(a));
  note_let_go(p, words);
  if (adopt_preload(p, words)) return ok();
  words = older_command(std::move(words));
  if (names_property(words[0]) && words.size() >= 2) {
    // Names the bridge serves itself take the property path.
    if ((words[0] == "set" || words[0] == "add") && words.size() >= 3 && held_name(words[1])) {
      json value = words[2];
      if (words[0] == "add") {
        if (words[1] != second_delay_name) return fail(words[0] + ": property unavailable");
        std::optional<double> step = delay_value(value);
        if (!step) return fail(words[1] + ": invalid value");
        value = p.second_delay + *step;
      }
      return set_property(p, {{"name", words[1]}, {"value", value}});
    }
    words[1] = older_name(words[1]);
    if ((words[0] == "set" || words[0] == "add") && words.size() >= 3)
      words[2] = whole_where_integer(p, words[1], words[2]).get<std::string>();
  }
  // loadfile url flags index [options]: this libmpv has no index; append, then move.
  if (words[0] == "loadfile" && words.size() >= 4) {
    std::string flags = words[2];
    bool insert = flags.rfind("insert-at", 0) == 0;
    std::string index = words[3];
    std::vector<std::string> load = {"loadfile", words[1], insert ? "append" : flags};
    if (words.size() >= 5) load.push_back(words[4]);
    if (!insert) return run_command(p, load);
    Reply r = run_command(p, load);
    if (!r.ok) return r;
    std::optional<int64_t> count = get_int(p, "playlist-count");
    if (count && *count > 0 && index != "-1") run_command(p, {"playlist-move", std::to_string(*count - 1), index});
    if (flags == "insert-at-play") {
      int64_t pos = index == "-1" && count ? *count - 1 : std::atoll(index.c_str());
      api().mpv_set_property(p.handle, "playlist-pos", MPV_FORMAT_INT64, &pos);
    }
    return r;
  }
  return run_command(p, words);
}

// "WxH+X+Y" into the crop filter's parameters; nothing when it does not parse.
std::optional<std::string> crop_filter(const std::string& v) {
  unsigned w = 0, h = 0;
  int x = 0, y = 0;
  char tail = 0;
  if (std::sscanf(v.c_str(), "%ux%u+%d+%d%c", &w, &h, &x, &y, &tail) != 4 || w == 0 || h == 0) return std::nullopt;
  return "@hvcrop:crop=w=" + std::to_string(w) + ":h=" + std::to_string(h) + ":x=" + std::to_string(x) +
         ":y=" + std::to_string(y);
}

Reply set_property(Player& p, const json& args) {
  std::string name = args.value("name", "");
  json value = args.contains("value") ? args["value"] : json();
  if (name == "video-crop") {
    std::string v = value.is_string() ? value.get<std::string>() : "";
    std::optional<std::string> filter = crop_filter(v);
    if (!v.empty() && !filter) return fail("video-crop: invalid value");
    run_command(p, {"vf", "remove", "@hvcrop"});
    if (filter) {
      Reply r = run_command(p, {"vf", "add", *filter});
      if (!r.ok) return r;
    }
  }
  if (name == second_delay_name) {
    std::optional<double> d = delay_value(value);
    if (!d) return fail(name + ": invalid value");
    p.second_delay = *d;
    value = *d;
  }
  if (held_name(name)) {
    p.held[name] = value;
    if (p.observed_held.count(name)) send(p, "property-change", name, value);
    if (name == second_delay_name) reconcile_second_sub(p);
    return ok();
  }
  std::string mpv_name(older_name(name));
  value = whole_where_integer(p, mpv_name, std::move(value));
  NodeHolder node(value);
  int r = api().mpv_set_property(p.handle, mpv_name.c_str(), MPV_FORMAT_NODE, node.get());
  if (r < 0) return fail(name + ": " + err_text(r));
  return ok();
}

Reply get_property(Player& p, const json& args) {
  std::string name = args.value("name", "");
  if (held_name(name)) {
    auto it = p.held.find(name);
    if (it == p.held.end()) return fail(name + ": property unavailable");
    return ok(it->second);
  }
  std::string mpv_name(older_name(name));
  std::optional<mpv_format> fmt = format_named(args.value("format", "string"));
  if (!fmt) return fail("unknown format " + args.value("format", ""));
  int r = 0;
  json out;
  switch (*fmt) {
    case MPV_FORMAT_FLAG: {
      int v = 0;
      r = api().mpv_get_property(p.handle, mpv_name.c_str(), *fmt, &v);
      out = v != 0;
      break;
    }
    case MPV_FORMAT_INT64: {
      int64_t v = 0;
      r = api().mpv_get_property(p.handle, mpv_name.c_str(), *fmt, &v);
      out = v;
      break;
    }
    case MPV_FORMAT_DOUBLE: {
      double v = 0;
      r = api().mpv_get_property(p.handle, mpv_name.c_str(), *fmt, &v);
      out = v;
      break;
    }
    default: {
      char* v = nullptr;
      r = api().mpv_get_property(p.handle, mpv_name.c_str(), MPV_FORMAT_STRING, &v);
      if (r >= 0 && v) {
        out = std::string(v);
        api().mpv_free(v);
        // The shifted copy answers with the file it stands in for.
        if (p.shifted && out == p.shifted->url) out = p.shifted->file;
      }
    }
  }
  if (r < 0) return fail(name + ": " + err_text(r));
  // The page may choose among the audio devices the player listed.
  if (out.is_string() && name.rfind("audio-device-list/", 0) == 0 && name.size() > 5 &&
      name.compare(name.size() - 5, 5, "/name") == 0)
    allow_value("audio-device", out.get<std::string>());
  return ok(out);
}

}  // namespace

void emit_to_page(const std::string& label, const std::string& payload_json) {
  hv::transport::emit_to(label, "mpv-event-" + label, payload_json);
}

void set_event_sink(EventSink sink) { state().sink = sink ? std::move(sink) : EventSink(emit_to_page); }

namespace {

bool is_op(std::string_view op) {
  static const std::set<std::string_view> ops = {"init", "command", "set_property", "get_property", "destroy"};
  return ops.count(op) != 0;
}

// On the worker.
Reply run_op(const std::string& op, const std::string& args_json, bool from_page) {
  if (from_page)
    if (auto why = page_call_refused(op, args_json)) {
      hv::log::line("libmpv", "refused the page's " + op + ": " + *why);
      return fail(*why);
    }
  json args = json::parse(args_json, nullptr, false);
  if (!args.is_object()) args = json::object();
  std::string label = args.contains("windowLabel") && args["windowLabel"].is_string()
                          ? args["windowLabel"].get<std::string>() : std::string(hv::window::main_label);
  if (op == "init") return init(label, args);
  auto it = state().players.find(label);
  if (op == "destroy") {
    if (it != state().players.end()) {
      std::unique_ptr<Player> p = std::move(it->second);
      state().players.erase(it);
      end_player(std::move(p));
    }
    return ok();
  }
  if (it == state().players.end()) return fail("mpv is not running in window " + label);
  if (op == "command") return command(*it->second, args);
  if (op == "set_property") return set_property(*it->second, args);
  return get_property(*it->second, args);
}

}  // namespace

bool call_async(std::string_view op, std::string_view args_json, std::function<void(Reply)> done) {
  if (!is_op(op)) return false;
  worker().post([op = std::string(op), args = std::string(args_json), done = std::move(done)] {
    done(run_op(op, args, false));
  });
  return true;
}

bool page_call_async(std::string_view op, std::string_view args_json, std::function<void(Reply)> done) {
  if (!is_op(op)) return false;
  worker().post([op = std::string(op), args = std::string(args_json), done = std::move(done)] {
    done(run_op(op, args, true));
  });
  return true;
}

bool holds_file(const std::string& path, std::chrono::milliseconds limit) {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    std::optional<bool> held;
  };
  auto w = std::make_shared<Wait>();
  worker().post([w, path] {
    bool held = false;
    for (auto& [label, p] : state().players) {
      if (std::find(p->let_go.begin(), p->let_go.end(), path) != p->let_go.end() || get_text(*p, "path") == path) {
        held = true;
        break;
      }
      const int64_t count = get_int(*p, "playlist-count").value_or(0);
      for (int64_t n = 0; n < count && !held; ++n)
        held = get_text(*p, "playlist/" + std::to_string(n) + "/filename") == path;
      if (held) break;
    }
    {
      std::lock_guard lock(w->m);
      w->held = held;
    }
    w->cv.notify_all();
  });
  std::unique_lock lock(w->m);
  return w->cv.wait_for(lock, limit, [&] { return w->held.has_value(); }) && *w->held;
}

std::optional<Reply> call(std::string_view op, std::string_view args_json, std::chrono::milliseconds limit) {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Reply> reply;
  };
  auto w = std::make_shared<Wait>();
  bool ours = call_async(op, args_json, [w](Reply r) {
    {
      std::lock_guard lock(w->m);
      w->reply = std::move(r);
    }
    w->cv.notify_all();
  });
  if (!ours) return std::nullopt;
  std::unique_lock lock(w->m);
  if (!w->cv.wait_for(lock, limit, [&] { return w->reply.has_value(); }))
    return Reply{false, "the player did not answer in time"};
  return std::move(w->reply);
}

namespace {

// On the worker: `h` with vo=libmpv and the preload's options, initialized;
// false (and `h` destroyed) when it would not start.
bool start_ahead(mpv_handle* h, const Preload* preload) {
  int r = set_fixed_options(h);
  if (r >= 0 && preload) {
    r = api().mpv_set_option_string(h, "pause", "yes");  // the page starts playback once it runs
    for (const auto& [name, value] : preload->options ? preload->options() : Preload::Options{}) {
      int o = 0;
      if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
        NodeHolder node{json(*list)};
        o = api().mpv_set_option(h, name.c_str(), MPV_FORMAT_NODE, node.get());
      } else {
        o = api().mpv_set_option_string(h, name.c_str(), std::get<std::string>(value).c_str());
      }
      if (o < 0) hv::log::line("libmpv", "preloading without " + name + ": " + err_text(o));
    }
  }
  if (r >= 0) r = api().mpv_initialize(h);
  if (r < 0) {
    hv::log::line("libmpv", "could not start the player ahead of the page: " + err_text(r));
    api().mpv_terminate_destroy(h);
    return false;
  }
  return true;
}

// On the worker, once the window's renderer is made: video can start.
void open_preload(const std::string& label) {
  auto it = state().warm.find(label);
  if (it == state().warm.end() || !it->second->to_open) return;  // the page took the player first
  Warm& w = *it->second;
  std::string path = std::move(*w.to_open);
  w.to_open.reset();
  NodeHolder load(json::array({"loadfile", path}));
  if (int r = api().mpv_command_node(w.handle, load.get(), nullptr); r < 0) {
    hv::log::line("libmpv", "could not preload the launch file: " + err_text(r));
    return;
  }
  w.preload = Preloaded{path};
}

}  // namespace

bool prestart(std::string_view label, std::optional<Preload> preload) {
  if (!api().ok) return false;
  std::string name(label);
  if (!preload || name != hv::window::main_label) {
    worker().post([name] {
      if (state().warm.count(name) || state().players.count(name)) return;
      mpv_handle* h = api().mpv_create();
      if (h == nullptr || !start_ahead(h, nullptr)) return;
      auto w = std::make_unique<Warm>();
      w->label = name;
      w->handle = h;
      state().warm[name] = std::move(w);
    });
    return false;
  }
  // The file's video needs the window's renderer before it opens: the
  // renderer is the window's from now, its context made once the player has
  // started, and the file opens after that.
  mpv_handle* h = api().mpv_create();
  if (h == nullptr) return false;
  auto started = std::make_shared<std::promise<bool>>();
  auto renderer = std::make_shared<Renderer>(h);
  renderer->after_start(started->get_future().share(), [name] { worker().post([name] { open_preload(name); }); });
  hv::window::set_video_renderer(renderer);
  worker().post([name, h, renderer, started, preload = std::move(*preload)] {
    if (!start_ahead(h, &preload)) {
      started->set_value(false);
      return;
    }
    auto w = std::make_unique<Warm>();
    w->label = name;
    w->handle = h;
    w->to_open = preload.path;
    w->renderer = renderer;
    api().mpv_set_wakeup_callback(h, on_warm_wakeup, &w->label);
    state().warm[name] = std::move(w);
    started->set_value(true);
  });
  return true;
}

void keep_for_next_page(std::string_view label, std::function<void(std::optional<Playing>)> done) {
  worker().post([name = std::string(label), done = std::move(done)] {
    auto it = state().players.find(name);
    if (it == state().players.end()) return done(std::nullopt);
    Player& p = *it->second;
    std::optional<Preloaded> pre = std::move(p.preload);
    std::optional<std::string> path = pre ? pre->path : get_text(p, "path");
    if (!path || path->empty()) return done(std::nullopt);  // nothing open: the next page starts afresh
    if (!pre) pre = Preloaded{*path, true, true, true};
    Playing playing{*path, get_double(p, "time-pos").value_or(0), false};
    int paused = 0;
    if (api().mpv_get_property(p.handle, "pause", MPV_FORMAT_FLAG, &paused) >= 0) playing.paused = paused != 0;

    // The page that asked for the player's events and clients is gone; the
    // next one asks again.
    std::unique_ptr<Player> gone = std::move(it->second);
    state().players.erase(it);
    mpv_handle* h = gone->handle;
    api().mpv_set_wakeup_callback(h, nullptr, nullptr);
    for (std::size_t id = 0; id < gone->observed.size(); ++id) api().mpv_unobserve_property(h, id);
    for (uint64_t id : {sub_delay_id, second_sid_id, shared_props_id}) api().mpv_unobserve_property(h, id);
    if (gone->errors) api().mpv_destroy(gone->errors);
    auto w = std::make_unique<Warm>();
    w->label = name;
    w->handle = h;
    w->renderer = std::move(gone->renderer);
    w->preload = std::move(pre);
    api().mpv_set_wakeup_callback(h, on_warm_wakeup, &w->label);
    state().warm[name] = std::move(w);
    hv::log::line("libmpv", "the player plays on for the page loaded again");
    done(std::move(playing));
  });
}

void destroy_all() {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto w = std::make_shared<Wait>();
  worker().post([w] {
    auto players = std::move(state().players);
    state().players.clear();
    for (auto& [label, p] : players) end_player(std::move(p));
    auto warm = std::move(state().warm);
    state().warm.clear();
    for (auto& [label, w] : warm) end_warm(std::move(w));
    {
      std::lock_guard lock(w->m);
      w->done = true;
    }
    w->cv.notify_all();
  });
  std::unique_lock lock(w->m);
  w->cv.wait(lock, [&] { return w->done; });
}

}  // namespace hv::mpv_bridge
