/*
 * Turns a subtitle path into something a renderer can fetch from the cast server. SubRip and SAMI
 * files go on as they are; for other formats ffmpeg writes a SubRip file into a cache folder,
 * under a name derived from the source, and a later call finds it there. The chosen file is
 * attached to the running server, and the URL comes back with the MIME type of that file. A step
 * that fails makes the result empty.
 */
#include "src/dlna/caption/caption.h"

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"
#include "src/cast/media_types/media_types.h"
#include "src/cast/prepare/ffmpeg_run.h"
#include "src/cast/prepare/folders.h"
#include "src/cast/server/media_server.h"
#include "src/dlna/runtime/runtime.h"
#include "src/media/util/stream.h"
#include "src/platform/child_process/child_process.h"

namespace hv::dlna {

namespace fs = std::filesystem;

std::string caption_file_name(const fs::path& subtitle) { return hv::media::file_fingerprint(subtitle) + ".srt"; }

bool dlna_convert_subtitle(const fs::path& ffmpeg, const fs::path& source, const fs::path& target,
                           std::chrono::milliseconds timeout) {
  // For the target "ab12.srt" ffmpeg writes to "ab12.part.srt" in the same folder, so the rename
  // below stays within one directory.
  fs::path part = target;
  part.replace_extension("part.srt");
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                                   "-i", hv::cast::ffmpeg_file_arg(source.string()),
                                   "-map", "0:s:0", "-c:s", "text", "-f", "srt",
                                   hv::cast::ffmpeg_file_arg(part.string())};
  auto run = hv::child_process::run_captured(ffmpeg, args, timeout);
  if (!run) return false;
  std::error_code ec;
  if (run->timed_out) {
    hv::log::line("dlna", "subtitle conversion failed: no result within " +
                              std::to_string(timeout.count() / 1000) + " s");
    fs::remove(part, ec);
    return false;
  }
  if (run->exit_code == 0) {
    // The target name appears only after ffmpeg has exited with 0, which is why its mere existence
    // can count as a finished conversion later.
    fs::rename(part, target, ec);
    return !ec;
  }
  hv::log::line("dlna", "subtitle conversion failed: " +
                            std::string(hv::text::trim_unicode(hv::utf8::lossy(run->err))));
  fs::remove(part, ec);
  return false;
}

namespace {

// The caption file the running server serves now, if any: clearing the
// folder must not take it from under another load.
std::optional<fs::path> served_caption(hv::host::CastService& cast) {
  // The service lock is taken first, then the entry lock; the path is copied out before both are
  // released.
  std::lock_guard lk(cast.mutex);
  if (!cast.media_server) return std::nullopt;
  std::lock_guard el(cast.media_server->shared->entry_mu);
  const auto& e = cast.media_server->shared->entry;
  if (!e || !e->subtitle) return std::nullopt;
  return e->subtitle->path;
}

void clear_folder_but(const fs::path& dir, const std::optional<fs::path>& keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    // Both paths are compared as normalised text, so "a/./b.srt" and "a/b.srt" count as the same
    // file.
    if (keep && entry.path().lexically_normal() == keep->lexically_normal()) continue;
    std::error_code rm;
    if (entry.is_regular_file(rm) || entry.is_symlink(rm)) fs::remove(entry.path(), rm);
  }
}

}  // namespace

boost::asio::awaitable<std::optional<Caption>> dlna_prepare_caption(std::optional<std::string> subtitle,
                                                                    hv::host::CastService& cast) {
  if (!subtitle) co_return std::nullopt;
  const fs::path sub(*subtitle);
  std::error_code ec;
  if (!fs::is_regular_file(sub, ec)) co_return std::nullopt;
  // The leading dot is cut off before lowercasing: "Film.SRT" gives "srt", and a name without an
  // extension gives an empty text, which leads to conversion.
  std::string ext = sub.has_extension() ? hv::utf8::lossy(sub.extension().string().substr(1)) : "";
  ext = hv::text::ascii_lower(ext);
  fs::path caption_file = sub;
  if (ext != "srt" && ext != "smi" && ext != "sami") {
    auto ffmpeg = hv::cast::find_ffmpeg_binary();
    if (!ffmpeg) co_return std::nullopt;
    auto dir = hv::cast::caption_dir();
    if (!dir.ok()) co_return std::nullopt;
    fs::create_directories(*dir.path, ec);
    if (ec) co_return std::nullopt;
    fs::path target = *dir.path / caption_file_name(sub);
    if (!fs::is_regular_file(target, ec)) {
      // Old conversions are cleared only when a new one is needed, so the folder does not keep
      // growing.
      clear_folder_but(*dir.path, served_caption(cast));
      fs::path ff = *ffmpeg;
      // The lambda holds its own copies of the paths, as the work runs apart from this coroutine.
      auto job = run_blocking<bool>([ff, sub, target] { return dlna_convert_subtitle(ff, sub, target); });
      bool done = co_await std::move(job);
      if (!done) co_return std::nullopt;
    }
    caption_file = target;
  }
  auto url = hv::cast::cast_server_attach_subtitle(cast, caption_file);
  if (!url) co_return std::nullopt;
  co_return Caption{*url, std::string(hv::cast::subtitle_mime_for_path(caption_file.string()))};
}

}  // namespace hv::dlna
