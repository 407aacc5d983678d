#pragma once
// The seek-bar thumbnail service: a storyboard of up to 1000 slots for the
// playing video, filled by a background worker and kept in a cache file, and
// exact pictures on request.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/thumbs/cache/thumb_cache.h"
#include "src/thumbs/decode/thumb_decoder.h"

namespace hv::thumbs {

struct ThumbSession {
  std::unique_ptr<ThumbDecoder> decoder;
  std::string source;
  std::optional<std::filesystem::path> cache_file;
  ThumbMap thumbs;
  double interval = 5.0;
  double duration = 0;
  bool dirty = false;
};

// The service's managed state. Copies share the session and the counters, so
// a worker keeps them after the command that started it has returned.
class ThumbState {
 public:
  struct Session {
    std::mutex mutex;
    ThumbSession data;
    // A thumb_start not yet applied to `data`; whoever takes the session
    // lock next applies it, so the start never waits on the main thread.
    struct Start {
      std::string path;
      double duration;
      uint64_t generation;
    };
    std::mutex start_mutex;
    std::optional<Start> pending_start;
  };

  explicit ThumbState(CacheDirs dirs = {});

  std::shared_ptr<Session> session;
  std::shared_ptr<std::atomic<uint64_t>> generation;
  std::shared_ptr<std::atomic<size_t>> active_gets;
  std::shared_ptr<const CacheDirs> dirs;
  // Power state for the worker's pacing (this machine's by default; mains
  // when unset).
  std::shared_ptr<std::function<bool()>> on_battery;
};

// Slot rules.
double thumb_interval_for(double duration);
uint64_t thumb_slot_count(double duration, double interval);
uint32_t thumb_slot_of(double t, double interval, double duration);
// Pause after a slot that took `elapsed_ms`.
double thumb_worker_pause_ms(double elapsed_ms, bool on_battery);

// thumb_start {path, duration}: null. Returns at once: the session work and
// the cache file read run on the worker thread (or in the next thumb_get).
// False when the worker thread could not be started.
bool thumb_start(const ThumbState& state, const std::string& path, double duration);

// thumb_get {path, pos, exact}: 8-byte little-endian f64 key, then a JPEG.
// Blocks on decoding: run as a blocking job.
Result<std::string> thumb_get(const ThumbState& state, const std::string& path, double pos,
                              bool exact);

// Lets go of `path` (closes the decoder) before the file is moved away.
void thumb_release_path(const ThumbState& state, const std::string& path);

// Session operations, with the session mutex held.
void thumb_session_set_source(ThumbSession& s, const std::string& path);
Result<std::pair<uint32_t, std::string>> thumb_slot_get_or_decode(ThumbSession& s, double t);

}  // namespace hv::thumbs
