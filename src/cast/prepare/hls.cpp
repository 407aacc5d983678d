/*
 * Turns one media file into an HLS folder by running ffmpeg inside a fresh output folder.
 * cast_hls_prepare makes a single playlist with stereo AAC audio; airplay_hls_prepare makes
 * separate video, audio and subtitle outputs from a plan, then cuts the subtitles to the video's
 * segment lengths and writes the master playlist last. Both clear older folders from the shared
 * work directory first, then create a randomly named one and hold a BusyGuard on it, because
 * clearing skips busy folders. When ffmpeg or a later step fails, the folder is deleted again.
 */
#include "src/cast/prepare/hls.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/text/text.h"
#include "base/utf8/utf8.h"
#include "src/cast/prepare/busy.h"
#include "src/cast/prepare/folders.h"
#include "src/cast/prepare/remux.h"
#include "src/cast/server/media_server.h"

namespace fs = std::filesystem;
using hv::records::HlsPlan;
using hv::records::TrackSource;

namespace hv::cast {
namespace {

void add(std::vector<std::string>& a, std::initializer_list<std::string> items) { a.insert(a.end(), items); }

// The whole trimmed text must be a number, so "4.0x" gives none. The empty check is needed because
// strtod on "" stops at its start, which is also its end, and would pass as 0.
std::optional<double> parse_double(std::string_view s) {
  s = hv::text::trim(s);
  if (s.empty()) return std::nullopt;
  // strtod needs a terminating NUL, which a view does not promise.
  std::string buf(s);
  char* end = nullptr;
  double v = std::strtod(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size()) return std::nullopt;
  return v;
}

// Keeps empty pieces: "a::b" split at ":" gives "a", "" and "b", and empty text gives one empty
// piece. The pieces are views into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + sep.size());
  }
  return out;
}

// Far beyond any playlist or cue file ffmpeg writes for one source.
constexpr std::size_t kMaxPlaylistBytes = 64u << 20;

}  // namespace

// Reads in 64 KiB steps and stops once the text has passed the cap, so an oversized file costs at
// most about one buffer more than the cap before it is refused.
std::variant<std::string, HlsFileError> hls_read_utf8(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return HlsFileError{std::strerror(errno)};
  std::string s;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && s.size() <= kMaxPlaylistBytes) s.append(buf, n);
  // errno is taken before fclose, which may overwrite it.
  const int read_errno = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (read_errno) return HlsFileError{std::strerror(read_errno)};
  if (s.size() > kMaxPlaylistBytes) return HlsFileError{std::strerror(EFBIG)};
  // Text that is not UTF-8 is a failure here; nothing is repaired or replaced.
  if (!hv::utf8::valid(s)) return HlsFileError{"stream did not contain valid UTF-8"};
  return s;
}

// Returns none on success and the error text on failure.
std::optional<std::string> hls_write_text(const fs::path& p, std::string_view text) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return std::string(std::strerror(errno));
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Saved because fclose may change errno. fclose also flushes buffered data, so a full disk may
  // show up only there; if the write itself had already failed, that earlier error is the one
  // reported.
  const int write_errno = errno;
  if (std::fclose(f) != 0 && wrote) return std::string(std::strerror(errno));
  if (!wrote) return std::string(std::strerror(write_errno));
  return std::nullopt;
}

