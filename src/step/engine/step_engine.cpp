#include "src/step/engine/step_engine.h"

#include <algorithm>
#include <cstring>

#include "src/media/av/av_util.h"

namespace hv::step {

using namespace hv::media;

namespace {
constexpr double kSlack = 0.0005;
}

// ---------------------------------------------------------------- ring

void StepRing::clear() {
  frames_.clear();
  cursor_ = 0;
  bytes_ = 0;
  peak_ = 0;
}

void StepRing::push_newest(StepFrame f) {
  bytes_ += f.pixels.size();
  peak_ = std::max(peak_, bytes_);
  frames_.push_back(std::move(f));
}

void StepRing::prepend(std::deque<StepFrame> older) {
  for (auto it = older.rbegin(); it != older.rend(); ++it) {
    bytes_ += it->pixels.size();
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
      bytes_ -= frames_.front().pixels.size();
      frames_.pop_front();
      --cursor_;
    } else {
      bytes_ -= frames_.back().pixels.size();
      frames_.pop_back();
      dropped_newest = true;
      if (cursor_ >= n - 1) cursor_ = n - 2;
    }
  }
  return dropped_newest;
}

bool StepRing::push_towards(StepFrame f, double target, uint64_t& past, uint64_t cap) {
  push_newest(std::move(f));
  return bound_towards_by(frames_, bytes_, target, past, cap, [](const StepFrame& p) { return p.pixels.size(); },
                          [](const StepFrame& p) { return p.pts; });
}

void bound_refill(std::deque<StepFrame>& refill, uint64_t& refill_bytes, const StepRing& ring,
                  uint64_t cap) {
  bound_refill_by(refill, refill_bytes, ring.size(), cap, [](const StepFrame& f) { return f.pixels.size(); });
}

std::string step_frame_bytes(const StepFrame& f) {
  std::string out(16 + f.pixels.size(), '\0');
  auto put_u32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put_u32(0, f.width);
  put_u32(4, f.height);
  uint64_t bits;
  std::memcpy(&bits, &f.pts, 8);
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  if (!f.pixels.empty()) std::memcpy(out.data() + 16, f.pixels.data(), f.pixels.size());
  return out;
}

// ---------------------------------------------------------------- session

struct StepSession::Av {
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
};

StepSession::StepSession() = default;
StepSession::~StepSession() = default;

double StepSession::time_base() const { return av_ ? av_->time_base : 0; }
double StepSession::start() const { return av_ ? av_->start : 0; }
int StepSession::stream_index() const { return av_ ? av_->stream_index : -1; }

void StepSession::clear_ring() {
  ring_.clear();
  decoder_at_tail_ = false;
}

// Result of taking the next picture from the decoder.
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
    s.decoder_at_tail_ = false;
    return std::nullopt;
  }

  static Next convert(StepSession& s, AVFrame* p) {
    auto& av = *s.av_;
    if (!av.scaler || av.scaler_format != p->format || av.scaler_width != p->width ||
        av.scaler_height != p->height) {
      SwsContext* ctx = sws_getContext(p->width, p->height, static_cast<AVPixelFormat>(p->format),
                                       p->width, p->height, AV_PIX_FMT_RGBA, SWS_BILINEAR,
                                       nullptr, nullptr, nullptr);
      if (!ctx) return {Next::kError, {}, "scaler: " + av_error_text(AVERROR_INVALIDDATA)};
      av.scaler.reset(ctx);
      av.scaler_format = p->format;
      av.scaler_width = p->width;
      av.scaler_height = p->height;
    }
    // Converted straight into the picture's own rows: no padding, no copy.
    StepFrame f;
    f.width = static_cast<uint32_t>(p->width);
    f.height = static_cast<uint32_t>(p->height);
    const size_t row = static_cast<size_t>(f.width) * 4;
    f.pixels.resize(row * f.height);
    uint8_t* dst[4] = {f.pixels.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(row), 0, 0, 0};
    int rc = sws_scale(av.scaler.get(), p->data, p->linesize, 0, p->height, dst, dst_stride);
    if (rc < 0) return {Next::kError, {}, "scale: " + av_error_text(rc)};
    f.pts = frame_pts(s, p);
    return {Next::kFrame, std::move(f), {}};
  }

  static double frame_pts(const StepSession& s, const AVFrame* p) {
    int64_t ts = p->best_effort_timestamp != AV_NOPTS_VALUE ? p->best_effort_timestamp
                 : p->pts != AV_NOPTS_VALUE                 ? p->pts
                                                            : 0;
    return stream_seconds(ts, s.av_->time_base, s.av_->start);
  }

  // A decoded picture not converted yet: a refill converts only the ones
  // that stay.
  struct Raw {
    enum Kind { kFrame, kEnd, kError } kind;
    FramePtr frame;
    std::string error;
  };

  static Raw decode_raw(StepSession& s) {
    auto& av = *s.av_;
    auto take = [&]() {
      FramePtr f{av_frame_alloc()};
      av_frame_move_ref(f.get(), av.frame.get());
      return Raw{Raw::kFrame, std::move(f), {}};
    };
    for (;;) {
      if (avcodec_receive_frame(av.decoder.get(), av.frame.get()) >= 0) return take();
      int rc = av_read_frame(av.input.get(), av.packet.get());
      if (rc < 0) {
        avcodec_send_packet(av.decoder.get(), nullptr);
        if (avcodec_receive_frame(av.decoder.get(), av.frame.get()) >= 0) return take();
        return {Raw::kEnd, nullptr, {}};
      }
      if (av.packet->stream_index != av.stream_index) {
        av_packet_unref(av.packet.get());
        continue;
      }
      rc = avcodec_send_packet(av.decoder.get(), av.packet.get());
      av_packet_unref(av.packet.get());
      if (rc < 0) return {Raw::kError, nullptr, "send_packet: " + av_error_text(rc)};
    }
  }

  static Next decode_next(StepSession& s) {
    Raw r = decode_raw(s);
    if (r.kind == Raw::kError) return {Next::kError, {}, std::move(r.error)};
    if (r.kind == Raw::kEnd) return {Next::kEnd, {}, {}};
    return convert(s, r.frame.get());
  }

  static void run_trim(StepSession& s) {
    if (s.ring_.trim(s.cap_)) s.decoder_at_tail_ = false;
  }
};

