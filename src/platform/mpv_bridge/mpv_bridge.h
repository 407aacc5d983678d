#pragma once
// The "libmpv" plugin of the pages: init, command, set_property,
// get_property and destroy, each naming its window with `windowLabel`, and
// the event channel "mpv-event-<label>". libmpv must have been loaded
// (player_lib) and LC_NUMERIC must be "C". The player's calls run on a
// thread of the bridge's own; the main thread only draws the video.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace hv::mpv_bridge {

inline constexpr std::string_view plugin_prefix = "plugin:libmpv|";

struct Reply {
  bool ok = false;
  std::string text;  // JSON of the result, or the error message
};

// Runs the plugin operation `op` ("init", "command", ...) with the JSON
// arguments of the call; `done` gets the reply on the bridge's thread. False
// when `op` is not one of ours.
bool call_async(std::string_view op, std::string_view args_json, std::function<void(Reply)> done);

// The same for a call from a page: refused with its error unless the
// operation, its names and its values are ones the interface uses
// (mpv_guard.h).
bool page_call_async(std::string_view op, std::string_view args_json, std::function<void(Reply)> done);

// Whether a player has `path` open, holds it in its play queue, or let go of
// it lately at the page's playlist-remove. Waits at most `limit`.
bool holds_file(const std::string& path, std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// The same, waited for at most `limit` (a late reply is dropped); nothing
// when `op` is not one of ours. Not from the main thread while a frame
// is due, unless a short limit is acceptable.
std::optional<Reply> call(std::string_view op, std::string_view args_json,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// Where events go (called on the bridge's thread): by default to the
// window's page as "mpv-event-<label>".
using EventSink = std::function<void(const std::string& label, const std::string& payload_json)>;
void set_event_sink(EventSink sink);
void emit_to_page(const std::string& label, const std::string& payload_json);

// A file given at launch, opened paused by the player started ahead of the
// page, so that its first frame shows while the page loads. `options` are
// set before it opens (the folders of its external tracks, say); one this
// libmpv refuses is logged and left out.
struct Preload {
  // A list is set as a list (a path list's text would be split on ":").
  using Value = std::variant<std::string, std::vector<std::string>>;
  using Options = std::vector<std::pair<std::string, Value>>;
  std::string path;
  std::function<Options()> options;  // called on the bridge's thread
};

// Starts the player of window `label` on the bridge's thread ahead of the
// page (libmpv's own start-up runs while the page loads); the window's next
// init takes it over with the page's options, or starts afresh when one of
// them cannot be set on a running player. With `preload`, the init's reply
// is {"preloaded": path} when it took the player over with the file open;
// until the page's own `loadfile` of that path, the file's events are kept
// from the page, and that `loadfile`, once the file has loaded, sends them
// (file-loaded, and playback-restart once the first frame is up) and seeks
// to the page's `start` instead of opening the file again. On the main thread: with a preload, the player's renderer becomes
// the main window's at once. False when the preload was not taken up.
bool prestart(std::string_view label, std::optional<Preload> preload = std::nullopt);

// What a player had open when its page went away.
struct Playing {
  std::string path;
  double position = 0;
  bool paused = false;
};

// The page of window `label` is gone and is about to load again: its player
// plays on, and the window's next init takes it over as it is; the page's
// loadfile of the same path then keeps the file where it is (as with a
// preload, without the seek to `start`). `done` gets what the player has
// open (nothing when it has nothing, and then the next init starts afresh),
// on the bridge's thread.
void keep_for_next_page(std::string_view label, std::function<void(std::optional<Playing>)> done);

// Ends every player (at shut-down); waits for it.
void destroy_all();

}  // namespace hv::mpv_bridge
