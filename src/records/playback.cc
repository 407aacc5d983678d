/*
 * Binds the playback, window and media structs to their JSON member names and gives callers typed
 * functions over the shared codec layer. Each constexpr table pairs struct members with keys, the
 * macros at the end turn a table into the Codec of its type, and the arg_ and write_ functions
 * reach such codecs through the json templates. A type gets a read codec, a write codec or both,
 * matching its declaration in the header. DebugLogState alone is written by hand, because one of
 * its members changes form with its value.
 */
#include "src/records/playback.h"

#include "base/json/args.h"
#include "base/json/record.h"

namespace hv::records {
namespace {

using json::defaulted;
using json::field;
using json::record;

// The last two members are defaulted, so a sender may leave them out and the struct's own false
// and 0 stand.
constexpr auto kTrackSource = record<TrackSource>(
    "TrackSource", field<&TrackSource::file>("file"), field<&TrackSource::index>("index"),
    field<&TrackSource::lang>("lang"), field<&TrackSource::title>("title"),
    defaulted<&TrackSource::transcode>("transcode"), defaulted<&TrackSource::channels>("channels"));

// The two track lists are read element by element through the codec of TrackSource. The strings
// are the wire names and can differ from the C++ names, as hevcTag and frameRate do, so a member
// can be renamed here freely but a key can't.
constexpr auto kHlsPlan = record<HlsPlan>(
    "HlsPlan", field<&HlsPlan::audio>("audio"), field<&HlsPlan::subs>("subs"),
    field<&HlsPlan::hevc_tag>("hevcTag"), field<&HlsPlan::width>("width"),
    field<&HlsPlan::height>("height"), defaulted<&HlsPlan::frame_rate>("frameRate"),
    field<&HlsPlan::range>("range"), field<&HlsPlan::hidden>("hidden"));

// Of the twelve members only audio may be absent, which then means false.
constexpr auto kNowPlaying = record<NowPlaying>(
    "NowPlaying", field<&NowPlaying::playing>("playing"), field<&NowPlaying::title>("title"),
    field<&NowPlaying::duration>("duration"), field<&NowPlaying::position>("position"),
    field<&NowPlaying::rate>("rate"), field<&NowPlaying::paused>("paused"),
    field<&NowPlaying::next>("next"), field<&NowPlaying::previous>("previous"),
    defaulted<&NowPlaying::audio>("audio"), field<&NowPlaying::artist>("artist"),
    field<&NowPlaying::album>("album"), field<&NowPlaying::artwork>("artwork"));

constexpr auto kAnchor = record<Anchor>("Anchor", field<&Anchor::x>("x"), field<&Anchor::y>("y"),
                                        field<&Anchor::w>("w"), field<&Anchor::h>("h"));

constexpr auto kWindowSize = record<WindowSize>("WindowSize", field<&WindowSize::width>("width"),
                                                field<&WindowSize::height>("height"));
constexpr auto kWindowPosition =
    record<WindowPosition>("WindowPosition", field<&WindowPosition::x>("x"), field<&WindowPosition::y>("y"));
constexpr auto kTaskbarProgress = record<TaskbarProgress>(
    "TaskbarProgress", field<&TaskbarProgress::status>("status"), field<&TaskbarProgress::progress>("progress"));

constexpr auto kRect = record<Rect>("Rect", field<&Rect::x>("x"), field<&Rect::y>("y"),
                                    field<&Rect::w>("w"), field<&Rect::h>("h"));

constexpr auto kStepProbe = record<StepProbe>(
    "StepProbe", field<&StepProbe::start>("start"), field<&StepProbe::next>("next"),
    field<&StepProbe::prev>("prev"), field<&StepProbe::longest>("longest"),
    field<&StepProbe::ram>("ram"));

constexpr auto kTrackDirs = record<TrackDirs>("TrackDirs", field<&TrackDirs::subs>("subs"),
                                              field<&TrackDirs::audio>("audio"));

constexpr auto kMpvLoadError = record<MpvLoadError>(
    "MpvLoadError", field<&MpvLoadError::code>("code"), field<&MpvLoadError::message>("message"),
    field<&MpvLoadError::missing>("missing"));

constexpr auto kInstallState = record<InstallState>(
    "InstallState", field<&InstallState::portable>("portable"),
    field<&InstallState::installed>("installed"), field<&InstallState::location>("location"));

}  // namespace

// The caller names the key here and in arg_track_sources; the other readers fix it themselves.
json::Result<std::vector<std::string>> arg_string_list(const json::Payload& p,
                                                       std::string_view command,
                                                       std::string_view key) {
  return json::arg<std::vector<std::string>>(p, command, key);
}

json::Result<std::vector<TrackSource>> arg_track_sources(const json::Payload& p,
                                                         std::string_view command,
                                                         std::string_view key) {
  return json::arg<std::vector<TrackSource>>(p, command, key);
}

// Null or absence is a failure here; arg_positions_optional is the lenient form.
json::Result<std::vector<double>> arg_positions(const json::Payload& p, std::string_view command) {
  return json::arg<std::vector<double>>(p, command, "positions");
}

// Three outcomes must be kept apart: a failed Result for a malformed value, an empty optional for
// null or absence, and a list that may itself be empty. So "positions": [] gives an engaged
// optional holding no elements, while "positions": null gives none.
json::Result<std::optional<std::vector<double>>> arg_positions_optional(const json::Payload& p,
                                                                        std::string_view command) {
  return json::arg_optional<std::vector<double>>(p, command, "positions");
}

json::Result<HlsPlan> arg_hls_plan(const json::Payload& p, std::string_view command) {
  return json::arg<HlsPlan>(p, command, "plan");
}

// The argument is called "info" on the wire, not after the type.
json::Result<NowPlaying> arg_now_playing(const json::Payload& p, std::string_view command) {
  return json::arg<NowPlaying>(p, command, "info");
}

// Shares the rule of arg_positions_optional: no anchor is a success with an empty optional, so
// check the Result first and the optional second.
json::Result<std::optional<Anchor>> arg_anchor(const json::Payload& p, std::string_view command) {
  return json::arg_optional<Anchor>(p, command, "anchor");
}

// Elements keep their order and an unknown duration still takes its place as null, so the caller
// can match results to paths by index: 12.5 followed by none gives [12.5,null].
std::string write_duration_list(const std::vector<std::optional<double>>& durations) {
  return json::to_json_text(durations);
}

// A pair becomes a nested array: {1, 7} followed by none gives [[1,7],null].
std::string write_track_number_list(
    const std::vector<std::optional<std::array<std::uint32_t, 2>>>& numbers) {
  return json::to_json_text(numbers);
}

// An empty title is written as "" and stays distinct from null, which marks a missing one.
std::string write_title_list(const std::vector<std::optional<std::string>>& titles) {
  return json::to_json_text(titles);
}

}  // namespace hv::records