namespace {

// Seconds to a clamped integer: NaN is 0, out of range the nearest end.
std::uint64_t clamp_u64(double v) {
  // Written as a negation so that NaN, for which each comparison is false, lands here together
  // with zero and negatives.
  if (!(v > 0)) return 0;
  // This is the largest double below 2^64. Converting a double that does not fit the integer type
  // is undefined, so the limit is tested before the cast.
  if (v >= 18446744073709549568.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Outside text in a quoted playlist attribute: no control characters, no
// double quote (an apostrophe in its place).
std::string playlist_safe(std::string_view text) {
  std::string out;
  // Read as unsigned so that bytes of multi-byte UTF-8 characters, 0x80 and up, are not taken for
  // negative values and dropped as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) continue;
    out.push_back(c == '"' ? '\'' : static_cast<char>(c));
  }
  return out;
}

hv::Result<fs::path> ready_work_dir() {
  auto dir = hls_work_dir();
  if (!dir.ok()) return hv::Failure{dir.error};
  std::error_code ec;
  fs::create_directories(*dir.path, ec);
  if (ec) return hv::Failure{ec.message()};
  return *dir.path;
}

// Old output folders go, except the served one and those a running job
// writes; plain files stay.
template <class Filter>
void clear_work_dir(const fs::path& dir, const std::optional<fs::path>& kept, Filter&& which) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // Paths are gathered first and removed after the walk, so the iterator never runs over a folder
  // that is changing under it.
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    if (!which(p)) continue;
    // Compares the paths as text after normalising "." and ".." parts; the disk is not consulted,
    // so two different links to one folder count as different.
    if (kept && p.lexically_normal() == kept->lexically_normal()) continue;
    if (is_busy(p)) continue;
    std::error_code e2;
    // symlink_status does not follow links, so a link to a folder is not a directory here and
    // stays.
    if (!fs::is_directory(fs::symlink_status(p, e2))) continue;
    doomed.push_back(p);
  }
  // Removal is best effort: an error on one folder does not stop the others or fail the new job.
  for (auto& p : doomed) fs::remove_all(p, ec);
}

// Path of the entry being served, but only when it is a package folder or playlist of this kind
// rather than a plain entry. The service mutex is taken before the entry mutex; code that needs
// both must keep that order to avoid a deadlock. The path is returned by value, so it stays usable
// after both locks are released.
std::optional<fs::path> served_package(hv::host::CastService& cast) {
  std::lock_guard lk(cast.mutex);
  if (!cast.media_server) return std::nullopt;
  std::lock_guard el(cast.media_server->shared->entry_mu);
  const auto& e = cast.media_server->shared->entry;
  if (e && e->package) return e->path;
  return std::nullopt;
}

}  // namespace

bool source_video_is_hevc(const std::string& path) {
  AVFormatContext* ctx = nullptr;
  // The "file:" prefix keeps libavformat from reading a path with a colon in it as a protocol
  // name.
  const std::string url = "file:" + path;
  // On failure avformat_open_input frees the context itself, so there is nothing to close. A file
  // that can't be opened counts as not HEVC.
  if (avformat_open_input(&ctx, url.c_str(), nullptr, nullptr) < 0) return false;
  bool hevc = false;
  if (avformat_find_stream_info(ctx, nullptr) >= 0) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      const auto* par = ctx->streams[i]->codecpar;
      // Cover art is stored as a video stream too; without this test an embedded picture could
      // decide the answer.
      if (par->codec_type != AVMEDIA_TYPE_VIDEO || (ctx->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
        continue;
      hevc = par->codec_id == AV_CODEC_ID_HEVC;
      break;
    }
  }
  avformat_close_input(&ctx);
  return hevc;
}

// Copies the video and encodes one audio track to stereo AAC. A negative audio_index selects the
// first track.
std::vector<std::string> build_hls_remux_args(const std::string& source, std::int64_t audio_index,
                                              std::int64_t channels, bool fmp4, bool hevc_video) {
  auto a = ffmpeg_head_args();
  add(a, {"-i", ffmpeg_file_arg(source), "-map", "0:v:0", "-map",
          "0:a:" + std::to_string(audio_index < 0 ? 0 : audio_index), "-c:v", "copy", "-c:a", "aac", "-b:a",
          "192k"});
  // Six channels get the explicit mix, whose coefficients address channels by position; other
  // counts are left to ffmpeg's own conversion to two.
  if (channels == 6)
    add(a, {"-af", std::string(kStereoDownmix)});
  else
    add(a, {"-ac", "2"});
  // The video is copied, so ffmpeg can cut only at existing keyframes: four seconds is a target,
  // and segments may run longer.
  add(a, {"-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod", "-hls_flags", "independent_segments"});
  if (fmp4) {
    // The tag names HEVC: on other video it would mislabel the stream.
    if (hevc_video) add(a, {"-tag:v", "hvc1"});
    add(a, {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename",
            "seg%05d.m4s"});
  } else {
    add(a, {"-hls_segment_filename", "seg%05d.ts"});
  }
  // ffmpeg applies options to the output named after them, so the playlist name must stay last.
  // cast_hls_prepare builds its result from this same name.
  a.push_back("index.m3u8");
  return a;
}

