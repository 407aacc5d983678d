/*
 * Keeps a video's demuxer, decoder and scaler open across requests and turns the picture for a
 * requested time into a small JPEG. A request either decodes on from the current frame or seeks to
 * a keyframe first; the current picture is then scaled, tone-mapped if HDR, and encoded. The
 * current picture and its time are the shared state: decoding a frame replaces both, while a seek
 * clears only the time, so a frame must be decoded before the picture matches the new position.
 */
#include "src/thumbs/decode/thumb_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "src/media/av/av_util.h"
#include "src/media/av/jpeg.h"
#include "src/thumbs/decode/hdr_bridge.h"

extern "C" {
#include <libavutil/dovi_meta.h>
#include <libavutil/pixdesc.h>
}

namespace hv::thumbs {

using namespace hv::media;

// The current frame is in `picture`, while `spare` receives the next one, so an unsuccessful
// receive leaves the current picture intact. The scaler fields record the input the scaler was
// built for.
struct ThumbDecoder::Av {
  InputPtr input;
  CodecPtr codec;
  FramePtr picture{av_frame_alloc()};
  FramePtr spare{av_frame_alloc()};
  PacketPtr packet{av_packet_alloc()};
  SwsPtr scaler;
  int scaler_format = -1, scaler_width = 0, scaler_height = 0;
  int stream_index = -1;
};

ThumbDecoder::ThumbDecoder() : av_(std::make_unique<Av>()) {}
ThumbDecoder::~ThumbDecoder() = default;

// Applies the sample aspect to the width, caps it at 320 and derives the height from the display
// shape. For 720x576 at 16:11 the display width is 1047.27, so the result is 320 by 576 * 320 /
// 1047.27 = 176. A missing aspect ratio counts as square pixels.
ThumbSize thumb_size_for(int width, int height, int sar_num, int sar_den) {
  const double w = width == 0 ? 1.0 : static_cast<double>(width);
  const double disp = (sar_num >= 1 && sar_den >= 1) ? w * sar_num / sar_den : w;
  double tw = std::clamp(std::round(disp), 2.0, 320.0);
  uint32_t out_w = static_cast<uint32_t>(tw) & ~1u;
  const double h = height == 0 ? 1.0 : static_cast<double>(height);
  double th = std::round(h * out_w / disp);
  // Clearing the low bit would turn a height of 1 into 0, hence the floor of 2; the upper limit
  // keeps the cast within the range of uint32_t.
  uint32_t out_h = th < 3 ? 2u : static_cast<uint32_t>(std::min(th, 4294967295.0)) & ~1u;
  return {out_w, out_h};
}

namespace {

// The Dolby Vision record is consulted before the transfer function. Other profiles fall through,
// so a profile 8 stream tagged PQ is treated as plain PQ.
ToneMapMode tone_map_for(const AVStream* st, const AVCodecContext* codec) {
  for (int i = 0; i < st->nb_side_data; ++i) {
    const AVPacketSideData& sd = st->side_data[i];
    if (sd.type != AV_PKT_DATA_DOVI_CONF) continue;
    // The profile is the record's third byte; the record must be whole.
    if (sd.data && sd.size >= sizeof(AVDOVIDecoderConfigurationRecord) &&
        (sd.data[2] == 4 || sd.data[2] == 5)) {
      return ToneMapMode::dolby_vision;
    }
    break;
  }
  if (codec->color_trc == AVCOL_TRC_SMPTE2084) return ToneMapMode::pq;
  if (codec->color_trc == AVCOL_TRC_ARIB_STD_B67) return ToneMapMode::hlg;
  return ToneMapMode::none;
}

int sws_colorspace_for(AVColorSpace cs) {
  switch (cs) {
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_ITU709;
  }
}

}  // namespace

Result<std::unique_ptr<ThumbDecoder>> ThumbDecoder::open(const std::string& path) {
  std::unique_ptr<ThumbDecoder> d(new ThumbDecoder());
  AVFormatContext* raw = nullptr;
  std::string err = open_local_input(path, &raw);
  if (!err.empty()) return hv::Failure{err};
  // Ownership passes to the decoder object at once, so each later failure return also closes the
  // input.
  d->av_->input.reset(raw);
  VideoStream vs = find_video_stream(raw);
  if (vs.index < 0) return hv::Failure{"no video stream"};
  d->av_->stream_index = vs.index;
  d->time_base_ = vs.time_base;
  d->start_ = vs.start;
  AVStream* st = raw->streams[vs.index];
  err = open_video_decoder(st->codecpar, 3, d->av_->codec);
  if (!err.empty()) return hv::Failure{err};
  AVCodecContext* c = d->av_->codec.get();
  ThumbSize size = thumb_size_for(c->width, c->height, c->sample_aspect_ratio.num,
                                  c->sample_aspect_ratio.den);
  d->thumb_width_ = size.width;
  d->thumb_height_ = size.height;
  d->tone_map_ = tone_map_for(st, c);
  return d;
}

// Asks the decoder for a finished frame before feeding it another packet, because one packet may
// yield no frame or complete an earlier one. Packets of other streams are dropped.
Result<bool> ThumbDecoder::decode_next_frame() {
  Av& av = *av_;
  for (;;) {
    if (avcodec_receive_frame(av.codec.get(), av.spare.get()) >= 0) {
      // The old picture moves into `spare`, where the next receive call releases it.
      std::swap(av.picture, av.spare);
      has_picture_ = true;
      const AVFrame* p = av.picture.get();
      int64_t ts = p->best_effort_timestamp != AV_NOPTS_VALUE ? p->best_effort_timestamp : p->pts;
      if (ts == AV_NOPTS_VALUE) {
        frame_time_.reset();
      } else {
        frame_time_ = stream_seconds(ts, time_base_, start_);
      }
      return true;
    }
    if (at_end_) return false;
    int rc = av_read_frame(av.input.get(), av.packet.get());
    if (rc < 0) {
      // Any read error counts as the end of the stream. The null packet starts draining, so frames
      // still held by the decoder come out before false is returned.
      avcodec_send_packet(av.codec.get(), nullptr);
      at_end_ = true;
      continue;
    }
    if (av.packet->stream_index != av.stream_index) {
      av_packet_unref(av.packet.get());
      continue;
    }
    // A packet shown before the time sought cannot be the picture wanted;
    // when nothing refers to it either, its decode is wasted.
    const int64_t pts = av.packet->pts;
    av.codec->skip_frame = skip_before_ && pts != AV_NOPTS_VALUE &&
                                   stream_seconds(pts, time_base_, start_) < *skip_before_ - 0.0001
                               ? AVDISCARD_NONREF
                               : AVDISCARD_DEFAULT;
    rc = avcodec_send_packet(av.codec.get(), av.packet.get());
    av_packet_unref(av.packet.get());
    if (rc < 0) return hv::Failure{"send_packet: " + av_error_text(rc)};
  }
}

// The flush drops frames from the old position and ends draining, which is why at_end_ can be
// cleared. Clearing the time stops later requests from continuing at the old place.
Status ThumbDecoder::seek(double t) {
  int rc = keyframe_seek(av_->input.get(), seek_target_us(start_, t));
  if (rc < 0) return "seek: " + av_error_text(rc);
  avcodec_flush_buffers(av_->codec.get());
  at_end_ = false;
  frame_time_.reset();
  return std::nullopt;
}

// Stops at the first frame no more than 0.0001 s before t, or after 900 frames, which bounds the
// work when keyframes are very far apart. Errors and the end of the stream are not reported: the
// last picture decoded is used.
void ThumbDecoder::forward_decode(double t) {
  skip_before_ = t;
  for (int i = 0; i < 900; ++i) {
    if (!frame_time_ || !(t - 0.0001 > *frame_time_)) break;
    auto r = decode_next_frame();
    if (!r.ok() || !*r || !frame_time_) break;
  }
  skip_before_.reset();
}

Result<ThumbPicture> ThumbDecoder::decode_frame_at(double t) {
  t = std::max(t, 0.0);
  // With the current frame at 10.0, a request for 10.8 decodes onward, while 9.9 or 11.5 seeks.
  const bool continue_here = frame_time_ && *frame_time_ - 0.0001 <= t && t <= *frame_time_ + 1;
  if (!continue_here) {
    if (auto e = seek(t)) return hv::Failure{*e};
    auto r = decode_next_frame();
    if (!r.ok()) return hv::Failure{r.error()};
    if (!*r) return hv::Failure{"no frame decoded"};
  }
  if (frame_time_) forward_decode(t);
  auto jpeg = encode_thumb_jpeg();
  if (!jpeg.ok()) return hv::Failure{jpeg.error()};
  return ThumbPicture{frame_time_.value_or(0.0), std::move(*jpeg)};
}

// Learns from each seek whether keyframes lie further apart than the slots. With b = 5 and a = 20,
// a keyframe at 19 is used as it is; one at 12 is 8 s early, so decoding goes on to 20. The next
// slot, 25, is then within min(5, 6) s and needs no seek, which would only land on an old keyframe
// and repeat the work.
Result<ThumbPicture> ThumbDecoder::decode_slot_frame(double a, double b) {
  if (sparse_keyframes_ && frame_time_ && a >= *frame_time_ - 0.0001 &&
      a - *frame_time_ <= std::min(b, 6.0) + 0.0001) {
    forward_decode(a);
  } else {
    if (auto e = seek(a)) return hv::Failure{*e};
    auto r = decode_next_frame();
    if (!r.ok()) return hv::Failure{r.error()};
    if (!*r) return hv::Failure{"no frame decoded"};
    const double f = frame_time_.value_or(0.0);
    sparse_keyframes_ = a - f >= b - 0.0001;
    if (sparse_keyframes_ && frame_time_) forward_decode(a);
  }
  auto jpeg = encode_thumb_jpeg();
  if (!jpeg.ok()) return hv::Failure{jpeg.error()};
  return ThumbPicture{frame_time_.value_or(0.0), std::move(*jpeg)};
}

Result<std::string> ThumbDecoder::scale_current_frame() {
  if (!has_picture_) return hv::Failure{"no frame decoded"};
  Av& av = *av_;
  const AVFrame* p = av.picture.get();
  const bool hdr = tone_map_ != ToneMapMode::none;
  // Frame size or pixel format can change within a stream, and a scaler fits only the input it was
  // created for.
  if (!av.scaler || av.scaler_format != p->format || av.scaler_width != p->width ||
      av.scaler_height != p->height) {
    SwsContext* ctx = sws_getContext(p->width, p->height, static_cast<AVPixelFormat>(p->format),
                                     static_cast<int>(thumb_width_), static_cast<int>(thumb_height_),
                                     hdr ? AV_PIX_FMT_YUV444P16LE : AV_PIX_FMT_RGB24,
                                     SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    if (!ctx) return hv::Failure{"scaler: " + av_error_text(AVERROR_INVALIDDATA)};
    av.scaler.reset(ctx);
    av.scaler_format = p->format;
    av.scaler_width = p->width;
    av.scaler_height = p->height;
    // HDR pictures stay in YUV here, since the tone mapper does the colour conversion itself.
    if (!hdr) {
      const int cs = sws_colorspace_for(p->colorspace);
      const int src_full = p->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
      // Output is full range; 1 << 16 is 1.0 in 16.16 fixed point, leaving contrast and saturation
      // unchanged.
      sws_setColorspaceDetails(ctx, sws_getCoefficients(cs), src_full,
                               sws_getCoefficients(SWS_CS_ITU709), 1, 0, 1 << 16, 1 << 16);
    }
  }
  FramePtr out{av_frame_alloc()};
  out->format = hdr ? AV_PIX_FMT_YUV444P16LE : AV_PIX_FMT_RGB24;
  out->width = static_cast<int>(thumb_width_);
  out->height = static_cast<int>(thumb_height_);
  int rc = av_frame_get_buffer(out.get(), 0);
  if (rc < 0) return hv::Failure{"scale: " + av_error_text(rc)};
  rc = sws_scale(av.scaler.get(), p->data, p->linesize, 0, p->height, out->data, out->linesize);
  if (rc < 0) return hv::Failure{"scale: " + av_error_text(rc)};
  if (!hdr) {
    const size_t row = static_cast<size_t>(thumb_width_) * 3;
    std::string rgb(row * thumb_height_, '\0');
    // Rows may be padded in the frame, so each is copied alone: 320 pixels take 960 bytes whatever
    // the line size.
    for (uint32_t y = 0; y < thumb_height_; ++y) {
      std::memcpy(rgb.data() + y * row, out->data[0] + static_cast<size_t>(y) * out->linesize[0], row);
    }
    return rgb;
  }
  HdrPlanes planes;
  for (int i = 0; i < 3; ++i) {
    planes.data[i] = reinterpret_cast<const uint16_t*>(out->data[i]);
    // Line sizes are in bytes and samples take two, so 640 bytes make a stride of 320.
    planes.stride[i] = static_cast<size_t>(out->linesize[i]) / 2;
  }
  // Primaries without a tag count as wide too.
  const bool wide = p->color_primaries != AVCOL_PRI_BT709;
  const bool full = p->color_range == AVCOL_RANGE_JPEG;
  std::string rgb = tone_map_to_rgb24(planes, thumb_width_, thumb_height_, tone_map_, wide, full);
  // The tone mapper signals failure by an empty result, which must not reach the JPEG encoder.
  if (rgb.size() != static_cast<size_t>(thumb_width_) * thumb_height_ * 3) {
    return hv::Failure{"scale: " + av_error_text(AVERROR(ENOSYS))};
  }
  return rgb;
}

Result<std::string> ThumbDecoder::encode_thumb_jpeg() {
  auto rgb = scale_current_frame();
  if (!rgb.ok()) return rgb;
  auto jpeg = encode_jpeg_rgb(reinterpret_cast<const uint8_t*>(rgb->data()), thumb_width_,
                              thumb_height_, kThumbJpegQuality);
  if (!jpeg.ok()) return hv::Failure{"jpeg: " + jpeg.error()};
  return jpeg;
}

}  // namespace hv::thumbs
