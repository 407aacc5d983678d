/*
 * Makes, saves, serves and deletes the small still pictures that stand for videos. A picture comes
 * in by one of two paths: poster_capture decodes several candidate times itself and keeps the
 * best, while poster_frame_path hands out a file path, the player writes a JPEG there, and
 * poster_from_frame waits for it, shrinks it and saves it. Both paths reject flat or dark pictures
 * through luma_stats and poster_usable, and both end in write_poster. The state shared between
 * calls is the pending path, behind its mutex, and an atomic counter, so poster_frame_path must
 * run before poster_frame_ready, poster_from_frame or discard_poster_frame can find anything.
 */
#include "src/poster/poster.h"

#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/text/text.h"
#include "src/media/av/av_util.h"
#include "src/media/av/jpeg.h"
#include "base/fs/atomic_file.h"
#include "base/log/log.h"
#include "src/thumbs/decode/thumb_decoder.h"

namespace hv::poster {

namespace fs = std::filesystem;
using namespace hv::media;
using hv::thumbs::ThumbDecoder;

namespace {

// 64 MiB (67108864 bytes), the limit passed to each read_file call here, for saved posters and for
// frames the player wrote.
constexpr size_t kMaxPosterBytes = 64u << 20;

// Packs a picture for the caller as 8 raw bytes of a double, the time in the video, followed by
// the image itself. A time of 1.5 gives the bytes 00 00 00 00 00 00 F8 3F, and the image starts at
// offset 8.
std::string image_bytes(double time, std::string_view jpeg) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &time, 8);  // little-endian host
  out.append(jpeg);
  return out;
}

void log(const std::string& msg) { hv::log::line("poster", msg); }

// The path last handed out by poster_frame_path. One slot only: asking for a new path replaces the
// old one, and the functions that wait for or remove the frame then work on the new one.
struct PendingFrame {
  std::mutex mutex;
  std::string path;
};
PendingFrame& pending() {
  static PendingFrame p;
  return p;
}
// Returns a copy so that the lock is released before the caller starts waiting on or deleting the
// file, which can take far longer than reading a string.
std::string pending_copy() {
  std::lock_guard lock(pending().mutex);
  return pending().path;
}
std::atomic<uint64_t> frame_counter{0};

// The source goes into the blob beside the JPEG because purge_link_posters later reads it back to
// decide what to delete.
Result<bool> write_poster(const fs::path& file, const std::string& source, const std::string& jpeg) {
  if (auto ec = hv::fs::write_file_atomic(file, hv::thumbs::encode_poster_blob(source, jpeg))) {
    return hv::Failure{ec.message()};
  }
  return true;
}

}  // namespace

// Mean brightness and mean absolute deviation from it, over tightly packed RGB triples. One black
// and one white pixel give a mean of 127.5 and a deviation of 127.5; a flat colour gives a
// deviation of about 0. Bytes after the last whole triple are ignored.
LumaStats luma_stats(const uint8_t* rgb, size_t bytes) {
  const size_t n = bytes / 3;
  if (bytes == 0) return {0, 0};
  // One or two bytes hold no pixel, and dividing by n would be a division by zero. NaN fails both
  // comparisons in poster_usable, so such input is never usable.
  if (n == 0) return {NAN, NAN};
  auto luma = [&](size_t i) {
    return 0.299 * rgb[3 * i] + 0.587 * rgb[3 * i + 1] + 0.114 * rgb[3 * i + 2];
  };
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += luma(i);
  const double mean = sum / static_cast<double>(n);
  double dev = 0;
  for (size_t i = 0; i < n; ++i) dev += std::abs(luma(i) - mean);
  return {mean, dev / static_cast<double>(n)};
}

// Contrast weighted by how close the mean is to mid grey. The factor is 1 at a mean of 127.5 and
// falls to 0 at black and white: a mean of 51 gives m = 0.2 and a factor of 0.64, so a deviation
// of 40 scores 25.6.
double poster_score(const LumaStats& s) {
  const double m = s.mean / 255.0;
  return s.deviation * std::clamp(4 * m * (1 - m), 0.0, 1.0);
}

bool poster_usable(const LumaStats& s) { return s.mean >= 2.0 && s.deviation >= 2.0; }

