// Frame stepping, thumbnails, posters and media metadata.
#include "src/platform/mpv_bridge/mpv_guard.h"
#include "src/audio_meta/audio_meta.h"
#include "src/commands/params.h"
#include "src/crop_detect/crop_detect.h"
#include "src/step/frame/frame_step.h"
#include "base/app_dir/app_dir.h"
#include "src/poster/poster.h"
#include "src/thumbs/cache/thumb_cache.h"
#include "src/thumbs/service/thumb_service.h"

namespace hv::commands {
namespace {

using S = std::string;
using Texts = std::vector<std::string>;
using Numbers = std::vector<double>;
using hv::host::StepState;
using hv::host::ThumbState;
constexpr Mode Sync = Mode::Sync;
constexpr Mode Async = Mode::Async;

// Passes the lookup's path and its error on together, unchecked. A cache folder that can't be
// found is therefore not refused here: the poster or thumbnail call that receives the pair gets
// the error text with it.
hv::thumbs::CacheDirs cache_dirs() {
  auto cache = hv::app_dir::app_dir(hv::app_dir::Kind::cache);
  return {cache.path, cache.error};
}

// Takes the result by const reference, because serializing only reads it. A value that json_reply
// can't write still ends as an error reply, so success of the job alone doesn't guarantee a JSON
// answer.
template <class T>
Reply outcome_json(const Result<T>& o) {
  return o.ok() ? json_reply(*o) : Reply::error(o.error());
}
// Takes the result by value so that the bytes can be moved into the reply; an image is then not
// copied a second time when the caller hands over a temporary.
Reply outcome_bytes(Result<std::string> o) {
  return o.ok() ? Reply::bytes(std::move(*o)) : Reply::error(o.error());
}

// A failed job answers an empty list, not an error.
auto meta_list(std::string (*read)(const Texts&)) {
  // The lambda keeps just the function pointer, so one wrapper serves the three audio metadata
  // readers. `read` must return finished JSON text, since it goes into the reply without passing
  // through json_reply.
  return [read](const Texts& paths) {
    try { return Reply::json(read(paths)); } catch (...) { return Reply::json("[]"); }
  };
}

// Any exception becomes an empty bytes reply, so the page has to treat zero bytes as no cover and
// can't tell a failed read from it.
Reply cover_art(const S& path) {
  try { return Reply::bytes(hv::audio_meta::find_cover_art(path)); } catch (...) { return Reply::bytes({}); }
}

// Three outcomes come out of the nested result: a failed detection is an error, a run that yields
// no crop is null, and a crop is JSON. The outer result must be tested first, because the inner
// optional exists only on success.
Reply crop_detect(const S& path, const std::optional<Numbers>& positions) {
  auto r = hv::crop::detect_crop(path, positions);
  if (!r.ok()) return Reply::error(r.error());
  return *r ? json_reply(**r) : Reply::null();
}

Reply discard_poster_frame() {
  hv::poster::discard_poster_frame();
  return Reply::null();
}

// The cleaners walk whole folders, and the poster and thumbnail file work
// reads or walks the cache folders: their answers come from the runtime.
Reply clear_thumb_cache(const Env*) {
  return Reply::deferred([] {
    hv::thumbs::clear_thumb_cache(cache_dirs());
    return Reply::null();
  });
}

Reply forget_poster(const S& id, const Env*) {
  // Captures `id` by value. The reference points into the argument tuple of obtain_all, which is
  // gone once this function has returned, while the deferred body may run after that.
  return Reply::deferred([id] {
    hv::poster::forget_poster(cache_dirs(), id);
    return Reply::null();
  });
}

Reply forget_thumbs(const S& path, const Env*) {
  return Reply::deferred([path] {
    hv::thumbs::forget_thumbs(cache_dirs(), path);
    return Reply::null();
  });
}

Reply forget_thumbs_under(const S& folder, const Env*) {
  return Reply::deferred([folder] { return json_reply(hv::thumbs::forget_thumbs_under(cache_dirs(), folder)); });
}

Reply poster_saved(const S& id, const Env*) {
  return Reply::deferred([id] { return outcome_bytes(hv::poster::poster_saved(cache_dirs(), id)); });
}

Reply prune_posters(const Texts& keep, const Env*) {
  return Reply::deferred([keep] { return json_reply(hv::poster::prune_posters(cache_dirs(), keep)); });
}

Reply purge_link_posters(const Env*) {
  return Reply::deferred([] { return json_reply(hv::poster::purge_link_posters(cache_dirs())); });
}

Reply frame_step_probe(const S& path, double pos) { return outcome_json(hv::step::frame_step_probe(path, pos)); }

Reply poster_capture(const S& id, const S& path, const Numbers& positions, const Env*) {
  return outcome_json(hv::poster::poster_capture(cache_dirs(), id, path, positions));
}

Reply poster_frame(const S& path, double pos, const Env*) {
  return outcome_bytes(hv::poster::poster_frame(cache_dirs(), path, pos));
}

Reply poster_frame_path(const Env*) {
  // The path is registered with the player's guard before the reply carries it, so the page can't
  // ask for a screenshot there too early. When the lookup fails nothing is allowed, and the error
  // is the answer.
  auto file = hv::poster::poster_frame_path(cache_dirs());
  // The player may write its screenshot there, and nowhere else the page names.
  if (file) hv::mpv_bridge::allow_value("screenshot-to-file", *file);
  return outcome_json(file);
}
Reply poster_frame_ready() { return json_reply(hv::poster::poster_frame_ready()); }

Reply poster_from_frame(const S& id, const S& source, const Env*) {
  return outcome_json(hv::poster::poster_from_frame(cache_dirs(), id, source));
}

Reply set_private_paths(const Texts& paths, bool all) {
  // Checks the whole list before the setting changes, so one overlong path leaves the former
  // setting as it was. A path of 4096 bytes passes, one of 4097 is refused.
  for (const std::string& p : paths)
    if (auto err = kept_too_long("set_private_paths", "paths", p, kMaxKeptPath)) return Reply::error(*err);
  hv::thumbs::set_private_paths(paths, all);
  return Reply::null();
}

// `st` can be dereferenced unchecked here and in the other step and thumbnail bodies: when the
// state isn't registered, obtain answers an error and the body never runs.
Reply step_enter(const S& path, double pos, StepState* st) { return outcome_bytes(hv::step::step_enter(*st, path, pos)); }

Reply step_exit(StepState* st) {
  hv::step::step_exit(*st);
  return Reply::null();
}

Reply step_move(std::int32_t delta, StepState* st) { return outcome_bytes(hv::step::step_move(*st, delta)); }

Reply step_prewarm(const S& path, double pos, StepState* st) {
  // Status has the opposite sense of Result: it converts to true when it holds an error text.
  hv::media::Status err = hv::step::step_prewarm(*st, path, pos);
  return err ? Reply::error(*err) : Reply::null();
}

Reply thumb_get(const S& path, double pos, bool exact, ThumbState* st) {
  return outcome_bytes(hv::thumbs::thumb_get(*st, path, pos, exact));
}

// Returns at once: the worker thread does the file work.
Reply thumb_start(const S& path, double duration, const Env*, ThumbState* st) {
  hv::thumbs::thumb_start(*st, path, duration);
  return Reply::null();
}

}  // namespace

// Parameters are matched to a body by position, not by name: obtain_all collects them in the order
// listed and applies the body to the tuple. A body with an unnamed Env pointer still needs its
// AppHandle, or the argument count no longer fits.
void add_media_commands(std::vector<Entry>& t) {
  const Arg<S> path{"path"};
  const Arg<S> id{"id"};
  const Arg<Texts> paths{"paths"};
  const Arg<double> pos{"pos"};
  // The object is looked up by its type. The key takes no part in the lookup; it goes into the
  // parameter's description and the text for a missing object, so both states can be called
  // "state".
  const Managed<StepState> step{"state"};
  const Managed<ThumbState> thumbs{"state"};
  t.push_back(command("audio_durations", Async, meta_list(hv::audio_meta::audio_durations), paths));
  t.push_back(command("audio_track_numbers", Async, meta_list(hv::audio_meta::audio_track_numbers), paths));
  t.push_back(command("clear_thumb_cache", Sync, clear_thumb_cache, AppHandle{}));
  t.push_back(command("container_titles", Async, meta_list(hv::audio_meta::container_titles), paths));
  t.push_back(command("cover_art", Async, cover_art, path));
  // `positions` may be missing or null and then reaches crop_detect as an empty optional, whereas
  // poster_capture below requires its list.
  t.push_back(command("crop_detect", Async, crop_detect, path, Opt<Numbers>{"positions"}));
  t.push_back(command("discard_poster_frame", Sync, discard_poster_frame));
  t.push_back(command("forget_poster", Sync, forget_poster, id, AppHandle{}));
  t.push_back(command("forget_thumbs", Sync, forget_thumbs, path, AppHandle{}));
  t.push_back(command("forget_thumbs_under", Sync, forget_thumbs_under, Arg<S>{"folder"}, AppHandle{}));
  t.push_back(command("frame_step_probe", Async, frame_step_probe, path, pos));
  t.push_back(command("poster_capture", Async, poster_capture, id, path, Arg<Numbers>{"positions"}, AppHandle{}));
  t.push_back(command("poster_frame", Async, poster_frame, path, pos, AppHandle{}));
  t.push_back(command("poster_frame_path", Sync, poster_frame_path, AppHandle{}));
  t.push_back(command("poster_frame_ready", Async, poster_frame_ready));
  t.push_back(command("poster_from_frame", Async, poster_from_frame, id, Arg<S>{"source"}, AppHandle{}));
  t.push_back(command("poster_saved", Sync, poster_saved, id, AppHandle{}));
  t.push_back(command("prune_posters", Sync, prune_posters, Arg<Texts>{"keep"}, AppHandle{}));
  t.push_back(command("purge_link_posters", Sync, purge_link_posters, AppHandle{}));
  t.push_back(command("set_private_paths", Sync, set_private_paths, paths, Arg<bool>{"all"}));
  t.push_back(command("step_enter", Async, step_enter, path, pos, step));
  t.push_back(command("step_exit", Async, step_exit, step));
  t.push_back(command("step_move", Async, step_move, Arg<std::int32_t>{"delta"}, step));
  t.push_back(command("step_prewarm", Async, step_prewarm, path, pos, step));
  t.push_back(command("thumb_get", Async, thumb_get, path, pos, Arg<bool>{"exact"}, thumbs));
  t.push_back(command("thumb_start", Sync, thumb_start, path, Arg<double>{"duration"}, AppHandle{}, thumbs));
}

}  // namespace hv::commands