hv::Result<std::string> cast_hls_prepare(hv::host::CastService& cast, const HlsRequest& req, const Progress& progress) {
  struct stat st;
  if (::stat(req.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return hv::Failure{"no such file"};
  auto work = ready_work_dir();
  if (!work) return hv::Failure{work.error()};
  // Runs before the new folder exists. The filter accepts every name, so folders made by
  // airplay_hls_prepare are cleared as well unless they are served or busy.
  clear_work_dir(*work, served_package(cast), [](const fs::path&) { return true; });
  const fs::path out = *work / random_hex16();
  std::error_code ec;
  // create_directory returns false without an error when the folder is already there, so a name
  // collision is refused instead of mixing two packages.
  if (!fs::create_directory(out, ec) || ec) return hv::Failure{ec ? ec.message() : "output folder exists"};
  // Must outlive the ffmpeg run: it keeps a concurrent prepare's clearing away from this folder
  // until the function returns.
  BusyGuard busy(out);
  auto ffmpeg = find_ffmpeg_binary();
  if (!ffmpeg) return hv::Failure{"no ffmpeg binary"};
  // The source is opened for probing only for fMP4, the one case in which the argument builder
  // uses the answer.
  const bool hevc = req.fmp4 && source_video_is_hevc(req.path);
  FfmpegCommand cmd{*ffmpeg, build_hls_remux_args(req.path, req.audio_index, req.channels, req.fmp4, hevc), out};
  if (auto err = run_cast_ffmpeg(cast, std::move(cmd), req.duration, progress)) {
    fs::remove_all(out, ec);
    return hv::Failure{*err};
  }
  return hv::utf8::lossy((out / "index.m3u8").string());
}

// Recognises the folders airplay_hls_prepare makes, by name alone: an "ap-" prefix directly inside
// a folder called ".hls".
bool is_plan_output_dir(const fs::path& path) {
  fs::path p = path;
  // A trailing slash leaves an empty last component, so ".hls/ap-12/" is stepped back to
  // ".hls/ap-12" before the name is read.
  if (p.filename().empty()) p = p.parent_path();
  const std::string name = p.filename().string();
  return hv::utf8::valid(name) && name.size() >= 3 && name.rfind("ap-", 0) == 0 &&
         p.parent_path().filename() == ".hls";
}

// The options for one fMP4 playlist output. The playlist closes the group because ffmpeg ends an
// output's options at its file name; stream maps and codecs must therefore come before these
// arguments.
std::vector<std::string> hls_fmp4_output_args(const std::string& init, const std::string& pattern,
                                              const std::string& playlist) {
  return {"-f", "hls", "-hls_time", "6", "-hls_playlist_type", "vod", "-hls_segment_type", "fmp4",
          "-hls_fmp4_init_filename", init, "-hls_segment_filename", pattern, playlist};
}

// One ffmpeg run with many outputs: the video, a playlist for each audio track and a WebVTT file
// for each subtitle track. The names video.m3u8, aN.m3u8 and sN.vtt are a contract with
// master_playlist_text and airplay_hls_prepare, which rebuild them from the same list positions.
std::vector<std::string> build_hls_plan_args(const std::string& source, const HlsPlan& plan) {
  const TrackInputs in = track_inputs(source, plan.audio, plan.subs);
  const auto& inputs = in.inputs;
  const auto& audio_in = in.audio;
  const auto& subs_in = in.subs;
  auto a = ffmpeg_head_args();
  for (const auto& in : inputs) add(a, {"-i", ffmpeg_file_arg(in)});
  add(a, {"-map", "0:v:0", "-c:v", "copy"});
  if (plan.hevc_tag) add(a, {"-tag:v", "hvc1"});
  auto more = hls_fmp4_output_args("video_init.mp4", "video_%05d.m4s", "video.m3u8");
  a.insert(a.end(), more.begin(), more.end());
  for (std::size_t j = 0; j < plan.audio.size(); ++j) {
    const auto& t = plan.audio[j];
    const std::string n = std::to_string(j);
    // The first number is the input file and the last is the track within it: track 0 of the first
    // external file becomes "1:a:0". The output name uses the list position j instead.
    add(a, {"-map", std::to_string(audio_in[j]) + ":a:" + std::to_string(t.index)});
    if (t.transcode) {
      add(a, {"-c:a", "eac3", "-b:a", "640k"});
      // Seven or more channels are reduced to six, the most ffmpeg's E-AC-3 encoder takes.
      if (t.channels >= 7) add(a, {"-ac", "6"});
    } else {
      add(a, {"-c:a", "copy"});
    }
    more = hls_fmp4_output_args("a" + n + "_init.mp4", "a" + n + "_%05d.m4s", "a" + n + ".m3u8");
    a.insert(a.end(), more.begin(), more.end());
  }
  // Each subtitle track is written uncut over its full length; airplay_hls_prepare divides it once
  // the video's real segment lengths are known.
  for (std::size_t j = 0; j < plan.subs.size(); ++j)
    add(a, {"-map", std::to_string(subs_in[j]) + ":s:" + std::to_string(plan.subs[j].index), "-c:s", "webvtt", "-f",
            "webvtt", "s" + std::to_string(j) + ".vtt"});
  return a;
}

// Returns segment lengths in playlist order, so "#EXTINF:6.006000," gives 6.006. A missing comma
// is accepted, since the rest of the line is then taken; a value that does not parse is left out.
std::vector<double> collect_extinf_durations(std::string_view playlist) {
  std::vector<double> out;
  for (auto line : split(playlist, "\n")) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.rfind("#EXTINF:", 0) != 0) continue;
    line.remove_prefix(8);
    if (auto v = parse_double(line.substr(0, line.find(',')))) out.push_back(*v);
  }
  return out;
}

