#include "src/step/engine/step_engine.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include "src/media/av/av_util.h"
#include "src/step/engine/picture_pool.h"

namespace hv::step {

using namespace hv::media;

namespace {
constexpr double kSlack = 0.0005;
// Pictures a decoder may hold back for reordering (H.264 and HEVC allow 16),
// with room to spare.
constexpr int kReorderLimit = 32;
}

// ---------------------------------------------------------------- ring

void StepRing::clear() {
  frames_.clear();
  cursor_ = 0;
  bytes_ = 0;
  peak_ = 0;
}

void StepRing::push_newest(StepFrame f) {
  bytes_ += f.bytes();
  peak_ = std::max(peak_, bytes_);
  frames_.push_back(std::move(f));
}

void StepRing::prepend(std::deque<StepFrame> older) {
  for (auto it = older.rbegin(); it != older.rend(); ++it) {
    bytes_ += it->bytes();
    frames_.push_front(std::move(*it));
    ++cursor_;
  }
  peak_ = std::max(peak_, bytes_);
}

void StepRing::set_cursor_for(double x) {
  size_t c = 0;
  for (size_t i = 0; i < frames_.size(); ++i) {
    if (frames_[i].pts > x + kSlack) break;
    c = i;
  }
  cursor_ = c;
}

bool StepRing::trim(uint64_t cap) {
  bool dropped_newest = false;
  while (bytes_ > cap && frames_.size() >= 2) {
    const size_t n = frames_.size();
    if (cursor_ > n / 2) {
      bytes_ -= frames_.front().bytes();
      frames_.pop_front();
      --cursor_;
    } else {
      bytes_ -= frames_.back().bytes();
      frames_.pop_back();
      dropped_newest = true;
      if (cursor_ >= n - 1) cursor_ = n - 2;
    }
  }
  return dropped_newest;
}

bool StepRing::push_towards(StepFrame f, double target, uint64_t& past, uint64_t cap) {
  push_newest(std::move(f));
  return bound_towards_by(frames_, bytes_, target, past, cap, [](const StepFrame& p) { return p.bytes(); },
                          [](const StepFrame& p) { return p.pts; });
}

void bound_refill(std::deque<StepFrame>& refill, uint64_t& refill_bytes, const StepRing& ring,
                  uint64_t cap) {
  bound_refill_by(refill, refill_bytes, ring.size(), cap, [](const StepFrame& f) { return f.bytes(); });
}

void put_frame_header(char* head, const StepFrame& f) {
  auto put_u32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) head[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put_u32(0, f.width);
  put_u32(4, f.height);
  uint64_t bits;
  std::memcpy(&bits, &f.pts, 8);
  for (int i = 0; i < 8; ++i) head[8 + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
}

std::string step_frame_bytes(const StepFrame& f) {
  char head[kFrameHeader];
  put_frame_header(head, f);
  // Appended, not sized first: a sized string would zero-fill the pixels'
  // room before they are copied over it.
  std::string out;
  out.reserve(sizeof head + f.pixels.size());
  out.append(head, sizeof head);
  out.append(reinterpret_cast<const char*>(f.pixels.data()), f.pixels.size());
  return out;
}

// ---------------------------------------------------------------- session

struct StepSession::Av {
  PicturePool pictures;  // first: outlives the decoder that draws on it
  InputPtr input;
  CodecPtr decoder;
  SwsPtr scaler;
  int scaler_format = -1;
  int scaler_width = 0;
  int scaler_height = 0;
  int stream_index = -1;
  double time_base = 0;
  double start = 0;
  PacketPtr packet{av_packet_alloc()};
  FramePtr frame{av_frame_alloc()};
  // Packets read ahead by a decode towards a target, each with whether its
  // picture may be skipped when nothing refers to it.
  std::deque<std::pair<PacketPtr, bool>> ahead;
  // Once `ahead` runs out the decoder is drained instead of fed further.
  bool drain_after_ahead = false;
  // Pictures before this time are let go as they come out: the bounds would
  // drop them anyway, and their buffers go back to the decoder while still
  // in the cache instead of a fresh one being taken for every picture.
  double drop_before = -std::numeric_limits<double>::infinity();
};

StepSession::StepSession() = default;
StepSession::~StepSession() = default;

double StepSession::time_base() const { return av_ ? av_->time_base : 0; }
double StepSession::start() const { return av_ ? av_->start : 0; }
int StepSession::stream_index() const { return av_ ? av_->stream_index : -1; }
uint64_t StepSession::pictures_pooled() const { return av_ ? av_->pictures.handed_out() : 0; }

void StepSession::clear_ring() {
  ring_.clear();
  decoder_at_tail_ = false;
  // Out of stepping, the pictures' memory goes back as the decoder lets go.
  if (av_) av_->pictures.release();
}

// Result of taking the next picture from the decoder; the picture is not
// converted yet.
struct Next {
  enum Kind { kFrame, kEnd, kError } kind;
  StepFrame frame;
  std::string error;
};

struct Engine {
  static Status seek(StepSession& s, double t) {
    auto& av = *s.av_;
    int rc = keyframe_seek(av.input.get(), seek_target_us(av.start, t));
    if (rc < 0) return "seek: " + av_error_text(rc);
    avcodec_flush_buffers(av.decoder.get());
    av.ahead.clear();
    av.drain_after_ahead = false;
    av.drop_before = -std::numeric_limits<double>::infinity();
    av.decoder->skip_frame = AVDISCARD_DEFAULT;
    s.decoder_at_tail_ = false;
    return std::nullopt;
  }

  // Right after a seek, before decoding towards `target`: reads the packets
  // up to it and marks those whose pictures lie more than `keep` pictures
  // before it. Those pictures would be dropped by the bounds anyway, so the
  // ones no other picture refers to are not decoded at all (as a player's
  // exact seek drops them). With `only_before`, the pictures at and after the
  // target are not wanted either: it reads on until no later packet can hold
  // a picture before the target, keeps the packets up to the last that does,
  // and the decoder is drained after them instead of decoding on.
  static void read_ahead(StepSession& s, double target, double keep, bool only_before = false) {
    auto& av = *s.av_;
    std::vector<double> times;
    size_t wanted = 0;  // packets up to the last one before the target
    int after = 0;      // packets at or after the target since then
    bool cut = only_before;
    for (;;) {
      PacketPtr p{av_packet_alloc()};
      if (!p || av_read_frame(av.input.get(), p.get()) < 0) break;
      if (p->stream_index != av.stream_index) continue;
      const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
      const bool timed = ts != AV_NOPTS_VALUE;
      const double t = timed ? stream_seconds(ts, av.time_base, av.start) : target;
      av.ahead.emplace_back(std::move(p), false);
      if (!timed) {  // no order to rank by: decode everything
        cut = false;
        break;
      }
      if (t >= target - kSlack) {
        if (!cut || ++after > kReorderLimit) break;
        continue;
      }
      times.push_back(t);
      wanted = av.ahead.size();
      after = 0;
    }
    if (cut) {
      av.ahead.resize(wanted);
      av.drain_after_ahead = true;
    }
    std::sort(times.begin(), times.end());
    if (times.size() <= keep) return;
    // Pictures before this time are over `keep` places before the target.
    const double edge = times[times.size() - static_cast<size_t>(keep) - 1];
    av.drop_before = edge - kSlack;
    for (auto& [p, skippable] : av.ahead) {
      const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
      skippable = ts != AV_NOPTS_VALUE && stream_seconds(ts, av.time_base, av.start) < edge - kSlack;
    }
  }

  // How many pictures before a target the bounds may keep. Skipping relies
  // on pictures of the stream's size (it stops at any other), so the bounds
  // keep the cap's worth plus two, or up to the ring's count plus three on a
  // refill; the margin covers reordering (H.264 reorders at most 16).
  static double keep_before(const StepSession& s, size_t ring_size) {
    const AVCodecParameters* par = s.av_->input->streams[s.av_->stream_index]->codecpar;
    const double picture = static_cast<double>(par->width) * par->height * 4;
    if (!(picture > 0)) return 1e18;
    const double fit = static_cast<double>(s.cap_) / picture;
    return std::max(fit + 2, std::min(static_cast<double>(ring_size) + 3, 2 * fit + 2)) + 16;
  }

  // The picture's binary form, converted from the decoder's picture straight
  // into the bytes handed out: no RGBA copy is kept, and nothing is copied
  // again on the way out.
  static Result<std::string> frame_bytes(StepSession& s, const StepFrame& f) {
    auto& av = *s.av_;
    const AVFrame* p = f.decoded.get();
    if (!av.scaler || av.scaler_format != p->format || av.scaler_width != p->width ||
        av.scaler_height != p->height) {
      SwsContext* ctx = sws_getContext(p->width, p->height, static_cast<AVPixelFormat>(p->format),
                                       p->width, p->height, AV_PIX_FMT_RGBA, SWS_BILINEAR,
                                       nullptr, nullptr, nullptr);
      if (!ctx) return hv::Failure{"scaler: " + av_error_text(AVERROR_INVALIDDATA)};
      av.scaler.reset(ctx);
      av.scaler_format = p->format;
      av.scaler_width = p->width;
      av.scaler_height = p->height;
    }
    const size_t row = static_cast<size_t>(f.width) * 4;
    std::string out;
    out.resize(kFrameHeader + row * f.height);
    put_frame_header(out.data(), f);
    uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(out.data()) + kFrameHeader, nullptr, nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(row), 0, 0, 0};
    int rc = sws_scale(av.scaler.get(), p->data, p->linesize, 0, p->height, dst, dst_stride);
    if (rc < 0) return hv::Failure{"scale: " + av_error_text(rc)};
    return out;
  }

  static double frame_pts(const StepSession& s, const AVFrame* p) {
    int64_t ts = p->best_effort_timestamp != AV_NOPTS_VALUE ? p->best_effort_timestamp
                 : p->pts != AV_NOPTS_VALUE                 ? p->pts
                                                            : 0;
    return stream_seconds(ts, s.av_->time_base, s.av_->start);
  }

  static Next take(StepSession& s) {
    auto& av = *s.av_;
    AVFrame* f = av_frame_alloc();
    if (!f) return {Next::kError, {}, "decode: " + av_error_text(AVERROR(ENOMEM))};
    av_frame_move_ref(f, av.frame.get());
    ++s.pictures_decoded_;
    StepFrame out;
    out.decoded.reset(f, [](AVFrame* p) { av_frame_free(&p); });
    out.width = static_cast<uint32_t>(f->width);
    out.height = static_cast<uint32_t>(f->height);
    out.pts = frame_pts(s, f);
    return {Next::kFrame, std::move(out), {}};
  }

  static Next decode_next(StepSession& s) {
    auto& av = *s.av_;
    for (;;) {
      if (avcodec_receive_frame(av.decoder.get(), av.frame.get()) >= 0) {
        Next n = take(s);
        // A picture of another size than the stream's breaks the count the
        // skipping relies on: decode the rest in full.
        const AVCodecParameters* par = av.input->streams[av.stream_index]->codecpar;
        if (n.kind == Next::kFrame && (n.frame.width != static_cast<uint32_t>(par->width) ||
                                       n.frame.height != static_cast<uint32_t>(par->height))) {
          for (auto& a : av.ahead) a.second = false;
          av.drop_before = -std::numeric_limits<double>::infinity();
        }
        if (n.kind == Next::kFrame && n.frame.pts < av.drop_before) continue;
        return n;
      }
      int rc = 0;
      if (!av.ahead.empty()) {
        av.decoder->skip_frame = av.ahead.front().second ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
        av_packet_move_ref(av.packet.get(), av.ahead.front().first.get());
        av.ahead.pop_front();
      } else if (av.drain_after_ahead) {
        rc = AVERROR_EOF;
      } else {
        av.decoder->skip_frame = AVDISCARD_DEFAULT;
        rc = av_read_frame(av.input.get(), av.packet.get());
      }
      if (rc < 0) {
        avcodec_send_packet(av.decoder.get(), nullptr);
        if (avcodec_receive_frame(av.decoder.get(), av.frame.get()) >= 0) return take(s);
        return {Next::kEnd, {}, {}};
      }
      if (av.packet->stream_index != av.stream_index) {
        av_packet_unref(av.packet.get());
        continue;
      }
      rc = avcodec_send_packet(av.decoder.get(), av.packet.get());
      av_packet_unref(av.packet.get());
      if (rc < 0) return {Next::kError, {}, "send_packet: " + av_error_text(rc)};
    }
  }

  static void run_trim(StepSession& s) {
    if (s.ring_.trim(s.cap_)) s.decoder_at_tail_ = false;
  }

  // Every operation ends here; the picture to show is converted only when
  // it is handed out.
  static Status finish(StepSession& s) {
    run_trim(s);
    return std::nullopt;
  }
};

namespace {

// Frame threads as FFmpeg's own automatic count: one per core and one more,
// at most 16.
int decoder_threads() {
  const unsigned n = std::thread::hardware_concurrency() + 1;
  return static_cast<int>(std::clamp(n, 2u, 16u));
}

}  // namespace

Status step_session_open(StepSlot& slot, const std::string& path) {
  if (slot && slot->path() == path) return std::nullopt;
  AVFormatContext* raw = nullptr;
  std::string err = open_local_input(path, &raw);
  if (!err.empty()) return err;
  InputPtr input{raw};
  VideoStream vs = find_video_stream(input.get());
  if (vs.index < 0) return std::string("no video stream");
  auto av = std::make_unique<StepSession::Av>();
  err = open_video_decoder(input->streams[vs.index]->codecpar, decoder_threads(), av->decoder,
                           [&](AVCodecContext* ctx) { av->pictures.attach(ctx); });
  if (!err.empty()) return err;
  av->input = std::move(input);
  av->stream_index = vs.index;
  av->time_base = vs.time_base;
  av->start = vs.start;

  auto session = std::make_unique<StepSession>();
  session->path_ = path;
  session->av_ = std::move(av);
  slot = std::move(session);  // releases the previous session
  return std::nullopt;
}

Status step_goto(StepSession& s, double x) {
  StepRing& ring = s.ring_;
  if (!ring.empty() && ring.frames().front().pts - kSlack <= x &&
      x <= ring.frames().back().pts + kSlack) {
    ring.set_cursor_for(x);
    return std::nullopt;
  }
  ring.clear();
  if (auto e = Engine::seek(s, x)) return e;
  Engine::read_ahead(s, x, Engine::keep_before(s, 0));
  // Decoded into a list of its own, bounded as the trim would bound it, so
  // the ring receives only what stays.
  std::deque<StepFrame> held;
  uint64_t held_bytes = 0, past = 0;
  auto size_of = [](const StepFrame& p) { return p.bytes(); };
  auto pts_of = [](const StepFrame& p) { return p.pts; };
  auto keep_held = [&]() {
    for (StepFrame& p : held) ring.push_newest(std::move(p));
  };
  for (;;) {
    Next n = Engine::decode_next(s);
    if (n.kind == Next::kError) {
      keep_held();
      return n.error;
    }
    if (n.kind == Next::kEnd) break;
    const double pts = n.frame.pts;
    held_bytes += n.frame.bytes();
    held.push_back(std::move(n.frame));
    if (!bound_towards_by(held, held_bytes, x, past, s.cap_, size_of, pts_of)) break;
    if (pts >= x + 0.2) break;
  }
  keep_held();
  s.decoder_at_tail_ = true;
  if (ring.empty()) return std::string("no frames decoded");
  ring.set_cursor_for(x);
  return Engine::finish(s);
}

Status step_forward(StepSession& s) {
  StepRing& ring = s.ring_;
  if (ring.cursor() + 1 >= ring.size()) {
    if (s.decoder_at_tail()) {
      Next n = Engine::decode_next(s);
      if (n.kind == Next::kError) return n.error;
      if (n.kind == Next::kFrame) ring.push_newest(std::move(n.frame));
    } else {
      const double d = ring.empty() ? kSlack : ring.frames().back().pts + kSlack;
      if (auto e = Engine::seek(s, d)) return e;
      for (;;) {
        Next n = Engine::decode_next(s);
        if (n.kind == Next::kError) return n.error;
        if (n.kind == Next::kEnd) break;
        if (n.frame.pts > d) {
          ring.push_newest(std::move(n.frame));
          break;
        }
      }
      s.decoder_at_tail_ = true;
    }
  }
  if (ring.cursor() + 1 < ring.size()) ring.set_cursor(ring.cursor() + 1);
  return Engine::finish(s);
}

Status step_backward(StepSession& s) {
  StepRing& ring = s.ring_;
  if (ring.cursor() > 0) {
    ring.set_cursor(ring.cursor() - 1);
    return Engine::finish(s);
  }
  if (!ring.empty() && ring.frames().front().pts > kSlack) {
    const double f = ring.frames().front().pts;
    for (double target : {f - 0.01, f - 1.0, f - 5.0, 0.0}) {
      const double h = std::max(target, 0.0);
      if (auto e = Engine::seek(s, h)) return e;
      Engine::read_ahead(s, f, Engine::keep_before(s, ring.size()), true);
      std::deque<StepFrame> older;
      uint64_t older_bytes = 0;
      for (;;) {
        Next n = Engine::decode_next(s);
        if (n.kind == Next::kError) return n.error;
        if (n.kind == Next::kEnd || n.frame.pts >= f - kSlack) break;
        older_bytes += n.frame.bytes();
        older.push_back(std::move(n.frame));
        bound_refill(older, older_bytes, ring, s.cap_);
      }
      s.decoder_at_tail_ = false;
      if (!older.empty()) {
        ring.prepend(std::move(older));
        break;
      }
      if (h == 0.0) break;
    }
  }
  if (ring.cursor() > 0) ring.set_cursor(ring.cursor() - 1);
  return Engine::finish(s);
}

Status step_by(StepSession& s, int32_t delta) {
  if (delta > 0) return step_forward(s);
  if (delta < 0) return step_backward(s);
  return Engine::finish(s);
}

Result<std::string> step_current_frame(StepSession& s) {
  const StepRing& ring = s.ring();
  if (ring.cursor() >= ring.size()) return hv::Failure{"empty ring"};
  const StepFrame& f = ring.frames()[ring.cursor()];
  if (!f.decoded) return step_frame_bytes(f);
  return Engine::frame_bytes(s, f);
}

}  // namespace hv::step
