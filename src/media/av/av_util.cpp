/*
 * Wraps the FFmpeg calls for opening a local file, finding its video stream, opening a decoder and
 * seeking. The two open functions return an empty string on success and an error text otherwise;
 * the caller owns what they hand out.
 */
#include "src/media/av/av_util.h"

#include <cmath>
#include <limits>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace hv::media {

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(err, buf, sizeof buf) < 0) {
    return "Error number " + std::to_string(err) + " occurred";
  }
  return buf;
}

std::string open_local_input(const std::string& path, AVFormatContext** out) {
  *out = nullptr;
  // c_str() would end at the first NUL, so FFmpeg would open a shorter path than the one given.
  if (path.find('\0') != std::string::npos) {
    return "open: " + av_error_text(AVERROR(EINVAL));
  }
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  AVFormatContext* ctx = nullptr;
  int rc = avformat_open_input(&ctx, path.c_str(), nullptr, &opts);
  // FFmpeg leaves unused options in opts, so it is freed on success and failure alike. A failed
  // open has already freed ctx; after a successful one, later failures must close it.
  av_dict_free(&opts);
  if (rc < 0) return "open: " + av_error_text(rc);
  rc = avformat_find_stream_info(ctx, nullptr);
  if (rc < 0) {
    avformat_close_input(&ctx);
    return "open: " + av_error_text(rc);
  }
  *out = ctx;
  return {};
}

int64_t seek_target_us(double start, double t) {
  // Start 1.5 and t 2 give 3,500,000; start 1 and t -3 give 0. With NaN as its first argument
  // std::max returns NaN, which the next check catches.
  double v = std::max(start + t, 0.0) * 1'000'000.0;
  if (std::isnan(v)) return 0;
  // Converting a double beyond the int64_t range is undefined, so it is clamped first.
  if (v >= 9.223372036854775e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

int keyframe_seek(AVFormatContext* input, int64_t ts_us) {
  // The target is also the upper bound, so the seek may land earlier but not later.
  return avformat_seek_file(input, -1, std::numeric_limits<int64_t>::min(), ts_us, ts_us, 0);
}

std::string open_video_decoder(const AVCodecParameters* par, int thread_count, CodecPtr& out,
                               const std::function<void(AVCodecContext*)>& before_open) {
  CodecPtr c{avcodec_alloc_context3(nullptr)};
  if (!c) return "codec ctx: " + av_error_text(AVERROR(ENOMEM));
  int rc = avcodec_parameters_to_context(c.get(), par);
  if (rc < 0) return "codec ctx: " + av_error_text(rc);
  if (thread_count > 0) {
    c->thread_count = thread_count;
    c->thread_type = FF_THREAD_FRAME;
  }
  const AVCodec* codec = avcodec_find_decoder(c->codec_id);
  if (!codec) return "decoder: " + av_error_text(AVERROR_DECODER_NOT_FOUND);
  // Runs after the thread settings, so the callback can still change them.
  if (before_open) before_open(c.get());
  rc = avcodec_open2(c.get(), codec, nullptr);
  if (rc < 0) return "decoder: " + av_error_text(rc);
  if (c->codec_type != AVMEDIA_TYPE_VIDEO) return "decoder: " + av_error_text(AVERROR(EINVAL));
  // Set only once every step has passed; on failure out keeps its old value and c frees the
  // context.
  out = std::move(c);
  return {};
}

VideoStream find_video_stream(AVFormatContext* input) {
  VideoStream vs;
  int idx = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (idx < 0) return vs;
  AVStream* st = input->streams[idx];
  vs.index = idx;
  vs.time_base = av_q2d(st->time_base);
  // An unset start time counts as 0; 90000 ticks at 1/90000 give 1.0 second.
  vs.start = st->start_time == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(st->start_time) * vs.time_base;
  return vs;
}

}  // namespace hv::media
