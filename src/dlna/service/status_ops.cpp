/*
 * Reduces what a renderer reports, and what has been asked of it, to one playback state and
 * position in a shared status cell. Loading closes a gate: reports are dropped until
 * play_accepted_at is set, and then only those requested after that moment count. From there
 * transport reports pick the state, while position reports supply the proof that playback really
 * runs. Two holds keep late reports from undoing a command: state_hold_until guards the state for
 * 2.5 s, and seek_hold guards the time after a paused seek.
 */
#include "src/dlna/service/status_ops.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text/text.h"

namespace hv::dlna {
namespace {

// Runs f on the data with s.mu held. A dlna_status_ function called from f on the same cell would
// take that mutex a second time.
template <class F>
void with(DlnaStatus& s, F&& f) {
  std::lock_guard lk(s.mu);
  f(s.d);
}

// PLAYING counts once the renderer shows it has opened the item: its clock
// runs, it knows the item's length, or it gives no clock to watch. A renderer
// that took a file it cannot decode says PLAYING at 0:00:00 with no length.
bool clock_counts(const hv::cast::DlnaStatusData& d) {
  // The last case covers a renderer with no position reading so far: its second PLAYING report is
  // believed, the first is not.
  return d.clock_runs || d.clock_unread || d.length_known || (!d.clock && d.playing_reports >= 2);
}

// While loading, only what the renderer said after it took the new item's
// Play is about that item; earlier answers tell of the one it leaves, or of
// our own Stop.
bool stale(const hv::cast::DlnaStatusData& d, Clock::time_point asked_at) {
  // With Play accepted at 10.0 s, a report asked for at 9.8 s is dropped even if it arrives at
  // 10.1 s. Outside "loading" nothing is stale.
  return d.state == "loading" && (!d.play_accepted_at || asked_at < *d.play_accepted_at);
}

}  // namespace

// The returned state is what a caller can hand to dlna_status_restore_state if the command fails.
std::string dlna_status_assume_state(DlnaStatus& s, std::string_view state, Clock::time_point now) {
  std::lock_guard lk(s.mu);
  std::string before = s.d.state;
  s.d.state = std::string(state);
  s.d.state_hold_until = now + kStateHold;
  return before;
}

void dlna_status_restore_state(DlnaStatus& s, std::string_view state) {
  with(s, [&](auto& d) {
    d.state = std::string(state);
    // Dropping the hold lets the next transport report set the state at once.
    d.state_hold_until.reset();
  });
}

void dlna_status_apply_transport(DlnaStatus& s, std::string_view rs, bool error_flag, Clock::time_point now,
                                 std::optional<Clock::time_point> asked_at) {
  with(s, [&](auto& d) {
    if (stale(d, asked_at.value_or(now))) return;
    // Recorded even while a hold blocks the state below, because dlna_status_apply_position reads
    // it later.
    d.renderer_state = std::string(rs);
    if (rs == "PLAYING") {
      d.played = true;
      ++d.playing_reports;
    }
    // PLAYING in this same report has already set played, so an error flag beside it does not fail
    // the load.
    if (error_flag && !d.played) {
      d.state = "error";
      d.error = "load_failed";
      d.state_hold_until.reset();
      return;
    }
    // An assumed "paused" thus survives a PLAYING report that arrives within the hold.
    if (d.state_hold_until && now < *d.state_hold_until) return;
    d.state_hold_until.reset();
    // PLAYING without proof shows as "buffering"; a later position report can promote it without
    // another transport report.
    if (rs == "PLAYING") d.state = clock_counts(d) ? "playing" : "buffering";
    else if (rs == "PAUSED_PLAYBACK" || rs == "PAUSED_RECORDING") d.state = "paused";
    else if (rs == "TRANSITIONING") d.state = "buffering";
    else if (rs == "STOPPED" || rs == "NO_MEDIA_PRESENT")
      d.state = d.duration > 0 && d.time >= d.duration - 8 ? "ended" : "stopped";
  });
}

// Takes a reading in three independent parts: evidence that the clock runs, the shown time, and
// the length. A time refused by seek_hold still updates the clock and does not stop the duration
// from being stored.
void dlna_status_apply_position(DlnaStatus& s, std::optional<double> t, std::optional<double> dur,
                                Clock::time_point now, std::optional<Clock::time_point> asked_at) {
  with(s, [&](auto& d) {
    if (stale(d, asked_at.value_or(now))) return;
    if (t) {
      // A step no longer than the time between readings: a seek's jump does not count.
      if (d.clock && *t > d.clock->first &&
          *t - d.clock->first <= std::chrono::duration<double>(now - d.clock->second).count() + 1.5)
        d.clock_runs = true;
      d.clock = std::make_pair(*t, now);
    } else {
      d.clock_unread = true;
    }
    if (t) {
      bool accept = true;
      if (d.seek_hold) {
        // After a paused seek to 600 s, a reading of 50 s is ignored until the hold expires, while
        // 598 s is accepted and ends the hold early.
        accept = std::fabs(*t - d.seek_hold->first) < 3 || now >= d.seek_hold->second;
        if (accept) d.seek_hold.reset();
      }
      if (accept) {
        d.time = *t;
        d.position_at = now;
      }
    }
    if (dur && *dur > 0) {
      d.duration = *dur;
      d.length_known = true;
    }
    if (d.renderer_state == "PLAYING" && d.state == "buffering" && clock_counts(d)) d.state = "playing";
  });
}

// Shows the target at once and freezes the state, so a brief TRANSITIONING does not flicker to
// "buffering". The time itself is not held: the next position reading replaces it.
void dlna_status_mark_seek(DlnaStatus& s, double target, Clock::time_point now) {
  with(s, [&](auto& d) {
    d.time = target;
    d.position_at = now;
    d.state_hold_until = now + kStateHold;
  });
}

void dlna_status_mark_paused_seek(DlnaStatus& s, double target, Clock::time_point now) {
  with(s, [&](auto& d) {
    d.state = "paused";
    d.state_hold_until = now + kStateHold;
    d.time = target;
    d.position_at = now;
    // The time needs a far longer hold than the state here, since a paused renderer may go on
    // reporting the old position.
    d.seek_hold = std::make_pair(target, now + std::chrono::seconds(120));
  });
}

// Discards the evidence gathered for the previous item, so its running clock or known length
// cannot make the new one count as playing. A duration given here does not set length_known,
// because only the renderer's own report proves it opened the item.
void dlna_status_mark_loading(DlnaStatus& s, double start, std::optional<double> duration) {
  with(s, [&](auto& d) {
    d.state = "loading";
    d.error.reset();
    d.time = start;
    d.position_at.reset();
    d.duration = duration.value_or(0);
    d.clock.reset();
    d.clock_runs = d.clock_unread = d.length_known = false;
    d.playing_reports = 0;
    // Otherwise the old item's PLAYING could satisfy the promotion test in
    // dlna_status_apply_position.
    d.renderer_state.clear();
    d.play_accepted_at.reset();
  });
}

// Opens the gate that stale() keeps shut; without this call every report is dropped for as long as
// the state is "loading".
void dlna_status_mark_play_accepted(DlnaStatus& s, Clock::time_point now) {
  with(s, [&](auto& d) { d.play_accepted_at = now; });
}

void dlna_status_mark_buffering(DlnaStatus& s) {
  with(s, [](auto& d) {
    // What the renderer reported since it took Play stands.
    if (d.play_accepted_at && d.state != "loading") return;
    d.state = "buffering";
    d.error.reset();
  });
}

void dlna_status_mark_load_failed(DlnaStatus& s) {
  with(s, [](auto& d) {
    d.state = "error";
    d.error = "load_failed";
  });
}

// The whole trimmed text must be a number: " 35 " gives 0.35, while "35%" counts as a failed
// reading. A failed reading keeps the last volume and only marks it unknown.
void dlna_status_apply_volume(DlnaStatus& s, std::optional<std::string_view> text) {
  std::optional<double> v;
  if (text) {
    std::string_view t = hv::text::trim(*text);
    double x = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
    if (ec == std::errc() && p == t.data() + t.size() && std::isfinite(x)) v = x;
  }
  with(s, [&](auto& d) {
    if (!v) {
      d.volume_known = false;
      return;
    }
    // A zero is not believed until some reading above zero has been seen; after that, zero is a
    // known volume.
    if (*v > 0) d.volume_seen = true;
    d.volume_known = d.volume_seen;
    d.volume = std::clamp(*v / 100.0, 0.0, 1.0);
  });
}

std::string dlna_no_volume_control() { return "device has no volume control"; }

hv::records::RendererStatus dlna_status_record(const hv::cast::DlnaStatusData& d, const std::string& device,
                                               bool has_rendering_control, std::uint64_t fetches,
                                               Clock::time_point now) {
  hv::records::RendererStatus r;
  r.state = d.state;
  r.error = d.error;
  r.time = d.time;
  // With 100 s read 3 s ago, the record says 103 s. Other states report the stored time unchanged.
  if (d.state == "playing" && d.position_at) r.time += std::chrono::duration<double>(now - *d.position_at).count();
  r.duration = d.duration;
  r.volume = d.volume;
  r.muted = false;
  r.volume_known = d.volume_known;
  r.volume_fixed = !has_rendering_control;
  r.fetches = fetches;
  r.device = device;
  return r;
}

}  // namespace hv::dlna
