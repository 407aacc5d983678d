/*
 * Measures black bars by seeking to several positions, decoding one picture at each and passing
 * its luma plane to the border scan. The counts are then combined into one rectangle. One demuxer,
 * decoder, packet and frame are reused throughout, so the decoder is flushed after each seek. A
 * position that cannot be sought or decoded is skipped, while an unsupported pixel format ends the
 * whole job.
 */
#include "src/crop_detect/crop_detect.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "src/crop_detect/crop_scan.h"
#include "src/media/av/av_util.h"
#include "base/log/log.h"

namespace hv::crop {
namespace {

using namespace hv::media;
using CropResult = Result<std::optional<hv::records::Rect>>;

// One picture after the decoder's current position; false at the end.
Result<bool> next_frame(AVFormatContext* in, AVCodecContext* codec, int stream, AVPacket* pkt, AVFrame* frame,
                        bool& at_end) {
  // The decoder is asked for a picture before each packet is read, so anything it already holds
  // comes out first.
  for (;;) {
    if (avcodec_receive_frame(codec, frame) >= 0) return true;
    if (at_end) return false;
    int rc = av_read_frame(in, pkt);
    if (rc < 0) {
      // A null packet starts draining: pictures the decoder held back still come out. `at_end`
      // then ends the loop once it is empty.
      avcodec_send_packet(codec, nullptr);
      at_end = true;
      continue;
    }
    if (pkt->stream_index != stream) {
      av_packet_unref(pkt);
      continue;
    }
    rc = avcodec_send_packet(codec, pkt);
    // The decoder keeps its own reference, so the packet is released before the result is checked
    // and does not leak on failure.
    av_packet_unref(pkt);
    if (rc < 0) return hv::Failure{"send_packet: " + av_error_text(rc)};
  }
}

std::string format_name(int format) {
  const char* n = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
  std::string s = n != nullptr ? n : std::to_string(format);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

}  // namespace

std::vector<double> crop_positions(const std::optional<std::vector<double>>& positions, double duration) {
  if (positions && !positions->empty())
    return std::vector<double>(positions->begin(),
                               positions->begin() + std::ptrdiff_t(std::min(positions->size(), kMaxPositions)));
  if (duration > 1) {
    std::vector<double> out;
    // Even steps from 10 % to 90 % of the duration: for 70 seconds, 7, 15, 23 and so on up to 63.
    for (int k = 0; k < 8; ++k) out.push_back((0.1 + k * 0.8 / 7) * duration);
    return out;
  }
  return {0.0};
}

CropResult detect_crop(const std::string& path, const std::optional<std::vector<double>>& positions) {
  AVFormatContext* raw = nullptr;
  if (std::string err = open_local_input(path, &raw); !err.empty()) return hv::Failure{err};
  InputPtr input(raw);
  VideoStream vs = find_video_stream(raw);
  if (vs.index < 0) return hv::Failure{"no video stream"};
  CodecPtr codec;
  if (std::string err = open_video_decoder(raw->streams[vs.index]->codecpar, 1, codec); !err.empty())
    return hv::Failure{err};
  // libavformat counts in microseconds and marks an unknown duration with a negative number; that
  // becomes 0, and only the start is measured.
  const double duration = raw->duration >= 1 ? double(raw->duration) / 1e6 : 0;
  PacketPtr pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  std::vector<CropBorders> scans;
  bool decoded = false;
  int last_w = 0, last_h = 0;
  for (double p : crop_positions(positions, duration)) {
    if (keyframe_seek(raw, seek_target_us(vs.start, p)) < 0) continue;
    // Drops pictures from the previous position and lets a drained decoder take packets again.
    avcodec_flush_buffers(codec.get());
    bool at_end = false;
    Result<bool> got = next_frame(raw, codec.get(), vs.index, pkt.get(), frame.get(), at_end);
    if (!got.ok() || !*got) continue;
    // The scan reads brightness straight from plane 0, so the first component must be luma there,
    // at offset 0, in one or two little-endian bytes.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (d == nullptr || (d->flags & (AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_RGB)) != 0 ||
        d->comp[0].plane != 0 || (d->comp[0].step != 1 && d->comp[0].step != 2) || d->comp[0].offset != 0)
      return hv::Failure{"unsupported pixel format " + format_name(frame->format)};
    Plane plane;
    plane.data = frame->data[0];
    plane.stride = std::size_t(std::max(frame->linesize[0], 0));
    plane.length = std::size_t(frame->height) * plane.stride;
    plane.width = std::uint32_t(frame->width);
    plane.height = std::uint32_t(frame->height);
    plane.step = std::uint32_t(d->comp[0].step);
    plane.shift = std::uint32_t(d->comp[0].shift);
    plane.depth = std::uint32_t(d->comp[0].depth);
    plane.full_range = frame->color_range == AVCOL_RANGE_JPEG;
    // A black picture adds no scan but still counts as decoded, so an all-black video ends in "no
    // crop" and not in an error.
    if (auto b = crop_border_scan(plane)) scans.push_back(*b);
    decoded = true;
    last_w = frame->width;
    last_h = frame->height;
    av_frame_unref(frame.get());
  }
  if (!decoded) return hv::Failure{"no frame decoded"};
  auto rect = crop_borders_combine(scans, std::uint32_t(last_w), std::uint32_t(last_h));
  std::string shown = rect ? std::to_string(rect->w) + "x" + std::to_string(rect->h) + " at " +
                                 std::to_string(rect->x) + "," + std::to_string(rect->y)
                           : "no crop";
  hv::log::line("crop", std::to_string(scans.size()) + " frames measured, " + std::to_string(last_w) + "x" +
                            std::to_string(last_h) + " -> " + shown);
  return rect;
}

}  // namespace hv::crop
