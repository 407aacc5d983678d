#pragma once
// The changes the DLNA side makes to its session's status cell, each one
// short section under the cell's lock.
#include <optional>
#include <string>
#include <string_view>

#include "src/cast/status/status.h"
#include "src/records/cast.h"

namespace hv::dlna {

using hv::cast::Clock;
using hv::cast::DlnaStatus;

inline constexpr auto kStateHold = std::chrono::milliseconds(2500);

// Sets `state` and a 2.5 s hold; the state it replaced.
std::string dlna_status_assume_state(DlnaStatus& s, std::string_view state, Clock::time_point now = Clock::now());
void dlna_status_restore_state(DlnaStatus& s, std::string_view state);
// `asked_at`: when the request that brought the report was sent (`now` when
// not given); while loading, what was asked before the renderer took Play
// is dropped.
void dlna_status_apply_transport(DlnaStatus& s, std::string_view renderer_state, bool error_flag,
                                 Clock::time_point now = Clock::now(),
                                 std::optional<Clock::time_point> asked_at = std::nullopt);
void dlna_status_apply_position(DlnaStatus& s, std::optional<double> time, std::optional<double> duration,
                                Clock::time_point now = Clock::now(),
                                std::optional<Clock::time_point> asked_at = std::nullopt);
void dlna_status_mark_seek(DlnaStatus& s, double target, Clock::time_point now = Clock::now());
void dlna_status_mark_paused_seek(DlnaStatus& s, double target, Clock::time_point now = Clock::now());
// A duration left from the previous item is cleared when none is given.
void dlna_status_mark_loading(DlnaStatus& s, double start, std::optional<double> duration);
// The renderer took the new item's Play.
void dlna_status_mark_play_accepted(DlnaStatus& s, Clock::time_point now = Clock::now());
// Also clears the error of an earlier load; a state reported since Play stays.
void dlna_status_mark_buffering(DlnaStatus& s);
void dlna_status_mark_load_failed(DlnaStatus& s);
// A volume reading: the CurrentVolume text, or none when GetVolume failed.
void dlna_status_apply_volume(DlnaStatus& s, std::optional<std::string_view> current_volume);

std::string dlna_no_volume_control();

// The record the page reads, the position advanced to `now` while playing;
// the caller holds the cell's lock.
hv::records::RendererStatus dlna_status_record(const hv::cast::DlnaStatusData& d, const std::string& device,
                                               bool has_rendering_control, std::uint64_t fetches,
                                               Clock::time_point now = Clock::now());

}  // namespace hv::dlna
