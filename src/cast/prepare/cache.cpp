/*
 * Names prepared copies by a hash of their source and options, finds them again by that name, and
 * deletes the oldest once the folder outgrows its cap. The put_ helpers lay the inputs out as
 * bytes for the hash. Changing their order or format changes the keys, and copies already on disk
 * are no longer found.
 */
#include "src/cast/prepare/cache.h"

#include "src/records/listing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/utf8/utf8.h"
#include "src/cast/prepare/busy.h"
#include "src/thumbs/cache/thumb_cache.h"

namespace fs = std::filesystem;
using hv::records::TrackSource;

namespace hv::cast {
namespace {

// Lowest byte first whatever the machine, so that the hash input does not depend on its byte
// order.
void put_u64(std::string& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_i64(std::string& b, std::int64_t v) { put_u64(b, static_cast<std::uint64_t>(v)); }
void put_flag(std::string& b, bool v) { b.push_back(v ? 1 : 0); }
// The byte 0xFF never occurs in UTF-8, so it marks the end clearly: "ab" then "c" differs from "a"
// then "bc".
void put_text(std::string& b, std::string_view t) {
  b += hv::utf8::lossy(t);
  b.push_back(static_cast<char>(0xFF));
}
// The leading 0 or 1 keeps an absent text apart from an empty one.
void put_opt(std::string& b, const std::optional<std::string>& t) {
  if (!t) return put_u64(b, 0);
  put_u64(b, 1);
  put_text(b, *t);
}

// The buffer has room for 16 digits and the closing zero.
std::string hex(std::uint64_t v, int digits) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

struct Entry {
  fs::path path;
  std::uint64_t size;
  std::int64_t time;  // 100 ns units
};

}  // namespace

std::optional<SourceMeta> source_meta(const std::string& path, std::string* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  return SourceMeta{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

std::string prepared_file_key(const std::string& path, const SourceMeta& meta, std::int64_t audio_index,
                              bool transcode) {
  std::string b;
  put_text(b, path);
  put_u64(b, meta.size);
  if (meta.mtime_seconds >= 0) put_u64(b, static_cast<std::uint64_t>(meta.mtime_seconds));
  put_i64(b, audio_index);
  put_flag(b, transcode);
  return hex(hv::thumbs::siphash13(b), 16);
}

std::string prepared_tracks_key(const std::string& path, const SourceMeta& meta, const std::vector<TrackSource>& audio,
                                const std::vector<TrackSource>& subs, bool hevc_tag) {
  std::string b;
  put_text(b, "tracks-v1");
  // The -1 and false are fixed here, because the audio choices are hashed track by track below.
  put_text(b, prepared_file_key(path, meta, -1, false));
  auto track = [&](const TrackSource& t) {
    put_opt(b, t.file);
    put_i64(b, t.index);
    put_opt(b, t.lang);
    put_opt(b, t.title);
    put_flag(b, t.transcode);
    put_i64(b, t.channels);
    if (t.file) {
      // An external track file that is edited changes the key, so the old copy is not used for it.
      if (auto m = source_meta(*t.file)) {
        put_u64(b, m->size);
        put_u64(b, m->mtime_seconds >= 0 ? static_cast<std::uint64_t>(m->mtime_seconds) : 0);
      }
    }
  };
  for (const auto& t : audio) track(t);
  for (const auto& t : subs) track(t);
  // Both lists were written in one run; the audio count tells where the subtitles begin.
  put_u64(b, audio.size());
  put_flag(b, hevc_tag);
  // Dropping 4 bits leaves 60, which is 15 digits. With the "t", which is no hexadecimal digit,
  // the key has 16 characters and cannot equal one from prepared_file_key.
  return "t" + hex(hv::thumbs::siphash13(b) >> 4, 15);
}

std::optional<fs::path> cached_copy(const fs::path& folder, const std::string& key) {
  const fs::path p = folder / (key + ".mp4");
  std::error_code ec;
  if (fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec) return p;
  return std::nullopt;
}

void prune_cache_dir(const fs::path& folder, const fs::path& kept, std::uint64_t cap) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto e = hv::records::track_cache_entry_info(*it, ec, kept);
    // A failed listing ends the scan, but what was collected so far is still pruned.
    if (ec) break;
    if (!e) continue;
    // A part file that a running preparation writes is not ours to delete.
    if (is_busy(e->path)) continue;
    entries.push_back({e->path, e->size, static_cast<std::int64_t>(e->write_time)});
  }
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  struct stat ks;
  if (::stat(kept.c_str(), &ks) == 0) total += static_cast<std::uint64_t>(ks.st_size);
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
  for (const auto& e : entries) {
    if (total <= cap) break;
    // With a cap of 100 and files of 50, 40 and 30, oldest first, the total of 120 falls to 70
    // after one deletion and the loop stops. A file that cannot be deleted stays in the total, so
    // the next one is tried.
    if (fs::remove(e.path, ec) && !ec) total -= e.size;
  }
}

}  // namespace hv::cast
