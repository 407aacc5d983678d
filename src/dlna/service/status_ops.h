#pragma once
// The changes the DLNA side makes to its session's status cell, each one
// short section under the cell's lock.
#include <optional>
#include <string>
#include <string_view>

#include "src/cast/status/status.h"

namespace hv::dlna {

using hv::cast::Clock;
using hv::cast::DlnaStatus;

inline constexpr auto kStateHold = std::chrono::milliseconds(2500);

// Sets `state` and a 2.5 s hold; the state it replaced.
std::string dlna_status_assume_state(DlnaStatus& s, std::string_view state, Clock::time_point now = Clock::now());
void dlna_status_restore_state(DlnaStatus& s, std::string_view state);
void dlna_status_apply_transport(DlnaStatus& s, std::string_view renderer_state, bool error_flag,
                                 Clock::time_point now = Clock::now());
void dlna_status_apply_position(DlnaStatus& s, std::optional<double> time, std::optional<double> duration,
                                Clock::time_point now = Clock::now());
void dlna_status_mark_seek(DlnaStatus& s, double target, Clock::time_point now = Clock::now());
void dlna_status_mark_paused_seek(DlnaStatus& s, double target, Clock::time_point now = Clock::now());
// A duration left from the previous item is cleared when none is given.
void dlna_status_mark_loading(DlnaStatus& s, double start, std::optional<double> duration);
// Also clears the error of an earlier load.
void dlna_status_mark_buffering(DlnaStatus& s);
void dlna_status_mark_load_failed(DlnaStatus& s);
// A volume reading: the CurrentVolume text, or none when GetVolume failed.
void dlna_status_apply_volume(DlnaStatus& s, std::optional<std::string_view> current_volume);

std::string dlna_no_volume_control();

}  // namespace hv::dlna
