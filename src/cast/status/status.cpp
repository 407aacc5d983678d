/*
 * Keeps a cast session's status cell current and turns it into a snapshot for the interface. Every
 * function that takes a CastStatus locks its mutex for the whole change or read, so callers may be
 * on different threads and must not already hold the lock. The mark functions move the state, the
 * apply functions merge receiver JSON field by field, and read_cast_status copies the result out.
 * The position is stored together with the instant it was reported, so a reader can advance it
 * between reports.
 */
#include "src/cast/status/status.h"

#include <nlohmann/json.hpp>

namespace hv::cast {
namespace {

// Runs `f` under the lock, which makes a check of the state and the write after it one step. The
// mutex is not recursive, so `f` must not call another function here that takes the cell.
template <class F>
void with(CastStatus& s, F&& f) {
  std::lock_guard lk(s.mu);
  f(s.d);
}

void fail(CastStatus& s, const char* error) {
  with(s, [&](CastStatusData& d) {
    d.state = "error";
    d.error = error;
  });
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

hv::records::RendererStatus idle_status() { return {}; }

void cast_status_mark_unreachable(CastStatus& s) { fail(s, "unreachable"); }
void cast_status_mark_closed(CastStatus& s) { fail(s, "closed"); }
// A stop, including the "app_gone" one, outlives the closing of the connection. An earlier error
// does not: "unreachable" becomes "closed" here.
void cast_status_mark_closed_unless_stopped(CastStatus& s) {
  with(s, [](CastStatusData& d) {
    if (d.state == "stopped") return;
    d.state = "error";
    d.error = "closed";
  });
}
// Here an earlier error survives too, so the first cause, such as "launch_failed", stays visible
// after the connection closes.
void cast_status_mark_closed_unless_final(CastStatus& s) {
  with(s, [](CastStatusData& d) {
    if (d.state == "stopped" || d.state == "error") return;
    d.state = "error";
    d.error = "closed";
  });
}
void cast_status_mark_connected(CastStatus& s) {
  with(s, [](CastStatusData& d) {
    // Only the initial state advances; a late call cannot pull "loading" or "error" back to
    // "connected".
    if (d.state == "connecting") d.state = "connected";
  });
}
void cast_status_mark_loading(CastStatus& s) {
  with(s, [](CastStatusData& d) { d.state = "loading"; });
}
// The one change here that drops an old error text. The others leave it in place or replace it,
// even when the state moves on to "playing".
void cast_status_mark_loading_clear_error(CastStatus& s) {
  with(s, [](CastStatusData& d) {
    d.state = "loading";
    d.error.reset();
  });
}
void cast_status_mark_stopped(CastStatus& s) {
  with(s, [](CastStatusData& d) { d.state = "stopped"; });
}
void cast_status_mark_app_gone(CastStatus& s) {
  with(s, [](CastStatusData& d) {
    d.state = "stopped";
    d.error = "app_gone";
  });
}
void cast_status_mark_launch_failed(CastStatus& s) { fail(s, "launch_failed"); }
void cast_status_mark_load_failed(CastStatus& s) { fail(s, "load_failed"); }

void cast_status_set_position(CastStatus& s, double seconds, Clock::time_point now) {
  with(s, [&](CastStatusData& d) {
    d.time = seconds;
    d.position_at = now;
  });
}

// Fields that are absent or of the wrong type keep their last value, so a partial report does not
// reset the duration or rate. An entry that is not an object still lets `player_state` take
// effect.
void cast_status_apply_media_status(CastStatus& s, const nlohmann::json& entry, std::string_view player_state,
                                    std::string_view idle_reason, Clock::time_point now) {
  with(s, [&](CastStatusData& d) {
    if (entry.is_object()) {
      auto t = entry.find("currentTime");
      if (t != entry.end() && t->is_number()) {
        d.time = t->get<double>();
        // Time and instant are written together because cast_status_time measures the elapsed part
        // from this instant.
        d.position_at = now;
      }
      auto r = entry.find("playbackRate");
      if (r != entry.end() && r->is_number()) d.rate = r->get<double>();
      auto m = entry.find("media");
      if (m != entry.end() && m->is_object()) {
        auto du = m->find("duration");
        if (du != m->end() && du->is_number()) d.duration = du->get<double>();
      }
    }
    if (player_state == "PLAYING") d.state = "playing";
    else if (player_state == "PAUSED") d.state = "paused";
    else if (player_state == "BUFFERING") d.state = "buffering";
    else if (player_state == "IDLE") {
      // Idle with any other reason, or none, leaves the state as it was.
      if (idle_reason == "FINISHED") d.state = "ended";
      else if (idle_reason == "CANCELED" || idle_reason == "INTERRUPTED") d.state = "stopped";
      else if (idle_reason == "ERROR") {
        d.state = "error";
        d.error = "load_failed";
      }
    }
  });
}

void cast_status_apply_receiver_volume(CastStatus& s, const nlohmann::json& volume) {
  if (!volume.is_object()) return;
  with(s, [&](CastStatusData& d) {
    auto l = volume.find("level");
    if (l != volume.end() && l->is_number()) d.volume = l->get<double>();
    auto m = volume.find("muted");
    if (m != volume.end() && m->is_boolean()) d.muted = m->get<bool>();
    auto c = volume.find("controlType");
    if (c != volume.end() && c->is_string()) d.control_type = c->get<std::string>();
  });
}

// Takes the bare data and does not lock, so the caller holds the cell's mutex. With time 10, rate
// 1.5 and a report 4 seconds old, playing gives 16; in any other state, or before the first
// report, it stays at the stored time.
double cast_status_time(const CastStatusData& d, Clock::time_point now) {
  if (d.state == "playing" && d.position_at) return d.time + seconds_between(*d.position_at, now) * d.rate;
  return d.time;
}

hv::records::RendererStatus read_cast_status(CastStatus& s, const std::string& device, std::uint64_t fetches,
                                             Clock::time_point now) {
  std::lock_guard lk(s.mu);
  hv::records::RendererStatus r;
  r.state = s.d.state;
  r.error = s.d.error;
  r.time = cast_status_time(s.d, now);
  r.duration = s.d.duration;
  r.volume = s.d.volume;
  r.muted = s.d.muted;
  // Until a control type has arrived, the volume may still be the default 1.0, and this flag tells
  // the reader so.
  r.volume_known = s.d.control_type.has_value();
  r.volume_fixed = s.d.control_type && *s.d.control_type == "fixed";
  r.fetches = fetches;
  r.device = device;
  return r;
}

}  // namespace hv::cast