// Accepts minutes:seconds or hours:minutes:seconds and folds the parts in base 60: "01:02:03.5"
// goes 1, 62, 3723.5.
std::optional<double> parse_vtt_timestamp(std::string_view text) {
  auto parts = split(hv::text::trim(text), ":");
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  double total = 0;
  for (auto p : parts) {
    auto v = parse_double(p);
    // parse_double trims its input, so spaces inside the timestamp, as in "01: 02", have to be
    // refused separately.
    if (!v || hv::text::trim(p).size() != p.size()) return std::nullopt;
    total = total * 60 + *v;
  }
  return total;
}

std::vector<WebVttCue> parse_webvtt_cues(std::string_view text) {
  std::string t(text);
  // Line ends are unified first, because blocks are found by an exact "\n\n".
  for (std::size_t p; (p = t.find("\r\n")) != std::string::npos;) t.replace(p, 2, "\n");
  std::vector<WebVttCue> out;
  for (auto block : split(t, "\n\n")) {
    auto lines = split(block, "\n");
    // Skips an optional cue identifier above the timing line. Blocks with no arrow, such as the
    // WEBVTT header and notes, are passed over.
    std::size_t i = 0;
    while (i < lines.size() && lines[i].find("-->") == std::string_view::npos) ++i;
    if (i == lines.size()) continue;
    auto arrow = lines[i].find("-->");
    auto start = parse_vtt_timestamp(lines[i].substr(0, arrow));
    // The end time runs to the first space and the remainder is cue settings: "00:04.000 line:90%"
    // gives 4 seconds and "line:90%".
    std::string_view rest = hv::text::trim(lines[i].substr(arrow + 3));
    std::size_t ws = 0;
    while (ws < rest.size() && !hv::text::is_space(rest[ws])) ++ws;
    auto end = parse_vtt_timestamp(rest.substr(0, ws));
    if (!start || !end) continue;
    WebVttCue c;
    c.start = *start;
    c.end = *end;
    c.settings = std::string(hv::text::trim(rest.substr(ws)));
    for (std::size_t k = i + 1; k < lines.size(); ++k) {
      if (k > i + 1) c.text += "\n";
      c.text += lines[k];
    }
    if (hv::text::trim(c.text).empty()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// Rounds to whole milliseconds before splitting into fields, so 59.9996 becomes 00:01:00.000 and
// not a seconds field with 1000 milliseconds. Negative times become zero, and hours may grow past
// two digits.
std::string format_vtt_timestamp(double seconds) {
  const std::uint64_t ms = clamp_u64(std::round(std::max(seconds, 0.0) * 1000));
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu.%03llu", static_cast<unsigned long long>(ms / 3600000),
                static_cast<unsigned long long>(ms / 60000 % 60), static_cast<unsigned long long>(ms / 1000 % 60),
                static_cast<unsigned long long>(ms % 1000));
  return buf;
}

// Builds one subtitle segment for each video segment, with the same durations, so both playlists
// line up. A segment without cues still gets a file holding only the header, which keeps the
// numbering unbroken.
std::pair<std::string, std::vector<SubtitleSegment>> subtitle_media_playlist(const std::vector<WebVttCue>& cues,
                                                                             const std::vector<double>& durations,
                                                                             std::string_view prefix) {
  double longest = 0;
  for (double d : durations) longest = std::max(longest, d);
  // The declared target must not be below a segment's length, so the longest is rounded up: 6.006
  // gives 7. With no segments it is 1.
  const std::uint64_t target = std::max<std::uint64_t>(1, clamp_u64(std::ceil(longest)));
  std::string pl = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(target) +
                   "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  std::vector<SubtitleSegment> segs;
  double at = 0;
  for (std::size_t k = 0; k < durations.size(); ++k) {
    const double from = at, to = at + durations[k];
    at = to;
    SubtitleSegment s;
    char name[64];
    std::snprintf(name, sizeof name, "%.*s_%05zu.vtt", static_cast<int>(prefix.size()), prefix.data(), k);
    s.name = name;
    // Cue times stay on the timeline of the whole presentation and do not restart per segment; the
    // map ties local time zero to media time zero.
    s.body = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n";
    for (const auto& c : cues) {
      // Any overlap counts, so a cue from 5 to 8 goes into both the 0–6 and the 6–12 segment, with
      // its full times in each. A cue that ends exactly at 6 is not repeated in the second.
      if (!(c.start < to && c.end > from)) continue;
      s.body += "\n" + format_vtt_timestamp(c.start) + " --> " + format_vtt_timestamp(c.end);
      if (!c.settings.empty()) s.body += " " + c.settings;
      s.body += "\n" + c.text + "\n";
    }
    char inf[64];
    std::snprintf(inf, sizeof inf, "#EXTINF:%.6f,\n", durations[k]);
    pl += inf + s.name + "\n";
    segs.push_back(std::move(s));
  }
  pl += "#EXT-X-ENDLIST\n";
  return {pl, segs};
}

// Picks the title unless hidden is set, then the language, then the word with a number from 1, as
// in "Audio 2". Text that is blank once made safe for a playlist falls through to the next choice.
std::vector<std::string> rendition_names(const std::vector<TrackSource>& tracks, bool hidden, std::string_view word) {
  std::vector<std::string> names;
  for (std::size_t n = 0; n < tracks.size(); ++n) {
    const auto& t = tracks[n];
    std::string base;
    if (!hidden && t.title && !playlist_safe(hv::text::trim(*t.title)).empty())
      base = playlist_safe(*t.title);
    else if (t.lang && !playlist_safe(hv::text::trim(*t.lang)).empty())
      base = playlist_safe(*t.lang);
    else
      base = std::string(word) + " " + std::to_string(n + 1);
    std::string name = base;
    // HLS wants names to differ within a group, so a second "English" becomes "English (2)" and a
    // third "English (3)".
    for (int k = 2; std::find(names.begin(), names.end(), name) != names.end(); ++k)
      name = base + " (" + std::to_string(k) + ")";
    names.push_back(name);
  }
  return names;
}

// The value goes into the quoted attribute unescaped, so only letters, digits and hyphens are let
// through: "en-US" is written, while "en_US" yields no attribute at all.
std::string language_attribute(const TrackSource& t) {
  if (!t.lang || hv::text::trim(*t.lang).empty()) return {};
  for (char c : *t.lang)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return {};
  return ",LANGUAGE=\"" + *t.lang + "\"";
}

// Lists the renditions by position, matching the file names of build_hls_plan_args. The first
// audio track is the default and no subtitle track is.
std::string master_playlist_text(const HlsPlan& plan, std::uint64_t bandwidth) {
  std::string m = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  auto an = rendition_names(plan.audio, plan.hidden, "Audio");
  for (std::size_t i = 0; i < plan.audio.size(); ++i)
    m += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"" + an[i] + "\"" + language_attribute(plan.audio[i]) +
         ",DEFAULT=" + (i == 0 ? "YES" : "NO") + ",AUTOSELECT=YES,URI=\"a" + std::to_string(i) + ".m3u8\"\n";
  auto sn = rendition_names(plan.subs, plan.hidden, "Subtitles");
  for (std::size_t j = 0; j < plan.subs.size(); ++j)
    m += "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"sub\",NAME=\"" + sn[j] + "\"" + language_attribute(plan.subs[j]) +
         ",DEFAULT=NO,AUTOSELECT=YES,FORCED=NO,URI=\"s" + std::to_string(j) + ".m3u8\"\n";
  m += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(bandwidth);
  if (plan.width > 0 && plan.height > 0)
    m += ",RESOLUTION=" + std::to_string(plan.width) + "x" + std::to_string(plan.height);
  if (plan.frame_rate > 0) {
    char fr[64];
    std::snprintf(fr, sizeof fr, ",FRAME-RATE=%.3f", plan.frame_rate);
    m += fr;
  }
  if (plan.range && (*plan.range == "PQ" || *plan.range == "HLG")) m += ",VIDEO-RANGE=" + *plan.range;
  // A group is referenced only when at least one rendition above has defined it.
  if (!plan.audio.empty()) m += ",AUDIO=\"aud\"";
  if (!plan.subs.empty()) m += ",SUBTITLES=\"sub\"";
  m += "\nvideo.m3u8\n";
  return m;
}

// Average bit rate with 30% headroom for peaks: 1,000,000,000 bytes over 4,000 seconds is
// 2,000,000 bits per second, giving 2,600,000. A zero, negative or NaN duration gives the floor.
std::uint64_t plan_bandwidth(std::uint64_t size, double duration) {
  constexpr std::uint64_t kFloor = 2'000'000;
  if (!(duration > 0)) return kFloor;
  return std::max(kFloor, clamp_u64(static_cast<double>(size) * 8 / duration * 1.3));
}

hv::Result<std::string> airplay_hls_prepare(hv::host::CastService& cast, const std::string& path, const HlsPlan& plan,
                                            double duration, const Progress& progress) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return hv::Failure{std::strerror(errno)};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto work = ready_work_dir();
  if (!work) return hv::Failure{work.error()};
  // Clears only folders that is_plan_output_dir accepts, unlike cast_hls_prepare, which clears
  // them all.
  clear_work_dir(*work, cast_served_entry_snapshot(cast), [](const fs::path& p) { return is_plan_output_dir(p); });
  const fs::path out = *work / ("ap-" + random_hex16());
  std::error_code ec;
  if (!fs::create_directory(out, ec) || ec) return hv::Failure{ec ? ec.message() : "output folder exists"};
  BusyGuard busy(out);
  auto ffmpeg = find_ffmpeg_binary();
  if (!ffmpeg) return hv::Failure{"no ffmpeg binary"};
  FfmpegCommand cmd{*ffmpeg, build_hls_plan_args(hv::utf8::lossy(path), plan), out};
  // The steps sit in one lambda so that each early error return reaches the single cleanup below.
  auto job = [&]() -> std::optional<std::string> {
    if (auto err = run_cast_ffmpeg(cast, std::move(cmd), duration, progress)) return err;
    auto video = hls_read_utf8(out / "video.m3u8");
    if (auto* err = std::get_if<HlsFileError>(&video)) return err->text;
    // Taken from the finished playlist because copied video is cut at keyframes, so real lengths
    // differ from the requested six seconds.
    const auto durations = collect_extinf_durations(std::get<std::string>(video));
    for (std::size_t j = 0; j < plan.subs.size(); ++j) {
      const std::string prefix = "s" + std::to_string(j);
      auto vtt = hls_read_utf8(out / (prefix + ".vtt"));
      // An unreadable subtitle file is treated as empty text and does not fail the job: the
      // rendition still gets its playlist and segments, which the master playlist will name.
      auto* vtt_text = std::get_if<std::string>(&vtt);
      auto [playlist, segments] = subtitle_media_playlist(parse_webvtt_cues(vtt_text ? *vtt_text : ""), durations, prefix);
      for (const auto& s : segments)
        if (auto err = hls_write_text(out / s.name, s.body)) return err;
      if (auto err = hls_write_text(out / (prefix + ".m3u8"), playlist)) return err;
      std::error_code e2;
      fs::remove(out / (prefix + ".vtt"), e2);
    }
    // Written last, so the master playlist appears only after the files it refers to.
    return hls_write_text(out / "master.m3u8", master_playlist_text(plan, plan_bandwidth(size, duration)));
  };
  if (auto err = job()) {
    fs::remove_all(out, ec);
    return hv::Failure{*err};
  }
  return hv::utf8::lossy(out.string());
}

}  // namespace hv::cast