Status step_session_open(StepSlot& slot, const std::string& path) {
  if (slot && slot->path() == path) return std::nullopt;
  AVFormatContext* raw = nullptr;
  std::string err = open_local_input(path, &raw);
  if (!err.empty()) return err;
  InputPtr input{raw};
  VideoStream vs = find_video_stream(input.get());
  if (vs.index < 0) return std::string("no video stream");
  CodecPtr dec;
  err = open_video_decoder(input->streams[vs.index]->codecpar, 0, dec);
  if (!err.empty()) return err;

  auto session = std::make_unique<StepSession>();
  session->path_ = path;
  session->av_ = std::make_unique<StepSession::Av>();
  session->av_->input = std::move(input);
  session->av_->decoder = std::move(dec);
  session->av_->stream_index = vs.index;
  session->av_->time_base = vs.time_base;
  session->av_->start = vs.start;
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
  // Pictures stay decoded but unconverted until the bounds have dropped what
  // the trim would drop: only the ones that stay are converted.
  struct Pic {
    FramePtr frame;
    double pts;
    uint64_t size;
  };
  std::deque<Pic> held;
  uint64_t held_bytes = 0, past = 0;
  auto size_of = [](const Pic& p) { return p.size; };
  auto pts_of = [](const Pic& p) { return p.pts; };
  auto keep_held = [&]() -> Status {
    for (Pic& p : held) {
      Next n = Engine::convert(s, p.frame.get());
      if (n.kind == Next::kError) return n.error;
      p.frame.reset();
      ring.push_newest(std::move(n.frame));
    }
    return std::nullopt;
  };
  for (;;) {
    Engine::Raw r = Engine::decode_raw(s);
    if (r.kind == Engine::Raw::kError) {
      if (auto e = keep_held()) return e;
      return r.error;
    }
    if (r.kind == Engine::Raw::kEnd) break;
    const double pts = Engine::frame_pts(s, r.frame.get());
    const uint64_t size = static_cast<uint64_t>(r.frame->width) * r.frame->height * 4;
    held_bytes += size;
    held.push_back({std::move(r.frame), pts, size});
    if (!bound_towards_by(held, held_bytes, x, past, s.cap_, size_of, pts_of)) break;
    if (pts >= x + 0.2) break;
  }
  if (auto e = keep_held()) return e;
  s.decoder_at_tail_ = true;
  if (ring.empty()) return std::string("no frames decoded");
  ring.set_cursor_for(x);
  Engine::run_trim(s);
  return std::nullopt;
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
  Engine::run_trim(s);
  return std::nullopt;
}

Status step_backward(StepSession& s) {
  StepRing& ring = s.ring_;
  if (ring.cursor() > 0) {
    ring.set_cursor(ring.cursor() - 1);
    Engine::run_trim(s);
    return std::nullopt;
  }
  if (!ring.empty() && ring.frames().front().pts > kSlack) {
    const double f = ring.frames().front().pts;
    for (double target : {f - 0.01, f - 1.0, f - 5.0, 0.0}) {
      const double h = std::max(target, 0.0);
      if (auto e = Engine::seek(s, h)) return e;
      std::deque<FramePtr> raw;
      uint64_t raw_bytes = 0;
      auto size_of = [](const FramePtr& p) { return static_cast<uint64_t>(p->width) * p->height * 4; };
      for (;;) {
        Engine::Raw r = Engine::decode_raw(s);
        if (r.kind == Engine::Raw::kError) return r.error;
        if (r.kind == Engine::Raw::kEnd || Engine::frame_pts(s, r.frame.get()) >= f - kSlack) break;
        raw_bytes += size_of(r.frame);
        raw.push_back(std::move(r.frame));
        bound_refill_by(raw, raw_bytes, ring.size(), s.cap_, size_of);
      }
      s.decoder_at_tail_ = false;
      if (!raw.empty()) {
        std::deque<StepFrame> older;
        for (FramePtr& p : raw) {
          Next n = Engine::convert(s, p.get());
          if (n.kind == Next::kError) return n.error;
          p.reset();
          older.push_back(std::move(n.frame));
        }
        ring.prepend(std::move(older));
        break;
      }
      if (h == 0.0) break;
    }
  }
  if (ring.cursor() > 0) ring.set_cursor(ring.cursor() - 1);
  Engine::run_trim(s);
  return std::nullopt;
}

Status step_by(StepSession& s, int32_t delta) {
  if (delta > 0) return step_forward(s);
  if (delta < 0) return step_backward(s);
  Engine::run_trim(s);
  return std::nullopt;
}

Result<std::string> step_current_frame(const StepSession& s) {
  const StepRing& ring = s.ring();
  if (ring.cursor() >= ring.size()) return hv::Failure{"empty ring"};
  return step_frame_bytes(ring.frames()[ring.cursor()]);
}

}  // namespace hv::step