using namespace hv::records;

// The macros stand outside the records namespace, and the using directive above lets them take the
// bare type names and the file-local tables. Each one must agree in direction with its declaration
// in the header.
HV_JSON_DEFINE_CODEC(TrackSource, kTrackSource)
HV_JSON_DEFINE_CODEC(HlsPlan, kHlsPlan)
HV_JSON_DEFINE_CODEC(NowPlaying, kNowPlaying)
HV_JSON_DEFINE_CODEC(Anchor, kAnchor)
HV_JSON_DEFINE_READ_CODEC(WindowSize, kWindowSize)
HV_JSON_DEFINE_READ_CODEC(WindowPosition, kWindowPosition)
HV_JSON_DEFINE_READ_CODEC(TaskbarProgress, kTaskbarProgress)
HV_JSON_DEFINE_WRITE_CODEC(Rect, kRect)
HV_JSON_DEFINE_WRITE_CODEC(StepProbe, kStepProbe)
HV_JSON_DEFINE_WRITE_CODEC(TrackDirs, kTrackDirs)
HV_JSON_DEFINE_WRITE_CODEC(MpvLoadError, kMpvLoadError)
HV_JSON_DEFINE_WRITE_CODEC(InstallState, kInstallState)

void hv::json::Codec<DebugLogState>::write(Writer& w, const DebugLogState& v) {
  w.begin_object();
  w.member("verbose", v.verbose);
  // The key is written apart from its value because the value can be a number or null. A since_ms
  // of 0 means no start time, so it becomes null rather than a time at zero.
  w.key("since");
  if (v.since_ms) {
    w.u64(v.since_ms);
  } else {
    w.null();
  }
  w.member("from_env", v.from_env);
  w.end_object();
}