// The blob holds no time, so the picture goes out with time 0.
Result<std::string> poster_saved(const CacheDirs& dirs, const std::string& id) {
  auto file = hv::thumbs::poster_file_path(dirs, id);
  if (!file) return hv::Failure{"no cache directory"};
  std::string bytes;
  if (hv::fs::read_file(*file, bytes, kMaxPosterBytes)) return hv::Failure{"no saved poster"};
  auto blob = hv::thumbs::decode_poster_blob(bytes);
  if (!blob) return hv::Failure{"unreadable poster"};
  return image_bytes(0.0, blob->image);
}

// Tries the thumbnail cache first and opens the video only when there is no cache or it lacks the
// wanted slot. The time returned is that of the picture found, which can differ from `pos`.
Result<std::string> poster_frame(const CacheDirs& dirs, const std::string& path, double pos) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return hv::Failure{"file is gone"};
  if (auto file = hv::thumbs::thumb_cache_file_path(dirs, path)) {
    if (auto c = hv::thumbs::read_thumb_cache_for(*file, path)) {
      // Rounds to the nearest slot: with an interval of 10, position 27 gives floor(2.7 + 0.5) =
      // 3.
      const double s = std::floor(std::max(pos, 0.0) / c->interval + 0.5);
      // Written as !(s > 0) so that NaN also lands on slot 0. The upper bound is tested before the
      // cast, since converting a double too large for uint32_t is undefined.
      const uint32_t slot = !(s > 0) ? 0u : s >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(s);
      if (auto it = c->thumbs.find(slot); it != c->thumbs.end()) {
        return image_bytes(it->second.first, it->second.second);
      }
    }
  }
  auto d = ThumbDecoder::open(path);
  if (!d.ok()) return hv::Failure{d.error()};
  auto pic = (*d)->decode_slot_frame(std::max(pos, 0.0), 10.0);
  if (!pic.ok()) return hv::Failure{pic.error()};
  return image_bytes(pic->time, pic->jpeg);
}

// True when a poster was saved, false when there was none to save or the video could not be
// opened; only a failed write comes back as a Failure.
Result<bool> poster_capture(const CacheDirs& dirs, const std::string& id, const std::string& path,
                            const std::vector<double>& positions) {
  if (hv::thumbs::is_private_path(path) || positions.empty()) {
    log(fmt::format("{}: skipped (private or no candidates)", id));
    return false;
  }
  auto file = hv::thumbs::poster_file_path(dirs, id);
  if (!file) return false;
  auto opened = ThumbDecoder::open(path);
  if (!opened.ok()) {
    log(fmt::format("{}: cannot open {}: {}", id, path, opened.error()));
    return false;
  }
  ThumbDecoder& d = **opened;
  std::optional<double> kept_score;
  std::string kept_jpeg;
  // Only the first six candidates are tried, so the caller should put the preferred ones first.
  for (size_t i = 0; i < positions.size() && i < 6; ++i) {
    const double pos = positions[i];
    bool got = !d.seek(std::max(pos, 0.0));
    if (got) {
      auto r = d.decode_next_frame();
      got = r.ok() && *r;
    }
    if (!got) {
      log(fmt::format("{}: no frame at {:.1f}s", id, pos));
      continue;
    }
    auto rgb = d.scale_current_frame();
    if (!rgb.ok()) continue;
    const LumaStats st = luma_stats(reinterpret_cast<const uint8_t*>(rgb->data()), rgb->size());
    const bool usable = poster_usable(st);
    // A NaN mean is turned into 0.0 for the log line below; an unusable picture is dropped
    // whatever its score.
    const double score = usable ? poster_score(st) : (std::isnan(st.mean) ? 0.0 : poster_score(st));
    log(fmt::format("{}: {:.1f}s score={:.1f} {}", id, pos, score, usable ? "usable" : "degenerate"));
    // The comparison is strict, so on equal scores the earlier candidate stays.
    if (!usable || (kept_score && !(score > *kept_score))) continue;
    auto jpeg = encode_jpeg_rgb(reinterpret_cast<const uint8_t*>(rgb->data()), d.thumb_width(),
                                d.thumb_height());
    if (!jpeg.ok()) continue;
    // Set only after the JPEG was encoded, so a kept score always has its picture, and a failed
    // encode leaves the previous best in place.
    kept_score = score;
    kept_jpeg = std::move(*jpeg);
  }
  if (!kept_score) {
    log(fmt::format("{}: nothing usable among the candidates", id));
    return false;
  }
  auto w = write_poster(*file, path, kept_jpeg);
  if (!w.ok()) return w;
  log(fmt::format("{}: saved {}", id, file->string()));
  return true;
}

