/*
 * Reads durations, track numbers, titles and pictures out of media files with libavformat, and
 * falls back to image files lying beside the audio for covers. The single-file readers open their
 * input anew through open_media_input and answer empty when the file or the tag cannot be used.
 * The list functions at the end run such a reader over the paths and hand the results to the
 * records writers. Calls share no state apart from the one-time device registration.
 */
#include "src/audio_meta/audio_meta.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>

#include "base/text/text.h"
#include "src/records/playback.h"
#include "base/utf8/utf8.h"

namespace hv::audio_meta {
namespace fs = std::filesystem;
namespace {

// avformat_close_input wants the address of the pointer and nulls it; here that is the parameter,
// so unique_ptr's own copy is untouched.
struct InputCloser {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

// Outside files are read through the file protocol only: a "path" that is a
// URL or a playlist naming other protocols is refused.
Input open_media_input(const std::string& path) {
  // The static initialiser runs the registration once per process, on the first open, even when
  // several threads arrive together.
  static const bool registered = (avdevice_register_all(), true);
  (void)registered;
  // c_str() would end at an embedded NUL and open a shorter path than the one given.
  if (path.find('\0') != std::string::npos) return nullptr;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  AVFormatContext* ctx = nullptr;
  int r = avformat_open_input(&ctx, path.c_str(), nullptr, &opts);
  // libavformat leaves the options it did not use in opts, so the dictionary is freed whether or
  // not the open worked. After a failure ctx has already been freed and there is nothing to close.
  av_dict_free(&opts);
  if (r < 0) return nullptr;
  return Input(ctx);
}

using hv::utf8::lossy;

// A tag of nothing but white space counts as missing, which lets media_tag go on looking
// elsewhere.
std::optional<std::string> tag_text(const AVDictionary* dict, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(dict, key, nullptr, 0);
  if (e == nullptr || e->value == nullptr) return std::nullopt;
  std::string v(hv::text::trim_unicode(lossy(e->value)));
  if (v.empty()) return std::nullopt;
  return v;
}

// Container tags win; the audio streams are asked afterwards, in order, because formats such as
// Ogg keep their tags there.
std::optional<std::string> media_tag(const AVFormatContext* ctx, const char* key) {
  if (auto v = tag_text(ctx->metadata, key)) return v;
  for (unsigned i = 0; i < ctx->nb_streams; ++i)
    if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
      if (auto v = tag_text(ctx->streams[i]->metadata, key)) return v;
  return std::nullopt;
}

// In seconds. The container's own value is in microseconds, so 183500000 gives 183.5. Without it
// the longest stream counts, converted by its time base: 441000 ticks of 1/44100 make 10 seconds.
std::optional<double> header_duration(const AVFormatContext* ctx) {
  if (ctx->duration > 0) return static_cast<double>(ctx->duration) / 1'000'000.0;
  std::optional<double> best;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* s = ctx->streams[i];
    // An unknown stream duration is a large negative number in libavformat, so it is skipped
    // together with zero; the second test keeps the division below from a zero denominator.
    if (s->duration <= 0 || s->time_base.den <= 0) continue;
    double d = static_cast<double>(s->time_base.num) * static_cast<double>(s->duration) / s->time_base.den;
    if (!best || (!std::isnan(d) && (std::isnan(*best) || d > *best))) best = d;
  }
  return best;
}

std::optional<std::string> read_small_file(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (ec || size > max_cover_bytes) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // A file that shrank after its size was taken fails here instead of yielding a half-filled
  // buffer.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return bytes;
}

}  // namespace

// Stops at the first character that is not a digit: "7/12" gives 7, while "/12" has no leading
// digit and gives nothing.
std::optional<std::uint32_t> parse_track_number(std::string_view text) {
  std::string t(hv::text::trim_unicode(text));
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    v = v * 10 + static_cast<unsigned>(t[i] - '0');
    // Tested after each digit, so v fits 32 bits before the next multiplication and the 64-bit sum
    // cannot wrap. "4294967296" is refused rather than cut down to 0.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<double> read_audio_duration(const std::string& path) {
  Input ctx = open_media_input(path);
  if (!ctx) return std::nullopt;
  if (auto d = header_duration(ctx.get())) return d;
  // Probing reads packets from the file and costs more than the header, so it is kept for files
  // whose header gives no duration.
  if (avformat_find_stream_info(ctx.get(), nullptr) < 0) return std::nullopt;
  return header_duration(ctx.get());
}

std::optional<TrackNumber> read_track_number(const std::string& path) {
  Input ctx = open_media_input(path);
  if (!ctx) return std::nullopt;
  std::optional<std::string> text = media_tag(ctx.get(), "track");
  if (!text) return std::nullopt;
  std::optional<std::uint32_t> track = parse_track_number(*text);
  if (!track) return std::nullopt;
  std::optional<std::string> disc_text = media_tag(ctx.get(), "disc");
  std::optional<std::uint32_t> disc = disc_text ? parse_track_number(*disc_text) : std::nullopt;
  // A missing or unreadable disc counts as disc 1: a track tag of "3/10" alone gives {1, 3}.
  return TrackNumber{disc.value_or(1), *track};
}

std::optional<std::string> read_container_title(const std::string& path) {
  Input ctx = open_media_input(path);
  if (!ctx) return std::nullopt;
  // Stream tags are left out, unlike in media_tag, because a stream's title may describe that
  // stream and not the whole file.
  return tag_text(ctx->metadata, "title");
}

std::optional<fs::path> choose_cover(std::vector<CoverCandidate> c, const std::string& wanted) {
  // Directory order is unspecified; sorting keeps the choice the same from run to run when several
  // images match.
  std::sort(c.begin(), c.end(), [](const CoverCandidate& a, const CoverCandidate& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.stem < b.stem;
  });
  for (const auto& x : c)
    if (x.stem == wanted) return x.path;
  // The words form the outer loop, so their order outranks path order: "cover" beats "album"
  // wherever the files sort. A word must be the whole stem or be followed by an underscore, so
  // "cover_1" matches and "covers" does not.
  for (std::string_view word : {"cover", "folder", "front", "album", "albumart", "thumb"})
    for (const auto& x : c)
      if (x.stem == word || (x.stem.size() > word.size() && x.stem.compare(0, word.size(), word) == 0 &&
                             x.stem[word.size()] == '_'))
        return x.path;
  // A lone image is taken whatever its name; several with unknown names are too ambiguous to pick
  // from.
  if (c.size() == 1) return c.front().path;
  return std::nullopt;
}

std::string find_cover_art(const std::string& path) {
  // An embedded picture wins over sidecar images. Failing to open the file is no error here, and
  // an oversized picture is passed over; both lead on to the folder search.
  if (Input ctx = open_media_input(path)) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      const AVStream* s = ctx->streams[i];
      if ((s->disposition & AV_DISPOSITION_ATTACHED_PIC) && s->attached_pic.size >= 1 &&
          static_cast<std::size_t>(s->attached_pic.size) <= max_cover_bytes)
        return std::string(reinterpret_cast<const char*>(s->attached_pic.data), s->attached_pic.size);
    }
  }
  fs::path audio(path);
  fs::path folder = audio.parent_path();
  if (folder.empty()) return {};
  std::string wanted = hv::text::ascii_lower(lossy(audio.stem().string()));
  std::vector<CoverCandidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // is_regular_file follows links, so links have to be ruled out separately.
    if (it->is_symlink(e2) || !it->is_regular_file(e2)) continue;
    std::string ext = it->path().extension().string();
    // extension() keeps its leading dot, which is dropped to match the list below.
    ext = hv::text::ascii_lower(lossy(ext.empty() ? ext : ext.substr(1)));
    static const char* images[] = {"jpg", "jpeg", "png", "webp", "bmp", "gif"};
    if (std::find(std::begin(images), std::end(images), ext) == std::end(images)) continue;
    std::string stem = hv::text::ascii_lower(lossy(it->path().stem().string()));
    if (stem.empty() || stem[0] == '.') continue;
    candidates.push_back({it->path(), stem});
  }
  std::optional<fs::path> chosen = choose_cover(std::move(candidates), wanted);
  if (!chosen) return {};
  return read_small_file(*chosen).value_or(std::string());
}

std::string audio_durations(const std::vector<std::string>& paths) {
  std::vector<std::optional<double>> out;
  for (const auto& p : paths) out.push_back(read_audio_duration(p));
  return hv::records::write_duration_list(out);
}

std::string audio_track_numbers(const std::vector<std::string>& paths) {
  std::vector<std::optional<std::array<std::uint32_t, 2>>> out;
  for (const auto& p : paths) {
    auto t = read_track_number(p);
    // A file without a number still adds an empty entry, so later answers keep the positions of
    // their paths.
    out.push_back(t ? std::optional(std::array<std::uint32_t, 2>{t->first, t->second}) : std::nullopt);
  }
  return hv::records::write_track_number_list(out);
}

std::string container_titles(const std::vector<std::string>& paths) {
  std::vector<std::optional<std::string>> out;
  for (const auto& p : paths) out.push_back(read_container_title(p));
  return hv::records::write_title_list(out);
}

}  // namespace hv::audio_meta
