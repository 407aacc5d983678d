// Frame stepping, thumbnails, posters and media metadata.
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
using hv::app::StepState;
using hv::app::ThumbState;
constexpr Mode Sync = Mode::Sync;
constexpr Mode Async = Mode::Async;

hv::thumbs::CacheDirs cache_dirs() {
  auto cache = hv::app_dir::app_dir(hv::app_dir::Kind::cache);
  return {cache.path, cache.error};
}

template <class T>
Reply outcome_json(const Result<T>& o) {
  return o.ok() ? json_reply(*o) : Reply::error(o.error());
}
Reply outcome_bytes(Result<std::string> o) {
  return o.ok() ? Reply::bytes(std::move(*o)) : Reply::error(o.error());
}

// A failed job answers an empty list, not an error.
auto meta_list(std::string (*read)(const Texts&)) {
  return [read](const Texts& paths) {
    try { return Reply::json(read(paths)); } catch (...) { return Reply::json("[]"); }
  };
}

}  // namespace

void add_media_commands(std::vector<Entry>& t) {
  t.push_back(command("audio_durations", Async, meta_list(hv::audio_meta::audio_durations), Arg<Texts>{"paths"}));
  t.push_back(command("audio_track_numbers", Async, meta_list(hv::audio_meta::audio_track_numbers), Arg<Texts>{"paths"}));
  // The two cleaners walk whole folders: their answers come from the runtime.
  t.push_back(command("clear_thumb_cache", Sync,
                      [](const Env*) {
                        return Reply::deferred([] {
                          hv::thumbs::clear_thumb_cache(cache_dirs());
                          return Reply::null();
                        });
                      },
                      AppHandle{}));
  t.push_back(command("container_titles", Async, meta_list(hv::audio_meta::container_titles), Arg<Texts>{"paths"}));
  t.push_back(command("cover_art", Async, [](const S& path) {
    try { return Reply::bytes(hv::audio_meta::find_cover_art(path)); } catch (...) { return Reply::bytes({}); }
  }, Arg<S>{"path"}));
  t.push_back(command("crop_detect", Async,
                      [](const S& path, const std::optional<Numbers>& positions) {
                        auto r = hv::crop::detect_crop(path, positions);
                        if (!r.ok()) return Reply::error(r.error());
                        return *r ? json_reply(**r) : Reply::null();
                      },
                      Arg<S>{"path"}, Opt<Numbers>{"positions"}));
  t.push_back(command("discard_poster_frame", Sync, [] {
    hv::poster::discard_poster_frame();
    return Reply::null();
  }));
  // The poster and thumbnail file work below reads or walks the cache
  // folders: answered from the runtime too.
  t.push_back(command("forget_poster", Sync,
                      [](const S& id, const Env*) {
                        return Reply::deferred([id] {
                          hv::poster::forget_poster(cache_dirs(), id);
                          return Reply::null();
                        });
                      },
                      Arg<S>{"id"}, AppHandle{}));
  t.push_back(command("forget_thumbs", Sync,
                      [](const S& path, const Env*) {
                        return Reply::deferred([path] {
                          hv::thumbs::forget_thumbs(cache_dirs(), path);
                          return Reply::null();
                        });
                      },
                      Arg<S>{"path"}, AppHandle{}));
  t.push_back(command("forget_thumbs_under", Sync,
                      [](const S& folder, const Env*) {
                        return Reply::deferred(
                            [folder] { return json_reply(hv::thumbs::forget_thumbs_under(cache_dirs(), folder)); });
                      },
                      Arg<S>{"folder"}, AppHandle{}));
  t.push_back(command("frame_step_probe", Async,
                      [](const S& path, double pos) { return outcome_json(hv::step::frame_step_probe(path, pos)); },
                      Arg<S>{"path"}, Arg<double>{"pos"}));
  t.push_back(command("poster_capture", Async,
                      [](const S& id, const S& path, const Numbers& positions, const Env*) {
                        return outcome_json(hv::poster::poster_capture(cache_dirs(), id, path, positions));
                      },
                      Arg<S>{"id"}, Arg<S>{"path"}, Arg<Numbers>{"positions"}, AppHandle{}));
  t.push_back(command("poster_frame", Async,
                      [](const S& path, double pos, const Env*) {
                        return outcome_bytes(hv::poster::poster_frame(cache_dirs(), path, pos));
                      },
                      Arg<S>{"path"}, Arg<double>{"pos"}, AppHandle{}));
  t.push_back(command("poster_frame_path", Sync,
                      [](const Env*) { return outcome_json(hv::poster::poster_frame_path(cache_dirs())); },
                      AppHandle{}));
  t.push_back(command("poster_frame_ready", Async, [] { return json_reply(hv::poster::poster_frame_ready()); }));
  t.push_back(command("poster_from_frame", Async,
                      [](const S& id, const S& source, const Env*) {
                        return outcome_json(hv::poster::poster_from_frame(cache_dirs(), id, source));
                      },
                      Arg<S>{"id"}, Arg<S>{"source"}, AppHandle{}));
  t.push_back(command("poster_saved", Sync,
                      [](const S& id, const Env*) {
                        return Reply::deferred([id] { return outcome_bytes(hv::poster::poster_saved(cache_dirs(), id)); });
                      },
                      Arg<S>{"id"}, AppHandle{}));
  t.push_back(command("prune_posters", Sync,
                      [](const Texts& keep, const Env*) {
                        return Reply::deferred([keep] { return json_reply(hv::poster::prune_posters(cache_dirs(), keep)); });
                      },
                      Arg<Texts>{"keep"}, AppHandle{}));
  t.push_back(command("purge_link_posters", Sync,
                      [](const Env*) {
                        return Reply::deferred([] { return json_reply(hv::poster::purge_link_posters(cache_dirs())); });
                      },
                      AppHandle{}));
  t.push_back(command("set_private_paths", Sync,
                      [](const Texts& paths, bool all) {
                        hv::thumbs::set_private_paths(paths, all);
                        return Reply::null();
                      },
                      Arg<Texts>{"paths"}, Arg<bool>{"all"}));
  t.push_back(command("step_enter", Async,
                      [](const S& path, double pos, StepState* st) {
                        return outcome_bytes(hv::step::step_enter(*st, path, pos));
                      },
                      Arg<S>{"path"}, Arg<double>{"pos"}, Managed<StepState>{"state"}));
  t.push_back(command("step_exit", Async,
                      [](StepState* st) {
                        hv::step::step_exit(*st);
                        return Reply::null();
                      },
                      Managed<StepState>{"state"}));
  t.push_back(command("step_move", Async,
                      [](std::int32_t delta, StepState* st) { return outcome_bytes(hv::step::step_move(*st, delta)); },
                      Arg<std::int32_t>{"delta"}, Managed<StepState>{"state"}));
  t.push_back(command("step_prewarm", Async,
                      [](const S& path, double pos, StepState* st) {
                        hv::media::Status err = hv::step::step_prewarm(*st, path, pos);
                        return err ? Reply::error(*err) : Reply::null();
                      },
                      Arg<S>{"path"}, Arg<double>{"pos"}, Managed<StepState>{"state"}));
  t.push_back(command("thumb_get", Async,
                      [](const S& path, double pos, bool exact, ThumbState* st) {
                        return outcome_bytes(hv::thumbs::thumb_get(*st, path, pos, exact));
                      },
                      Arg<S>{"path"}, Arg<double>{"pos"}, Arg<bool>{"exact"}, Managed<ThumbState>{"state"}));
  // Returns at once: the worker thread does the file work.
  t.push_back(command("thumb_start", Sync,
                      [](const S& path, double duration, const Env*, ThumbState* st) {
                        hv::thumbs::thumb_start(*st, path, duration);
                        return Reply::null();
                      },
                      Arg<S>{"path"}, Arg<double>{"duration"}, AppHandle{}, Managed<ThumbState>{"state"}));
}

}  // namespace hv::commands