// Only chooses and remembers a name; the file itself has to be written by someone else. The
// process id keeps two running instances apart and the counter keeps calls within one apart, as in
// poster-frame-4242-0.jpg, then poster-frame-4242-1.jpg.
Result<std::string> poster_frame_path(const CacheDirs& dirs) {
  hv::thumbs::remove_stale_poster_frames(dirs);
  const uint64_t n = frame_counter.fetch_add(1);
  if (!dirs.cache) {
    return hv::Failure{dirs.cache_error.empty() ? "no cache directory" : dirs.cache_error};
  }
  fs::path p = *dirs.cache / fmt::format("poster-frame-{}-{}.jpg", static_cast<long>(::getpid()), n);
  std::string s = p.string();
  {
    std::lock_guard lock(pending().mutex);
    pending().path = s;
  }
  return s;
}

// Polls every 50 ms until the file is complete. The file is read before the clock is checked, so
// even a timeout of 0 makes one attempt.
Result<std::string> wait_for_poster_frame(const std::string& path, int timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::string bytes;
    // A JPEG ends with the marker FF D9. Testing for it keeps a file still being written from
    // being taken as finished.
    if (!hv::fs::read_file(path, bytes, kMaxPosterBytes) && bytes.size() > 4 &&
        static_cast<uint8_t>(bytes[bytes.size() - 2]) == 0xFF &&
        static_cast<uint8_t>(bytes[bytes.size() - 1]) == 0xD9) {
      return bytes;
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout_ms)) {
      return hv::Failure{"mpv wrote no frame"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Blocks for as long as wait_for_poster_frame does with its default timeout, so this is a wait and
// not a quick check.
bool poster_frame_ready() {
  std::string path = pending_copy();
  if (path.empty()) return false;
  return wait_for_poster_frame(path).ok();
}

namespace {

// Decodes an image held in memory (format from its content) straight into
// RGB24 at the poster size with a bilinear filter.
struct MemoryReader {
  const std::string* data;
  size_t at = 0;
  // The read callback for libavformat: copies up to `size` bytes and advances. The end must be
  // reported as AVERROR_EOF, not 0. With a size of 65536, an image of 100000 bytes comes out as
  // 65536, then 34464, then the end.
  static int read(void* opaque, uint8_t* buf, int size) {
    auto* r = static_cast<MemoryReader*>(opaque);
    size_t left = r->data->size() - r->at;
    if (left == 0) return AVERROR_EOF;
    size_t n = std::min(left, static_cast<size_t>(size));
    std::memcpy(buf, r->data->data() + r->at, n);
    r->at += n;
    return static_cast<int>(n);
  }
};

// `rgb` holds out_w * out_h * 3 bytes without row padding, and stays empty when the source is
// under 2 pixels on a side.
struct ScaledImage {
  uint32_t width = 0, height = 0;  // source size
  uint32_t out_w = 0, out_h = 0;
  std::string rgb;
};

Result<ScaledImage> decode_and_shrink(const std::string& image) {
  MemoryReader reader{&image};
  const int buf_size = 64 * 1024;
  auto* buf = static_cast<uint8_t*>(av_malloc(buf_size));
  // No write or seek callback is given, so the image is read as a forward-only stream.
  AVIOContext* io = avio_alloc_context(buf, buf_size, 0, &reader, &MemoryReader::read, nullptr, nullptr);
  if (!io) {
    av_free(buf);
    return hv::Failure{av_error_text(AVERROR(ENOMEM))};
  }
  struct IoFree {
    AVIOContext* io;
    ~IoFree() {
      // Frees io->buffer and not `buf`, because libavformat may have replaced the buffer with
      // another one.
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  } io_free{io};
  AVFormatContext* raw = avformat_alloc_context();
  raw->pb = io;
  // With custom I/O, closing the input leaves `pb` alone, so io_free stays its owner. Locals are
  // destroyed in reverse order: the input closes first, then the I/O context goes, then the reader
  // it points to. Keep the declarations in this order.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Whatever the picture claims to be, nothing it names is opened beyond
  // local files.
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  int rc = avformat_open_input(&raw, nullptr, nullptr, &opts);
  av_dict_free(&opts);
  if (rc < 0) return hv::Failure{av_error_text(rc)};
  // Ownership is taken only after a successful open, since avformat_open_input frees the context
  // itself on failure.
  InputPtr input{raw};
  rc = avformat_find_stream_info(raw, nullptr);
  if (rc < 0) return hv::Failure{av_error_text(rc)};
  VideoStream vs = find_video_stream(raw);
  if (vs.index < 0) return hv::Failure{av_error_text(AVERROR_INVALIDDATA)};
  CodecPtr codec{avcodec_alloc_context3(nullptr)};
  avcodec_parameters_to_context(codec.get(), raw->streams[vs.index]->codecpar);
  const AVCodec* dec = avcodec_find_decoder(codec->codec_id);
  if (!dec) return hv::Failure{av_error_text(AVERROR_DECODER_NOT_FOUND)};
  rc = avcodec_open2(codec.get(), dec, nullptr);
  if (rc < 0) return hv::Failure{av_error_text(rc)};
  PacketPtr pkt{av_packet_alloc()};
  FramePtr frame{av_frame_alloc()};
  bool got = false;
  while (!got) {
    rc = av_read_frame(raw, pkt.get());
    if (rc < 0) {
      // At the end of the data a null packet drains the decoder, which may still hold the only
      // frame of a one-picture file.
      avcodec_send_packet(codec.get(), nullptr);
      got = avcodec_receive_frame(codec.get(), frame.get()) >= 0;
      break;
    }
    if (pkt->stream_index == vs.index) {
      int s = avcodec_send_packet(codec.get(), pkt.get());
      if (s < 0) {
        av_packet_unref(pkt.get());
        return hv::Failure{av_error_text(s)};
      }
      got = avcodec_receive_frame(codec.get(), frame.get()) >= 0;
    }
    av_packet_unref(pkt.get());
  }
  if (!got) return hv::Failure{av_error_text(AVERROR_INVALIDDATA)};
  ScaledImage out;
  out.width = static_cast<uint32_t>(frame->width);
  out.height = static_cast<uint32_t>(frame->height);
  // Returned as a success with empty pixels; save_poster_from_frame checks the size and saves
  // nothing.
  if (out.width < 2 || out.height < 2) return out;
  // At most 320 wide, never enlarged, and both sides rounded down to even but not below 2.
  // 1920x1080 gives 320x180, 101x50 gives 100x50, and 1000x3 gives 320x2, since its height rounds
  // to 1.
  out.out_w = std::min<uint32_t>(out.width, 320) & ~1u;
  double h = std::round(static_cast<double>(out.out_w) * out.height / out.width);
  out.out_h = h < 3 ? 2u : static_cast<uint32_t>(std::min(h, 4294967295.0)) & ~1u;
  SwsPtr sws{sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                            static_cast<int>(out.out_w), static_cast<int>(out.out_h), AV_PIX_FMT_RGB24,
                            SWS_BILINEAR, nullptr, nullptr, nullptr)};
  if (!sws) return hv::Failure{av_error_text(AVERROR_INVALIDDATA)};
  FramePtr rgb{av_frame_alloc()};
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->width = static_cast<int>(out.out_w);
  rgb->height = static_cast<int>(out.out_h);
  if ((rc = av_frame_get_buffer(rgb.get(), 0)) < 0) return hv::Failure{av_error_text(rc)};
  if ((rc = sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, rgb->data,
                      rgb->linesize)) < 0) {
    return hv::Failure{av_error_text(rc)};
  }
  const size_t row = static_cast<size_t>(out.out_w) * 3;
  out.rgb.resize(row * out.out_h);
  for (uint32_t y = 0; y < out.out_h; ++y) {
    // The scaler's rows can be padded to linesize, while luma_stats counts pixels as one unbroken
    // run, so the rows are copied one by one without padding.
    std::memcpy(out.rgb.data() + y * row, rgb->data[0] + static_cast<size_t>(y) * rgb->linesize[0], row);
  }
  return out;
}

}  // namespace

// False means the picture was deliberately not saved (private source, too small or degenerate); a
// Failure means a step went wrong.
Result<bool> save_poster_from_frame(const CacheDirs& dirs, const std::string& id,
                                    const std::string& source, const std::string& image) {
  if (hv::thumbs::is_private_path(source)) return false;
  auto file = hv::thumbs::poster_file_path(dirs, id);
  if (!file) return hv::Failure{"no cache directory"};
  auto img = decode_and_shrink(image);
  if (!img.ok()) return hv::Failure{img.error()};
  if (img->width < 2 || img->height < 2) return false;
  const auto& rgb = img->rgb;
  if (!poster_usable(luma_stats(reinterpret_cast<const uint8_t*>(rgb.data()), rgb.size()))) {
    log(fmt::format("{}: frame from mpv is degenerate", id));
    return false;
  }
  auto jpeg = encode_jpeg_rgb(reinterpret_cast<const uint8_t*>(rgb.data()), img->out_w,
                              img->out_h);
  if (!jpeg.ok()) return hv::Failure{jpeg.error()};
  auto w = write_poster(*file, source, *jpeg);
  if (!w.ok()) return w;
  log(fmt::format("{}: saved from the frame on screen", id));
  return true;
}

// Deletes the player's file whether saving worked or not, so one frame serves one attempt.
Result<bool> poster_from_frame(const CacheDirs& dirs, const std::string& id, const std::string& source) {
  std::string path = pending_copy();
  if (path.empty()) return hv::Failure{"no frame asked for"};
  auto bytes = wait_for_poster_frame(path);
  Result<bool> result = bytes.ok() ? save_poster_from_frame(dirs, id, source, *bytes)
                                    : hv::Failure{bytes.error()};
  std::error_code ec;
  fs::remove(path, ec);
  return result;
}

void discard_poster_frame() {
  std::string path = pending_copy();
  if (path.empty()) return;
  std::error_code ec;
  fs::remove(path, ec);
}

void forget_poster(const CacheDirs& dirs, const std::string& id) {
  auto file = hv::thumbs::poster_file_path(dirs, id);
  if (!file) return;
  std::error_code ec;
  fs::remove(*file, ec);
}

// Deletes the .hvp files that belong to none of the ids in `keep`; an empty list therefore deletes
// them all. Returns how many were really removed.
uint64_t prune_posters(const CacheDirs& dirs, const std::vector<std::string>& keep) {
  auto dir = dirs.posters_dir();
  if (!dir) return 0;
  std::set<fs::path> kept;
  for (const auto& id : keep) {
    // Matching is by path, so poster_file_path must spell the directory the same way as
    // posters_dir, from which the iterator builds its paths.
    if (auto p = hv::thumbs::poster_file_path(dirs, id)) kept.insert(*p);
  }
  uint64_t deleted = 0;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec), end;
  if (ec) return 0;
  // Collected first and deleted afterwards, so the directory does not change while it is being
  // walked.
  std::vector<fs::path> doomed;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".hvp" && !kept.count(it->path())) doomed.push_back(it->path());
  }
  for (auto& p : doomed) {
    std::error_code rm;
    if (fs::remove(p, rm) && !rm) ++deleted;
  }
  return deleted;
}

