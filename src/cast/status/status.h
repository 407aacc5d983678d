#pragma once
// The live status cells of a Chromecast and a DLNA session, the changes the
// sender session makes to its cell, and the reading that turns a cell into
// the RendererStatus the interface polls.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "src/records/cast.h"

namespace hv::cast {

using Clock = std::chrono::steady_clock;

struct CastStatusData {
  std::string state = "connecting";
  std::optional<std::string> error;
  std::optional<std::string> control_type;
  std::optional<Clock::time_point> position_at;
  double time = 0;
  double rate = 1.0;
  double duration = 0;
  double volume = 1.0;
  bool muted = false;
};

struct CastStatus {
  std::mutex mu;
  CastStatusData d;
};

struct DlnaStatusData {
  std::string state = "connecting";
  std::optional<std::string> error;
  std::optional<Clock::time_point> position_at;
  std::optional<Clock::time_point> state_hold_until;
  std::optional<std::pair<double, Clock::time_point>> seek_hold;
  double time = 0;
  double duration = 0;
  double volume = 1.0;
  std::optional<std::string> seek_unit;
  bool volume_known = false;
  bool volume_seen = false;
  bool played = false;
  // What the renderer showed of the item since the load: a renderer that
  // says PLAYING with a clock at a standstill and no length may not have
  // opened it (it could not decode).
  std::optional<std::pair<double, Clock::time_point>> clock;
  bool clock_runs = false;
  bool clock_unread = false;
  bool length_known = false;
  std::optional<Clock::time_point> play_accepted_at;
  int playing_reports = 0;
  std::string renderer_state;
};

struct DlnaStatus {
  std::mutex mu;
  DlnaStatusData d;
};

// The record of no session.
hv::records::RendererStatus idle_status();

void cast_status_mark_unreachable(CastStatus& s);
void cast_status_mark_closed(CastStatus& s);
void cast_status_mark_closed_unless_stopped(CastStatus& s);
void cast_status_mark_closed_unless_final(CastStatus& s);
void cast_status_mark_connected(CastStatus& s);
void cast_status_mark_loading(CastStatus& s);
void cast_status_mark_loading_clear_error(CastStatus& s);
void cast_status_mark_stopped(CastStatus& s);
void cast_status_mark_app_gone(CastStatus& s);
void cast_status_mark_launch_failed(CastStatus& s);
void cast_status_mark_load_failed(CastStatus& s);
void cast_status_set_position(CastStatus& s, double seconds, Clock::time_point now = Clock::now());
// `entry` is the first object of a MEDIA_STATUS `status` array.
void cast_status_apply_media_status(CastStatus& s, const nlohmann::json& entry, std::string_view player_state,
                                    std::string_view idle_reason, Clock::time_point now = Clock::now());
void cast_status_apply_receiver_volume(CastStatus& s, const nlohmann::json& volume);

// The position advanced to `now` while playing: time + elapsed × rate.
double cast_status_time(const CastStatusData& d, Clock::time_point now);

// Under the cell's own lock.
hv::records::RendererStatus read_cast_status(CastStatus& s, const std::string& device, std::uint64_t fetches,
                                             Clock::time_point now = Clock::now());

}  // namespace hv::cast
