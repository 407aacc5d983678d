/*
 * Fills a storyboard slot by slot on a detached worker and answers picture requests from the same
 * session. Starting a video only records a pending start and launches the worker; whichever of
 * worker or request next takes the session mutex applies it, cache read included. A newer
 * generation or a changed source ends a worker. The start mutex may be taken while the session
 * mutex is held, never the other way round.
 */
#include "src/thumbs/service/thumb_service.h"

#include "src/platform/power/power.h"

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace hv::thumbs {

using Clock = std::chrono::steady_clock;

ThumbState::ThumbState(CacheDirs d)
    : session(std::make_shared<Session>()),
      generation(std::make_shared<std::atomic<uint64_t>>(0)),
      active_gets(std::make_shared<std::atomic<size_t>>(0)),
      dirs(std::make_shared<const CacheDirs>(std::move(d))),
      on_battery(std::make_shared<std::function<bool()>>(hv::power::on_battery)) {}

// Aims at 240 slots, with steps from 0.25 to 10 s, then widens them so that 1000 slots suffice.
// 1200 s gives 5 s, 7200 s gives 10 s, and 20000 s gives 20 s.
double thumb_interval_for(double d) {
  return std::max(d / 1000.0, std::min(10.0, std::max(0.25, d / 240.0)));
}

uint64_t thumb_slot_count(double duration, double interval) {
  double n = std::ceil(duration / interval);
  // The negated test also catches NaN, besides a zero or negative duration.
  if (!(n > 0)) return 0;
  return n >= 1000 ? 1000 : static_cast<uint64_t>(n);
}

uint32_t thumb_slot_of(double t, double interval, double duration) {
  // Rounds to the nearest slot: at a 5 s interval, 7.4 s belongs to slot 1 and 7.5 s to slot 2.
  double s = std::floor(std::max(t, 0.0) / interval + 0.5);
  uint32_t slot = !(s > 0) ? 0u : s >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(s);
  // Positions near the end would round past the last slot; with an unknown duration there is no
  // such limit.
  if (duration > 0) {
    uint64_t n = thumb_slot_count(duration, interval);
    uint32_t last = n == 0 ? 0u : static_cast<uint32_t>(n - 1);
    slot = std::min(slot, last);
  }
  return slot;
}

// A slot that took 60 ms is followed by 20 ms of rest on mains and 120 ms on battery.
double thumb_worker_pause_ms(double elapsed_ms, bool on_battery) {
  double p = on_battery ? std::min(2 * elapsed_ms, 2000.0) : std::min(elapsed_ms / 3, 120.0);
  return std::max(p, 5.0);
}

// Setting the same path again keeps the decoder and pictures. The interval is left alone, as
// apply_pending_start sets it.
void thumb_session_set_source(ThumbSession& s, const std::string& path) {
  if (s.source == path) return;
  s.source = path;
  s.decoder.reset();
  s.thumbs.clear();
  s.cache_file.reset();
  s.duration = 0;
  s.dirty = false;
}

// A stored slot is answered without opening the file. Failures store nothing, so a later call
// tries again.
Result<std::pair<uint32_t, std::string>> thumb_slot_get_or_decode(ThumbSession& s, double t) {
  const uint32_t slot = thumb_slot_of(t, s.interval, s.duration);
  if (auto it = s.thumbs.find(slot); it != s.thumbs.end()) return std::pair<uint32_t, std::string>(slot, it->second.second);
  if (!s.decoder) {
    auto d = ThumbDecoder::open(s.source);
    if (!d.ok()) return hv::Failure{d.error()};
    s.decoder = std::move(*d);
  }
  auto pic = s.decoder->decode_slot_frame(slot * s.interval, s.interval);
  if (!pic.ok()) return hv::Failure{pic.error()};
  s.thumbs[slot] = {pic->time, pic->jpeg};
  s.dirty = true;
  return std::pair<uint32_t, std::string>(slot, std::move(pic->jpeg));
}

namespace {

// Applies a pending thumb_start to the session; session mutex held.
void apply_pending_start(ThumbState::Session& sess, const CacheDirs& dirs) {
  std::optional<ThumbState::Session::Start> start;
  {
    std::lock_guard lock(sess.start_mutex);
    // Taking the start out under its own short lock keeps thumb_start from waiting for the cache
    // read below.
    start.swap(sess.pending_start);
  }
  if (!start) return;
  ThumbSession& s = sess.data;
  thumb_session_set_source(s, start->path);
  const double interval = thumb_interval_for(start->duration);
  // Slot numbers mean times only together with the interval: slot 4 is 20 s at 5 s steps but 40 s
  // at 10 s.
  if (std::abs(interval - s.interval) > 1e-9) s.thumbs.clear();
  s.interval = interval;
  s.duration = start->duration;
  s.cache_file = thumb_cache_file_path(dirs, start->path);
  if (s.cache_file) {
    if (auto c = read_thumb_cache_for(*s.cache_file, start->path)) {
      // The stored interval wins over the computed one, because the stored slots were numbered
      // with it.
      s.interval = c->interval;
      s.thumbs = std::move(c->thumbs);
      s.dirty = false;
    }
  }
}

void thumb_worker(ThumbState state, std::string path, double duration, uint64_t g) {
  auto& sess = *state.session;
  double interval;
  {
    std::lock_guard lock(sess.mutex);
    apply_pending_start(sess, *state.dirs);
    interval = sess.data.interval;
  }
  uint64_t count = thumb_slot_count(duration, interval);
  // An unknown duration still gets its first picture.
  if (count == 0) count = 1;
  auto last_save = Clock::now();
  auto save = [&](ThumbSession& s) {
    if (s.cache_file) {
      write_thumb_cache_file(*s.cache_file, s.source, s.interval, s.thumbs);
      s.dirty = false;
    }
  };
  for (uint64_t i = 0; i < count; ++i) {
    if (state.generation->load() != g) return;
    // Gives way to waiting requests, but for about a second at most per slot, so steady requests
    // cannot stall the storyboard.
    for (int n = 0; n < 200 && state.active_gets->load() != 0; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto t0 = Clock::now();
    {
      std::lock_guard lock(sess.mutex);
      apply_pending_start(sess, *state.dirs);
      ThumbSession& s = sess.data;
      // A thumb_get for another video changes the source without raising the generation.
      if (s.source != path) return;
      if (!s.thumbs.count(static_cast<uint32_t>(i))) {
        (void)thumb_slot_get_or_decode(s, static_cast<double>(i) * interval);
      }
      if (s.dirty && Clock::now() - last_save >= std::chrono::seconds(10)) {
        save(s);
        last_save = Clock::now();
      }
    }
    const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const bool battery = *state.on_battery && (*state.on_battery)();
    std::this_thread::sleep_for(
        std::chrono::duration<double, std::milli>(thumb_worker_pause_ms(elapsed, battery)));
  }
  {
    std::lock_guard lock(sess.mutex);
    ThumbSession& s = sess.data;
    if (s.source != path) return;
    if (s.dirty) save(s);
    // Its pictures and threads (tens of MiB for 1080p) are not kept for the
    // few exact pictures asked later: thumb_get opens the file again.
    s.decoder.reset();
  }
  // The allocator keeps what was freed in its arenas unless asked.
  malloc_trim(0);
}

void put_key(std::string& out, double key) {
  uint64_t bits;
  std::memcpy(&bits, &key, 8);
  // Shifting fixes the byte order as little-endian on any machine.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

}  // namespace

bool thumb_start(const ThumbState& state, const std::string& path, double duration) {
  const uint64_t g = ++*state.generation;
  {
    std::lock_guard lock(state.session->start_mutex);
    // Stored before the thread starts, so the worker finds it; if no thread can be created, the
    // next thumb_get still applies it.
    state.session->pending_start = ThumbState::Session::Start{path, duration, g};
  }
  try {
    std::thread(thumb_worker, state, path, duration, g).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

Result<std::string> thumb_get(const ThumbState& state, const std::string& path, double pos, bool exact) {
  // Counts the request from before it waits for the mutex until it returns, on failure paths too,
  // so the worker sees it waiting.
  struct Active {
    std::atomic<size_t>& n;
    explicit Active(std::atomic<size_t>& c) : n(c) { ++n; }
    ~Active() { --n; }
  } active(*state.active_gets);
  auto& sess = *state.session;
  std::lock_guard lock(sess.mutex);
  apply_pending_start(sess, *state.dirs);
  ThumbSession& s = sess.data;
  thumb_session_set_source(s, path);
  std::string out;
  // The key is the frame time in seconds for an exact picture, otherwise the slot number.
  if (exact) {
    if (!s.decoder) {
      auto d = ThumbDecoder::open(s.source);
      if (!d.ok()) return hv::Failure{d.error()};
      s.decoder = std::move(*d);
    }
    auto pic = s.decoder->decode_frame_at(pos);
    if (!pic.ok()) return hv::Failure{pic.error()};
    put_key(out, pic->time);
    out += pic->jpeg;
  } else {
    auto r = thumb_slot_get_or_decode(s, pos);
    if (!r.ok()) return hv::Failure{r.error()};
    put_key(out, static_cast<double>(r->first));
    out += r->second;
  }
  return out;
}

void thumb_release_path(const ThumbState& state, const std::string& path) {
  ++*state.generation;
  auto& sess = *state.session;
  {
    std::lock_guard lock(sess.start_mutex);
    if (sess.pending_start && sess.pending_start->path == path) sess.pending_start.reset();
  }
  // Waits for a decode in progress; changing the source then closes the decoder.
  std::lock_guard lock(sess.mutex);
  if (sess.data.source == path) thumb_session_set_source(sess.data, std::string());
}

}  // namespace hv::thumbs
