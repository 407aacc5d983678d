#pragma once
// Frame-accurate stepping over one video file, decoded with FFmpeg beside the
// player: a ring of pictures with a cursor, filled by a keyframe seek and a
// forward decode, refilled from earlier keyframes when a backward step passes
// the oldest picture. Pictures stay as the decoder gave them; only the one
// handed out is converted to RGBA, straight into the bytes handed out.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "src/media/av/status.h"

struct AVFrame;

namespace hv::step {

using media::Status;

// Pixel bytes the ring may hold between operations (700 MiB).
inline constexpr uint64_t kRingCap = 734'003'200;

// Leaves new elements uninitialised: converted pictures are written whole,
// so zero-filling them first only costs time.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

using Pixels = std::vector<uint8_t, UninitAllocator<uint8_t>>;

struct StepFrame {
  Pixels pixels;                     // RGBA, rows of exactly 4 * width bytes, when not decoded
  std::shared_ptr<AVFrame> decoded;  // the decoder's picture
  double pts = 0;                    // seconds on the stream's time line
  uint32_t width = 0;
  uint32_t height = 0;
  // Bytes counted against the cap: the RGBA size either way, so the ring
  // keeps the pictures it would keep converted (a decoded one is smaller).
  uint64_t bytes() const { return decoded ? uint64_t{width} * height * 4 : pixels.size(); }
};

// The ring of pictures and its cursor, without any decoding, so its rules
// can be exercised on their own.
class StepRing {
 public:
  const std::deque<StepFrame>& frames() const { return frames_; }
  size_t cursor() const { return cursor_; }
  uint64_t bytes() const { return bytes_; }
  bool empty() const { return frames_.empty(); }
  // The most pixel bytes held at once since the ring was last cleared.
  uint64_t peak_bytes() const { return peak_; }
  size_t size() const { return frames_.size(); }

  void clear();
  void push_newest(StepFrame f);
  // Puts `older` (oldest first) in front, keeping the cursor on its picture.
  void prepend(std::deque<StepFrame> older);
  void set_cursor(size_t c) { cursor_ = c; }
  // Cursor for time x: the last picture with pts <= x + 0.0005, else 0.
  void set_cursor_for(double x);
  // Drops the side farther from the cursor until the pixels fit the cap or
  // one picture is left. Returns true when the newest picture was dropped.
  bool trim(uint64_t cap = kRingCap);
  // While decoding forward towards `target`: appends `f`, then drops the
  // oldest pictures before the target as long as the pictures before the
  // target left behind still hold at least `cap` bytes. `past` sums the
  // pictures after the target. Answers false once they hold `cap` bytes:
  // every later picture would be trimmed again, so decoding may stop. The
  // trim then leaves what it would leave had the whole stretch been kept,
  // while the ring never holds much more than twice the cap.
  bool push_towards(StepFrame f, double target, uint64_t& past, uint64_t cap = kRingCap);

 private:
  std::deque<StepFrame> frames_;
  size_t cursor_ = 0;
  uint64_t bytes_ = 0;
  uint64_t peak_ = 0;
};

// While a backward refill decodes: drops the oldest refilled pictures as long
// as at least `cap` bytes and ring.size() + 2 pictures of the refill remain.
// The trim after the refill would drop them first anyway, so the state after
// the step is the same as with every refilled picture kept. Beyond twice the
// cap the oldest go regardless (pictures far larger than the ring's).
void bound_refill(std::deque<StepFrame>& refill, uint64_t& refill_bytes, const StepRing& ring,
                  uint64_t cap = kRingCap);

// StepRing::push_towards's rule after `list` got its newest picture, over any
// list whose pixel sizes and times `size_of` and `pts_of` tell.
template <class List, class SizeOf, class PtsOf>
bool bound_towards_by(List& list, uint64_t& bytes, double target, uint64_t& past, uint64_t cap, SizeOf size_of,
                      PtsOf pts_of) {
  constexpr double slack = 0.0005;
  if (pts_of(list.back()) > target + slack) {
    past += size_of(list.back());
    return past < cap;
  }
  while (bytes > cap && list.size() >= 2 && pts_of(list[1]) <= target + slack) {
    // Bytes of the pictures after the oldest up to where the cursor will be.
    uint64_t before = 0;
    for (size_t i = 1; i < list.size() && pts_of(list[i]) <= target + slack; ++i) before += size_of(list[i]);
    if (before < cap) return true;
    bytes -= size_of(list.front());
    list.pop_front();
  }
  return true;
}

// The same rule over any list of pictures whose pixel sizes `size_of` tells.
template <class List, class SizeOf>
void bound_refill_by(List& refill, uint64_t& refill_bytes, size_t ring_size, uint64_t cap, SizeOf size_of) {
  // The count keeps the state exact; the second bound is a ceiling for a
  // stream whose pictures grow between keyframe intervals, where the count
  // alone would keep many more bytes than the cap.
  while (refill.size() >= 2 && refill_bytes - size_of(refill.front()) >= cap &&
         (refill.size() >= ring_size + 3 || refill_bytes - size_of(refill.front()) >= 2 * cap)) {
    refill_bytes -= size_of(refill.front());
    refill.pop_front();
  }
}

class StepSession {
 public:
  StepSession();
  ~StepSession();
  StepSession(const StepSession&) = delete;
  StepSession& operator=(const StepSession&) = delete;

  const std::string& path() const { return path_; }
  const StepRing& ring() const { return ring_; }
  bool decoder_at_tail() const { return decoder_at_tail_; }
  double time_base() const;
  double start() const;
  int stream_index() const;
  // Pictures the decoder has put out since the session opened.
  uint64_t pictures_decoded() const { return pictures_decoded_; }
  // Pictures the decoder took from the session's own buffers.
  uint64_t pictures_pooled() const;

  // Empties the ring but keeps the file, decoder and scaler open.
  void clear_ring();
  // The ring's cap; only tests and benchmarks change it.
  uint64_t ring_cap() const { return cap_; }
  void set_ring_cap(uint64_t cap) { cap_ = cap; }

  struct Av;  // FFmpeg state, private to the implementation

 private:
  friend struct Engine;
  friend Status step_session_open(std::unique_ptr<StepSession>& slot, const std::string& path);
  friend Status step_goto(StepSession& s, double pos);
  friend Status step_forward(StepSession& s);
  friend Status step_backward(StepSession& s);
  std::string path_;
  StepRing ring_;
  bool decoder_at_tail_ = false;
  uint64_t cap_ = kRingCap;
  uint64_t pictures_decoded_ = 0;
  std::unique_ptr<Av> av_;
};

// The state's slot: no session, or the one open session.
using StepSlot = std::unique_ptr<StepSession>;

// Binary form of the current picture: u32 width, u32 height, f64 pts (all
// little-endian), then the RGBA pixels.
inline constexpr size_t kFrameHeader = 16;
void put_frame_header(char* head, const StepFrame& f);
// The binary form of a picture given as RGBA.
std::string step_frame_bytes(const StepFrame& f);

Status step_session_open(StepSlot& slot, const std::string& path);
Status step_goto(StepSession& s, double pos);
Status step_by(StepSession& s, int32_t delta);
// Converts a decoded current picture on the way out.
Result<std::string> step_current_frame(StepSession& s);

}  // namespace hv::step
