#pragma once
// FFmpeg helpers shared by the media modules. Internal: include only from
// .cpp files, so FFmpeg headers stay out of public headers.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hv::media {

// FFmpeg's description of an error code.
std::string av_error_text(int err);

// Opens a local file for demuxing and reads its stream information. Only the
// "file" protocol is allowed, so a URL given as a path is refused rather
// than fetched. Failure: "open: " + error text.
std::string open_local_input(const std::string& path, AVFormatContext** out);

// Seconds on a stream's time line -> saturating microseconds for a seek:
// max(start + t, 0) * 1e6, NaN -> 0, beyond the range -> INT64_MAX.
int64_t seek_target_us(double start, double t);

// Seeks to the last keyframe at or before `ts_us` (default stream, AV_TIME_BASE
// units). Returns FFmpeg's result (negative on failure).
int keyframe_seek(AVFormatContext* input, int64_t ts_us);

// Stream time of a timestamp: ts * time_base - start.
inline double stream_seconds(int64_t ts, double time_base, double start) {
  return static_cast<double>(ts) * time_base - start;
}

struct InputCloser {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct CodecFree {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct FrameFree {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* p) const { sws_freeContext(p); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

// The chosen video stream of an open input.
struct VideoStream {
  int index = -1;
  double time_base = 0;
  double start = 0;
};

// A decoder for a stream's parameters; `thread_count` 0 leaves FFmpeg's
// threading defaults alone, otherwise frame threading with that many threads.
// `before_open`, when given, sets up the context before it opens (callbacks
// that its frame threads copy). Failure: "codec ctx: " or "decoder: " + error text.
std::string open_video_decoder(const AVCodecParameters* par, int thread_count, CodecPtr& out,
                               const std::function<void(AVCodecContext*)>& before_open = {});

// av_find_best_stream for video; index -1 when there is none.
VideoStream find_video_stream(AVFormatContext* input);

}  // namespace hv::media
