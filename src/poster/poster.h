#pragma once
// Posters of recently played items: capture by decoding a few candidate
// frames, capture from a screenshot of the player, and the commands that read,
// drop and prune saved posters. Bodies that read or decode files block: the
// dispatcher runs them as blocking jobs.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "src/thumbs/cache/thumb_cache.h"

namespace hv::poster {

using hv::thumbs::CacheDirs;

struct LumaStats {
  double mean = 0;
  double deviation = 0;
};
LumaStats luma_stats(const uint8_t* rgb, size_t bytes);
// Detail weighted by closeness of the mean to middle grey.
double poster_score(const LumaStats& s);
bool poster_usable(const LumaStats& s);

// poster_saved {id}: f64 0.0 then the saved JPEG.
Result<std::string> poster_saved(const CacheDirs& dirs, const std::string& id);
// poster_frame {path, pos}: f64 time then a JPEG, from the thumbnail cache
// when it holds the slot, else decoded.
Result<std::string> poster_frame(const CacheDirs& dirs, const std::string& path, double pos);
// poster_capture {id, path, positions}: true when a poster was saved.
Result<bool> poster_capture(const CacheDirs& dirs, const std::string& id, const std::string& path,
                            const std::vector<double>& positions);
// poster_frame_path: the file the player is to write its screenshot to.
Result<std::string> poster_frame_path(const CacheDirs& dirs);
// poster_frame_ready: waits up to 5 s for a complete screenshot.
bool poster_frame_ready();
// poster_from_frame {id, source}: true when the screenshot became a poster.
Result<bool> poster_from_frame(const CacheDirs& dirs, const std::string& id, const std::string& source);
void discard_poster_frame();
void forget_poster(const CacheDirs& dirs, const std::string& id);
uint64_t prune_posters(const CacheDirs& dirs, const std::vector<std::string>& keep);
uint64_t purge_link_posters(const CacheDirs& dirs);

// Reads `path` until it is a complete JPEG (ends with FF D9), at most
// `timeout_ms`; "mpv wrote no frame" after that.
Result<std::string> wait_for_poster_frame(const std::string& path, int timeout_ms = 5000);
// Shrinks a screenshot to a poster and saves it; false when refused.
Result<bool> save_poster_from_frame(const CacheDirs& dirs, const std::string& id,
                                    const std::string& source, const std::string& image);

}  // namespace hv::poster
