/*
 * Maps file names to MIME types and reads the clock and protocol texts that renderers report. Name
 * lookups compare a lower-cased extension against fixed lists, and the path and URL functions
 * first cut their input down to its last segment, so that dots in folder names play no part. The
 * only shared state is a constant alias table built on first use. The string views returned by the
 * MIME lookups point at literals and stay valid after the call.
 */
#include "src/cast/media_types/media_types.h"

#include <cmath>
#include <cstdlib>

#include "base/text/text.h"

namespace hv::cast {
namespace {

// A name without a dot counts as the extension itself: "MP4" and "film.mp4" both give "mp4", while
// "film." gives an empty text.
std::string name_extension(std::string_view name) {
  auto dot = name.rfind('.');
  return hv::text::ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

// Slashes at the end go first, so "a/film.mkv/" gives "film.mkv"; a path of slashes alone gives an
// empty view.
std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `exts` must be lower case. `mimes` is in order of preference and must not be empty, because its
// front is the fallback answer.
struct Alias {
  std::vector<std::string_view> exts;
  std::vector<std::string_view> mimes;
};

// dlna_mime_aliases stops at the first entry that has the extension, so an extension repeated in a
// later entry would have no effect there.
const std::vector<Alias>& alias_table() {
  static const std::vector<Alias> t = {
      {{"ts", "m2ts", "mts"}, {"video/mp2t", "video/mp2ts", "video/vnd.dlna.mpeg-tts", "video/x-mpegts"}},
      {{"mkv"}, {"video/x-matroska", "video/x-mkv", "video/mkv"}},
      {{"mp4", "m4v"}, {"video/mp4"}},
      {{"mov"}, {"video/quicktime", "video/mp4"}},
      {{"avi"}, {"video/avi", "video/x-msvideo", "video/x-ms-avi", "video/msvideo"}},
      {{"mpg", "mpe", "mpeg", "vob"}, {"video/mpeg"}},
      {{"wmv"}, {"video/x-ms-wmv"}},
      {{"asf"}, {"video/x-ms-asf"}},
      {{"flv"}, {"video/x-flv"}},
      {{"3gp"}, {"video/3gpp"}},
      {{"ogv"}, {"video/ogg"}},
      {{"webm"}, {"video/webm"}},
      {{"mp3"}, {"audio/mpeg"}},
      {{"m4a", "aac"}, {"audio/mp4", "audio/aac"}},
      {{"ogg", "oga", "opus"}, {"audio/ogg"}},
      {{"flac"}, {"audio/flac", "audio/x-flac"}},
      {{"wav"}, {"audio/wav", "audio/x-wav"}},
  };
  return t;
}

// strtod's grammar without inner spaces or a leading blank, whole text.
std::optional<double> parse_float(std::string_view s) {
  // strtod would skip leading blanks by itself, so they are refused beforehand.
  if (s.empty() || hv::text::is_space(s.front())) return std::nullopt;
  std::string buf(s);
  char* end = nullptr;
  double v = std::strtod(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size()) return std::nullopt;
  // strtod also reads hexadecimal floats; a clock never has them.
  if (buf.find_first_of("xX") != std::string::npos && std::isfinite(v)) return std::nullopt;
  return v;
}

// Empty pieces are kept: "a::b" gives "a", "", "b", and an empty text gives one empty piece. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

}  // namespace

std::string_view media_mime_for_name(std::string_view name) {
  const std::string ext = name_extension(name);
  if (ext == "mp4" || ext == "m4v" || ext == "mov") return "video/mp4";
  if (ext == "mkv") return "video/x-matroska";
  if (ext == "webm") return "video/webm";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "m4a" || ext == "aac") return "audio/mp4";
  if (ext == "ogg" || ext == "oga" || ext == "opus") return "audio/ogg";
  if (ext == "flac") return "audio/flac";
  if (ext == "wav") return "audio/wav";
  return "application/octet-stream";
}

std::string_view hls_file_mime(std::string_view name) {
  const std::string ext = name_extension(name);
  if (ext == "m3u8") return "application/x-mpegURL";
  if (ext == "ts") return "video/mp2t";
  if (ext == "m4s") return "video/iso.segment";
  if (ext == "mp4") return "video/mp4";
  if (ext == "vtt") return "text/vtt";
  return "application/octet-stream";
}

std::string url_extension(std::string_view url) {
  // The query goes before the slash is sought, since it may hold slashes and dots too:
  // "/v/film.mp4?from=a/b.ts" gives "mp4".
  url = url.substr(0, url.find_first_of("?#"));
  auto slash = url.find_last_of("/\\");
  if (slash != std::string_view::npos) url.remove_prefix(slash + 1);
  auto dot = url.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = url.substr(dot + 1);
  if (ext.empty() || ext.size() > 5) return {};
  return hv::text::ascii_lower(ext);
}

std::string dlna_mime_aliases(const std::vector<std::string>& renderer_mimes, std::string_view ext,
                              std::string_view given) {
  for (const auto& entry : alias_table()) {
    bool hit = false;
    // The comparison is exact, so `ext` has to arrive in lower case, as url_extension returns it.
    for (auto e : entry.exts) hit = hit || e == ext;
    if (!hit) continue;
    // The table's order decides, not the renderer's: for "ts", a renderer listing "video/x-mpegts"
    // before "video/mp2t" still gets "video/mp2t".
    for (auto spelling : entry.mimes)
      for (const auto& m : renderer_mimes)
        if (hv::text::iequals(m, spelling)) return std::string(spelling);
    for (auto spelling : entry.mimes)
      if (hv::text::iequals(given, spelling)) return std::string(given);
    return std::string(entry.mimes.front());
  }
  return std::string(given);
}

std::optional<double> parse_hms_seconds(std::string_view text) {
  text = hv::text::trim(text);
  double total = 0;
  for (auto piece : split(text, ':')) {
    auto v = parse_float(piece);
    if (!v) return std::nullopt;
    // "1:02:03.5" runs through 1, then 1 * 60 + 2 = 62, then 62 * 60 + 3.5 = 3723.5.
    total = total * 60 + *v;
  }
  return total;
}

std::map<std::string, unsigned> parse_protocol_info_sink(std::string_view sink) {
  std::map<std::string, unsigned> out;
  for (auto entry : split(sink, ',')) {
    auto parts = split(entry, ':');
    // The MIME is the third field, as in "http-get:*:video/mp4:*"; entries without one are skipped
    // and the rest still count.
    if (parts.size() < 3 || parts[2].empty()) continue;
    ++out[std::string(parts[2])];
  }
  return out;
}

std::string_view subtitle_mime_for_path(std::string_view path) {
  std::string_view name = last_component(path);
  auto dot = name.rfind('.');
  // A dot in first place marks a hidden file, not an extension, so ".vtt" is taken as srt.
  if (dot == std::string_view::npos || dot == 0) return "text/srt";
  const std::string ext = hv::text::ascii_lower(name.substr(dot + 1));
  if (ext == "smi" || ext == "sami") return "smi/caption";
  if (ext == "vtt") return "text/vtt";
  return "text/srt";
}

std::string_view media_mime_for_path(std::string_view path) { return media_mime_for_name(last_component(path)); }

}  // namespace hv::cast