namespace {
// Compares the whole text before the first colon, ignoring case and leading white space: "
// HTTPS:..." is a link, while "/films/a:b.mkv" yields "/films/a" and is not.
bool is_link_source(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\f' || s.front() == '\v')) {
    s.remove_prefix(1);
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = hv::text::ascii_lower(s.substr(0, colon));
  static const char* links[] = {"http", "https", "rtsp", "rtmp", "rtmps", "mms", "mmsh", "udp", "srt", "magnet"};
  for (const char* l : links) {
    if (scheme == l) return true;
  }
  return false;
}
}  // namespace

// Deletes posters whose stored source is a network link. Unlike prune_posters it looks at every
// entry whatever its extension, and one that cannot be read or decoded is deleted too, because its
// source cannot be told.
uint64_t purge_link_posters(const CacheDirs& dirs) {
  auto dir = dirs.posters_dir();
  if (!dir) return 0;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec), end;
  if (ec) return 0;
  std::vector<fs::path> entries;
  for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  uint64_t deleted = 0;
  for (auto& p : entries) {
    std::string bytes;
    std::optional<hv::thumbs::PosterBlob> blob;
    if (!hv::fs::read_file(p, bytes, kMaxPosterBytes)) blob = hv::thumbs::decode_poster_blob(bytes);
    if (!blob || is_link_source(blob->source)) {
      std::error_code rm;
      if (fs::remove(p, rm) && !rm) ++deleted;
    }
  }
  return deleted;
}

}  // namespace hv::poster
